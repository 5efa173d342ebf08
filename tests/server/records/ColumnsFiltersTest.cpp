// The console's column names read through the data access, and the factory that hands data
// accesses out.

#include <gtest/gtest.h>

#include "server/records/ColumnsFilters.h"
#include "support/MockDataAccess.h"

namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

// The mocked read fills the map it is given before it reports failure, so two names are already
// stored when false comes back. The loader must then return an empty map, not the partial one.
TEST(ColumnsFilters, AFailedReadLeavesNothingOfWhatItRead) {
    const struct {
        const char* title;
        bool readSucceeds;
        da::ColumnsFilters expected;
    } cases[] = {
        {"a read that succeeds", true, {{1, "created"}, {2, "written"}}},
        {"a read that fails after two names", false, {}},
    };
    for (const auto& readCase : cases) {
        ::testing::StrictMock<MockDataAccess> access;
        // A strict mock fails on calls that are not expected, and WillOnce allows a single read,
        // so the loader can neither retry nor ask for another category.
        EXPECT_CALL(access, getColumnsFilters(da::ColumnsFiltersCategory::EventOperations, _))
            .WillOnce(Invoke([&](da::ColumnsFiltersCategory, da::ColumnsFilters* filters) {
                filters->emplace(1, "created");
                filters->emplace(2, "written");
                return readCase.readSucceeds;
            }));
        const da::ColumnsFilters filters =
            da::loadColumnsFilters(da::ColumnsFiltersCategory::EventOperations, access);
        EXPECT_EQ(filters, readCase.expected) << readCase.title;
        // The returned map must have a maximum load factor of 1.0 whether the read succeeded or
        // failed.
        EXPECT_EQ(filters.max_load_factor(), 1.0F) << readCase.title;
    }
}

TEST(ColumnsFilters, ACodeWithoutNameIsUnknown) {
    const da::ColumnsFilters filters = {{1, "created"}, {-7, "negative"}};
    EXPECT_EQ(da::columnsFilterName(filters, 1), "created");
    EXPECT_EQ(da::columnsFilterName(filters, -7), "negative");
    EXPECT_EQ(da::columnsFilterName(filters, 2), "Unknown");
    EXPECT_EQ(da::columnsFilterName({}, 1), "Unknown");
    // The name is the table's own text, not a copy.
    EXPECT_EQ(&da::columnsFilterName(filters, 1), &filters.at(1));
}

TEST(DataAccessFactory, TheDefaultCreateAsksForKindTen) {
    MockDataAccessFactory factory;
    EXPECT_CALL(factory, create(10)).WillOnce(Return(factory.access));
    da::IDataAccessFactory& viaInterface = factory;
    // The static type decides which argumentless create() is found and which default arguments
    // apply, so the call goes through the interface and not through the mock.
    const std::shared_ptr<da::IDataAccess> access = viaInterface.create();
    EXPECT_EQ(access, factory.access);
}

}  // namespace
