#pragma once
// GoogleMock fakes of the server data layer and its factory.
// The fake's constructor and destructor are defined in MockDataAccess.cpp and its methods in
// MockDataAccessPart<n>.cpp (library norvs_test_mocks), and the NiceMock and StrictMock forms are
// instantiated there: a mock class defined wholly in its header compiled every mocked method in
// every test unit that made one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include <gmock/gmock.h>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/variant/variant_fwd.hpp>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"
#include "server/AlertRecords.h"
#include "server/CommentRecords.h"
#include "server/ConsoleUserRecords.h"
#include "server/GroupInfo.h"
#include "server/GroupMachineInfo.h"
#include "server/IDataAccess.h"
#include "server/NotificationRecords.h"
#include "server/ProcessLookupRecords.h"
#include "server/TagData.h"
#include "server/TelemetryRecords.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccessBase.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/Connection.h"
#include "support/MockDataAccessExpected.h"

namespace boost {
// GoogleMock prints the fake's arguments, and boost's own stream operator of an optional value
// refuses to compile without its io header (which would want a stream operator of every held
// type).
template <class T>
void PrintTo(const optional<T>& value, std::ostream* out) {
    if (value) {
        *out << ::testing::PrintToString(*value);
    } else {
        *out << "none";
    }
}
// Nor does its variant print without a stream operator of every alternative: the fake names
// the alternative it holds.
template <class... T>
void PrintTo(const variant<T...>& value, std::ostream* out) {
    *out << "variant holding alternative " << value.which();
}
}  // namespace boost

// The fake's operations with a fixed form are made from the interface's table; operations whose
// form is not fixed yet keep the throwing bodies of da::DataAccessBase.
//
// The class only declares the mocked methods: their bodies and their GoogleMock state (one
// FunctionMocker per slot) are compiled in parts of fifty slots, one source each
// (MockDataAccessPart<n>.cpp). With MOCK_METHOD in the class, every unit that included this
// header instantiated all mockers to lay the class out (25 s of parsing alone at 166 forms), and
// the units that emitted a vtable compiled every mocked method again (72-78 s each). The methods
// are spelled with GoogleMock's own parameter macros, so that calls, EXPECT_CALL and ON_CALL
// behave exactly as with MOCK_METHOD.
//
// Only the operations of MockDataAccessExpected.h get the EXPECT_CALL and ON_CALL forms and a
// mocker of their own signature; the others are declared as plain overrides.
#define DA_MOCK_DECLARE(slot, name, result, parameters, family)                       \
    GMOCK_PP_IF(DA_MOCK_EXPECTED(name), DA_MOCK_DECLARE_FORMS, DA_MOCK_DECLARE_PLAIN) \
    (name, GMOCK_PP_NARG0 parameters, (GMOCK_INTERNAL_SIGNATURE(result, parameters)))
#define DA_MOCK_DECLARE_PLAIN(name, arity, signature)                                       \
    auto name(GMOCK_PP_REPEAT(GMOCK_INTERNAL_PARAMETER, signature, arity))                  \
        ->typename ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(signature)>::Result \
            override;
#define DA_MOCK_DECLARE_FORMS(name, arity, signature)                                       \
    auto name(GMOCK_PP_REPEAT(GMOCK_INTERNAL_PARAMETER, signature, arity))                  \
        ->typename ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(signature)>::Result \
            override;                                                                       \
    ::testing::MockSpec<GMOCK_PP_REMOVE_PARENS(signature)> gmock_##name(                    \
        GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_PARAMETER, signature, arity));               \
    ::testing::MockSpec<GMOCK_PP_REMOVE_PARENS(signature)> gmock_##name(                    \
        const ::testing::internal::WithoutMatchers&,                                        \
        const ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(signature)>*) const;

// The blocks of fifty slots that the table has, one source of the fake each.
#define DA_MOCK_BLOCKS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10)

class MockDataAccess : public da::DataAccessBase {
public:
    MockDataAccess();
    ~MockDataAccess() override;

#define DA_SLOT DA_MOCK_DECLARE
#define DA_PENDING(slot, name, family)
#include "server/DataAccessSlots.def"
#undef DA_SLOT
#undef DA_PENDING
#undef DA_MOCK_DECLARE
#undef DA_MOCK_DECLARE_FORMS
#undef DA_MOCK_DECLARE_PLAIN

    using SizeAnswer = da::DbSizeAnswer;
    using ModuleStatistics = da::ModuleStatisticsList;
    using TableCounts = da::TableRowCounts;

    // One past the highest slot of the table.
#define DA_SLOT(slot, ...) slot,
#define DA_PENDING(slot, ...) slot,
    // clang-format off
    static constexpr std::size_t kSlotCount = std::max<std::size_t>({
#include "server/DataAccessSlots.def"
        0}) + 1;
    // clang-format on
#undef DA_SLOT
#undef DA_PENDING

private:
    // Makes the mockers of one block's slots; each block's source defines its own.
    template <int Block>
    void createMockers();
    // The mocker of a slot, as the slot's function type.
    template <class Function>
    ::testing::FunctionMocker<Function>& mockerOf(std::size_t slot) const;

    // Indexed by slot; empty for the slots the fake leaves to the throwing base.
    std::array<std::unique_ptr<::testing::internal::UntypedFunctionMockerBase>, kSlotCount>
        mockers_;
};

#define DA_MOCK_DECLARE_BLOCK(n) \
    template <>                  \
    void MockDataAccess::createMockers<n>();
DA_MOCK_BLOCKS(DA_MOCK_DECLARE_BLOCK)
#undef DA_MOCK_DECLARE_BLOCK

extern template class ::testing::NiceMock<MockDataAccess>;
extern template class ::testing::StrictMock<MockDataAccess>;

// Hands out one shared mock for every operation.
class MockDataAccessFactory : public da::IDataAccessFactory {
public:
    std::shared_ptr<::testing::NiceMock<MockDataAccess>> access =
        std::make_shared<::testing::NiceMock<MockDataAccess>>();
    // The interface's create() stays callable on the fake: the mocked form would hide it.
    using da::IDataAccessFactory::create;
    MOCK_METHOD(std::shared_ptr<da::IDataAccess>, create, (int kind), (override));
    MockDataAccessFactory() { ON_CALL(*this, create(10)).WillByDefault(::testing::Return(access)); }
};
