#pragma once
// The revision numbers that writes of rule-engine data take, so that the agents' change feeds
// report them, and the version bumps that those writes run on their own connection.
//
// Two counters exist once per process, shared by every DataAccess and every thread: the rules
// revision and the tags-objects revision. Each is read from the database on its first use
// (a concurrent first user waits; a read that fails leaves it unread, and the next use reads
// again) and handed out from memory afterwards, one atomic addition per number and no lock.
// A number handed out is never handed out again, also when the caller's transaction rolls
// back, so stored revisions can have gaps. The counters are never written back: the numbers
// reach the database only through the rows their callers update.

#include <cstdint>
#include <span>

#include <boost/optional/optional_fwd.hpp>

class DataAccess;
class ISqlStatementsHandler;
enum class DatabaseObjectType : std::int32_t;

namespace dbc {
class Connection;
}

namespace da {

// The next rules revision; the first after start is the stored current revision plus one.
std::int32_t nextRulesRevision(DataAccess* access);
// The next tags-objects revision for a change of a module's tags; 0 for any other object
// type, without reading or advancing the counter.
std::int32_t nextTagsObjectsRevision(DataAccess* access, DatabaseObjectType type);
// The next tags-objects revision with `advance`, else the current one.
std::int32_t nextOrCurrentTagsObjectsRevision(DataAccess* access, bool advance);
bool isModuleObjectType(DatabaseObjectType type);

// Gives the rule a new rules revision, on the caller's connection; true (SQL errors
// propagate).
bool updateRuleRevision(DataAccess* access, std::int32_t ruleId, dbc::Connection* connection);
bool updateModulesSafeFlagVersions(DataAccess* access, std::int64_t moduleId,
                                   dbc::Connection* connection);
void updateExclusionsVersions(std::span<const std::int32_t> exclusionIds,
                              const ISqlStatementsHandler* statements, dbc::Connection* connection);

// Both counters unread again, as after start.
void resetRevisionCountersForTesting();

// The banned version of hash bans, once per process like the counters above (read from the
// database on first use). Without `committed`, its value. With the version another writer
// committed, raises it to that version plus one unless it holds more already, and returns
// what it then holds; it never goes down.
std::int32_t cachedBannedVersion(DataAccess* access, boost::optional<int> committed);
// The version of a new ban: the value plus one, taken and raised in one atomic step, so that
// concurrent bans never stamp the same version.
std::int32_t nextBannedVersion(DataAccess* access);
void resetBannedVersionForTesting();

}  // namespace da
