// The slot table of the data-access interface: its order, its names, the throwing base that it
// makes, and the test fake made from it.

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockDataAccess.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

struct SlotRow {
    int slot;
    std::string_view name;
    bool pending;
};

constexpr SlotRow kDataAccessSlotRows[] = {
#define DA_SLOT(slot, name, result, parameters, family) {slot, #name, false},
#define DA_PENDING(slot, name, family) {slot, #name, true},
#include "server/DataAccessSlots.def"
#undef DA_SLOT
#undef DA_PENDING
};

TEST(DataAccessSlots, AreContiguousAfterTheDestructorsAndAllHaveTheirForms) {
    int expected = 2;
    for (const SlotRow& row : kDataAccessSlotRows) {
        EXPECT_EQ(row.slot, expected) << row.name;
        EXPECT_FALSE(row.pending) << row.name;
        ++expected;
    }
    // 503 operations with the destructors, and the connection form of the rule queries.
    EXPECT_EQ(expected, 504);
}

TEST(DataAccessSlots, RepeatANameOnlyForNeighbouringOverloads) {
    std::map<std::string_view, std::vector<int>> slotsByName;
    for (const SlotRow& row : kDataAccessSlotRows) {
        slotsByName[row.name].push_back(row.slot);
    }
    for (const auto& [name, slots] : slotsByName) {
        if (name == "getEventsMatchingQuery") {
            EXPECT_EQ(slots, (std::vector<int>{232, 503}));
            continue;
        }
        for (std::size_t i = 1; i < slots.size(); ++i) {
            EXPECT_EQ(slots[i], slots[i - 1] + 1) << name;
        }
    }
    EXPECT_EQ(slotsByName.at("getWebhooksEventsBatch").size(), 4U);
}

TEST(DataAccessSlots, AnUnbuiltOperationThrowsItsName) {
    da::DataAccessBase unbuilt;
    da::IDataAccess& viaBase = unbuilt;
    const auto messageOf = [](auto&& call) {
        try {
            call();
        } catch (const std::logic_error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    da::IncidentExtraNode node;
    EXPECT_EQ(messageOf([&] { viaBase.getIncidentExtraNode(1, &node); }),
              "not implemented: getIncidentExtraNode");
    // DataAccess overrides what it has built.
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    DataAccess access(nullptr, nullptr, nullptr, &handler, nullptr, 10);
    da::IDataAccess& viaInterface = access;
    EXPECT_EQ(viaInterface.getDbmsType(), EDbmsType::MySql);
}

TEST(DataAccessSlots, TheFakeMocksTheFixedForms) {
    ::testing::StrictMock<MockDataAccess> fake;
    EXPECT_CALL(fake, getClientsCount(::testing::_)).WillOnce([](std::uint32_t* count) {
        *count = 4;
        return true;
    });
    da::IDataAccess& viaInterface = fake;
    std::uint32_t count = 0;
    EXPECT_TRUE(viaInterface.getClientsCount(&count));
    EXPECT_EQ(count, 4U);
}

// The fake's methods are written out of the class with GoogleMock's parts, not MOCK_METHOD: it
// must still report what MOCK_METHOD reports, and keep overloads of different blocks apart.
TEST(DataAccessSlots, TheFakeReportsCallsAsGoogleMockDoes) {
    EXPECT_NONFATAL_FAILURE(
        {
            ::testing::StrictMock<MockDataAccess> strict;
            strict.getDatabaseName();
        },
        "Uninteresting mock function call");
    EXPECT_NONFATAL_FAILURE(
        {
            MockDataAccess fake;
            EXPECT_CALL(fake, getDatabaseName).Times(1);
        },
        "EXPECT_CALL(fake, getDatabaseName)...\n         Expected: to be called once");

    ::testing::StrictMock<MockDataAccess> fake;
    EXPECT_CALL(fake, getEventsMatchingQuery(std::string_view("first"), ::testing::IsNull()))
        .WillOnce(::testing::Return(true));
    EXPECT_CALL(
        fake, getEventsMatchingQuery(::testing::_, std::string_view("second"), ::testing::IsNull()))
        .WillOnce(::testing::Return(false));
    da::IDataAccess& viaInterface = fake;
    EXPECT_TRUE(viaInterface.getEventsMatchingQuery("first", nullptr));
    test_support::RecordingConnection connection;
    EXPECT_FALSE(viaInterface.getEventsMatchingQuery(connection, "second", nullptr));
}

// Operations no test names share one argument-less mocker: a call must still fail a strict fake
// and return GoogleMock's default value (or the one a test set) from a nice one.
TEST(DataAccessSlots, AnOperationWithoutExpectationsReportsAndReturnsTheDefault) {
    EXPECT_NONFATAL_FAILURE(
        {
            ::testing::StrictMock<MockDataAccess> strict;
            da::IDataAccess& viaInterface = strict;
            viaInterface.isCommentOwner(7, da::UserUuid{});
        },
        "Uninteresting mock function call");

    ::testing::NiceMock<MockDataAccess> nice;
    da::IDataAccess& viaInterface = nice;
    EXPECT_FALSE(viaInterface.fixPartitions());
    ::testing::DefaultValue<bool>::Set(true);
    EXPECT_TRUE(viaInterface.fixPartitions());
    ::testing::DefaultValue<bool>::Clear();
}

}  // namespace
