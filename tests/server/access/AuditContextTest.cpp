#include "server/access/AuditContext.h"

#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"

namespace {

TEST(NullAuditContext, SystemUserUnlessGivenAndOriginOfItsKind) {
    const boost::uuids::uuid user = utils::uuidFromNumber(0x0102030405060708ULL, 0x2a);
    struct Case {
        const char* name;
        const audit_log::IAuditContext* context;
        boost::uuids::uuid user;
        std::int32_t origin;
    };
    const audit_log::NullAuditContext system;
    const audit_log::NullAuditContext onBehalf(user);
    const audit_log::NullAuditContextExternal external;
    const audit_log::NullAuditContextExternal externalOnBehalf(user);
    const audit_log::NullAuditContext copy(onBehalf);
    for (const Case& c :
         {Case{"system", &system, {}, 0}, Case{"on behalf", &onBehalf, user, 0},
          Case{"external", &external, {}, 1},
          Case{"external on behalf", &externalOnBehalf, user, 1}, Case{"copy", &copy, user, 0}}) {
        EXPECT_EQ(c.context->getUserUuid(), c.user) << c.name;
        EXPECT_EQ(c.context->getOrigin(), c.origin) << c.name;
    }
    EXPECT_TRUE(system.getUserUuid().is_nil());
    EXPECT_EQ(boost::uuids::to_string(onBehalf.getUserUuid()), boost::uuids::to_string(user));

    // Being told of stored records changes nothing, however often.
    audit_log::NullAuditContextExternal notified(user);
    for (int i = 0; i < 3; ++i) {
        notified.onAuditRecordsStored();
    }
    EXPECT_EQ(notified.getUserUuid(), user);
    EXPECT_EQ(notified.getOrigin(), 1);
}

}  // namespace
