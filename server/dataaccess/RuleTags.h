#pragma once
// Carrying a rule's tags over to the row of its new revision. The rule operations call these
// inside their own transaction, on their own connection; SQL errors propagate to them.

class DataAccess;

namespace dbc {
class Connection;
}

namespace da {

// Binds the tags of rule `oldRuleId` to rule `newRuleId` as well.
void copyRuleTags(DataAccess* access, dbc::Connection* connection, int oldRuleId, int newRuleId);
// The same, then detaches them from `oldRuleId`.
void moveRuleTags(DataAccess* access, dbc::Connection* connection, int oldRuleId, int newRuleId);

}  // namespace da
