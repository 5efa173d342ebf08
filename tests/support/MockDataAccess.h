#pragma once
// GoogleMock fakes of the server data layer and its factory.
// The mocks' constructors and destructors are defined in MockDataAccess.cpp (library
// norvs_test_mocks), and the NiceMock and StrictMock forms are instantiated there: a mock class
// defined wholly in its header compiled every mocked method in every test unit that made one.

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>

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
}  // namespace boost

// The fake's operations with a fixed form are made from the interface's table, in parts of a
// hundred slots each: a class per part, each compiled in a source of its own
// (MockDataAccessPart<n>.cpp), so that no one unit compiles every mocked method. Operations whose
// form is not fixed yet keep the throwing bodies of da::DataAccessBase.
#define DA_SLOT(slot, name, result, parameters, family) \
    MOCK_METHOD(result, name, parameters, (override));
#define DA_PENDING(slot, name, family)

class MockDataAccessPart0 : public da::DataAccessBase {
public:
    MockDataAccessPart0();
    ~MockDataAccessPart0() override;
#define DA_SLOT_BLOCK(n) ((n) == 0)
#include "server/DataAccessSlots.def"
#undef DA_SLOT_BLOCK
};

class MockDataAccessPart1 : public MockDataAccessPart0 {
public:
    MockDataAccessPart1();
    ~MockDataAccessPart1() override;
#define DA_SLOT_BLOCK(n) ((n) == 1)
#include "server/DataAccessSlots.def"
#undef DA_SLOT_BLOCK
};

class MockDataAccessPart2 : public MockDataAccessPart1 {
public:
    MockDataAccessPart2();
    ~MockDataAccessPart2() override;
#define DA_SLOT_BLOCK(n) ((n) == 2)
#include "server/DataAccessSlots.def"
#undef DA_SLOT_BLOCK
};

class MockDataAccessPart3 : public MockDataAccessPart2 {
public:
    MockDataAccessPart3();
    ~MockDataAccessPart3() override;
#define DA_SLOT_BLOCK(n) ((n) == 3)
#include "server/DataAccessSlots.def"
#undef DA_SLOT_BLOCK
};

class MockDataAccessPart4 : public MockDataAccessPart3 {
public:
    MockDataAccessPart4();
    ~MockDataAccessPart4() override;
#define DA_SLOT_BLOCK(n) ((n) == 4)
#include "server/DataAccessSlots.def"
#undef DA_SLOT_BLOCK
};

class MockDataAccessPart5 : public MockDataAccessPart4 {
public:
    MockDataAccessPart5();
    ~MockDataAccessPart5() override;
#define DA_SLOT_BLOCK(n) ((n) == 5)
#include "server/DataAccessSlots.def"
#undef DA_SLOT_BLOCK
};

#undef DA_SLOT
#undef DA_PENDING

class MockDataAccess : public MockDataAccessPart5 {
public:
    // The one overload set that spans two parts (the table keeps every other one within a
    // block of a hundred): the later part's form would hide the earlier one.
    using MockDataAccessPart2::getEventsMatchingQuery;
    using MockDataAccessPart2::gmock_getEventsMatchingQuery;
    using MockDataAccessPart5::getEventsMatchingQuery;
    using MockDataAccessPart5::gmock_getEventsMatchingQuery;

    MockDataAccess();
    ~MockDataAccess() override;

    using SizeAnswer = da::DbSizeAnswer;
    using ModuleStatistics = da::ModuleStatisticsList;
    using TableCounts = da::TableRowCounts;
};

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
