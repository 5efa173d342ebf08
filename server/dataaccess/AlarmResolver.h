#pragma once
// Marks a batch of stored alarms resolved or unresolved in one set-based step on the caller's
// connection and transaction: the batch is bulk-loaded into a temporary table, one statement
// updates the alarms from it and reports how many changed, and one audit record is appended
// for every listed alarm whose state really changed. Built for one call; owns nothing, and
// every pointer must outlive it. Errors (SQL, bulk file) leave the call to the caller's retry
// wrapper; the temporary table is emptied when the call ends, also on failure.

#include <cstdint>
#include <vector>

#include "server/records/AlarmResolutionRecords.h"

class ConfigurationManager;
class IReporting;
class ISqlStatementsHandler;

namespace ah {
struct ActionHistoryRecord;
}
namespace audit_log {
class IAuditContext;
}
namespace dbc {
class Connection;
}

class AlarmResolver {
public:
    // `auditRecords` may be null: then nothing is recorded.
    AlarmResolver(IReporting* reporting, const ISqlStatementsHandler* statements,
                  ConfigurationManager* configuration, dbc::Connection* connection,
                  std::vector<ah::ActionHistoryRecord>* auditRecords,
                  audit_log::IAuditContext* auditContext);

    // The number of alarms the update reports changed (0 when it reports none).
    std::int64_t setAlarmsResolvedFlag(const std::vector<AlarmResolutionInfo>& infos);

private:
    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    ConfigurationManager* configuration_;
    dbc::Connection* connection_;
    std::vector<ah::ActionHistoryRecord>* auditRecords_;
    audit_log::IAuditContext* auditContext_;
};
