// The change feeds from which the agents' rule engine downloads rules, exclusions, module safe
// flags, module tags and banned hashes, the current versions of each, and the process-wide
// revision counters with the version bumps of the writes.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "localisation/Language.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/ModuleRows.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The object type under which the targets of module safe flags are stored.
constexpr int kModuleSafeFlagObjectType = 16;
// The module flag bit of a safe module.
constexpr std::uint32_t kSafeModuleFlagBit = 2;

// One process-wide revision: read once from the database, then advanced without a lock.
struct FeedRevisionCounter {
    std::mutex fillMutex;
    std::atomic<bool> filled{false};
    std::atomic<std::int32_t> value{0};

    void fill(DataAccess* access, ESqlStatement statement) {
        if (filled.load(std::memory_order_acquire)) {
            return;
        }
        const std::lock_guard lock(fillMutex);
        if (filled.load(std::memory_order_relaxed)) {
            return;
        }
        value.store(static_cast<std::int32_t>(access->getSingleValueUsingStatement(statement, 0)),
                    std::memory_order_relaxed);
        filled.store(true, std::memory_order_release);
    }
    std::int32_t next() { return value.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::int32_t current() const { return value.load(std::memory_order_relaxed); }
    void reset() {
        const std::lock_guard lock(fillMutex);
        filled.store(false);
        value.store(0);
    }
};

FeedRevisionCounter& rulesRevisionCounter() {
    static FeedRevisionCounter counter;
    return counter;
}

FeedRevisionCounter& tagsObjectsRevisionCounter() {
    static FeedRevisionCounter counter;
    return counter;
}

template <typename Value>
std::optional<Value> toStdOptional(const boost::optional<Value>& value) {
    return value ? std::optional<Value>(*value) : std::nullopt;
}

// Rule family ids stored as decimal numbers between white space; any other text gives none.
std::vector<int> parseRuleFamilyIds(const std::string& text) {
    std::vector<int> ids;
    std::istringstream in(text);
    int id = 0;
    while (in >> id) {
        ids.push_back(id);
    }
    if (!in.eof()) {
        ids.clear();
    }
    return ids;
}

}  // namespace

namespace da {

UniqueModuleIdentifier moduleIdentifierColumns(dbc::ResultSet* rows, int sha1Column,
                                               int sha256Column) {
    Sha1Hash sha1;
    Sha256Hash sha256;
    if (const auto bytes = getSha1Column(rows, sha1Column)) {
        sha1 = Sha1Hash(StaticBufferHash<20>(*bytes));
    }
    if (const auto bytes = getSha256Column(rows, sha256Column)) {
        sha256 = Sha256Hash(StaticBufferHash<32>(*bytes));
    }
    return UniqueModuleIdentifier(sha1, sha256);
}

std::int32_t nextRulesRevision(DataAccess* access) {
    FeedRevisionCounter& counter = rulesRevisionCounter();
    counter.fill(access, ESqlStatement::GET_CURRENT_RULES_REVISION);
    return counter.next();
}

bool isModuleObjectType(DatabaseObjectType type) {
    return static_cast<std::int32_t>(type) == 0;
}

std::int32_t nextTagsObjectsRevision(DataAccess* access, DatabaseObjectType type) {
    if (!isModuleObjectType(type)) {
        return 0;
    }
    return nextOrCurrentTagsObjectsRevision(access, true);
}

std::int32_t nextOrCurrentTagsObjectsRevision(DataAccess* access, bool advance) {
    FeedRevisionCounter& counter = tagsObjectsRevisionCounter();
    counter.fill(access, ESqlStatement::GET_CURRENT_TAGS_OBJECTS_REVISION);
    return advance ? counter.next() : counter.current();
}

bool updateRuleRevision(DataAccess* access, std::int32_t ruleId, dbc::Connection* connection) {
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        access->statements()->getStatement(ESqlStatement::UPDATE_RULE_REVISION));
    statement->setInt64(0, nextRulesRevision(access));
    statement->setInt64(1, ruleId);
    statement->executeUpdate();
    return true;
}

bool updateModulesSafeFlagVersions(DataAccess* access, std::int64_t moduleId,
                                   dbc::Connection* connection) {
    connection->createStatement()->executeUpdate(formatStatement(
        access->statements(), ESqlStatement::UPDATE_MODULES_SAFE_FLAG_VERSIONS, moduleId));
    return true;
}

void updateExclusionsVersions(std::span<const std::int32_t> exclusionIds,
                              const ISqlStatementsHandler* statements,
                              dbc::Connection* connection) {
    std::string ids;
    for (const std::int32_t id : exclusionIds) {
        if (!ids.empty()) {
            ids += ", ";
        }
        ids += std::to_string(id);
    }
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        formatStatement(statements, ESqlStatement::UPDATE_EXCLUSIONS_VERSIONS, ids));
    statement->executeUpdate();
}

void resetRevisionCountersForTesting() {
    rulesRevisionCounter().reset();
    tagsObjectsRevisionCounter().reset();
}

}  // namespace da

std::int64_t DataAccess::getSingleValueUsingStatement(ESqlStatement statement,
                                                      std::int64_t fallback) {
    std::int64_t value = fallback;
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> prepared =
            connection->prepareStatement(statementsHandler->getStatement(statement));
        const std::unique_ptr<dbc::ResultSet> rows = prepared->executeQuery();
        value = fallback;
        while (!resultSetAtEnd(rows)) {
            if (rows->isNull(0)) {
                value = fallback;
            } else if (rows->getColumnType(0) == dbc::ResultSet::kInt64ColumnType) {
                value = rows->getInt64(0);
            } else {
                value = rows->getInt(0);
            }
        }
        return true;
    });
    return value;
}

std::int64_t DataAccess::getModulesSafeFlagsVersion() {
    return getSingleValueUsingStatement(ESqlStatement::GET_MODULES_SAFE_FLAGS_VERSION, 0);
}

std::int64_t DataAccess::getCurrentRulesRevision() {
    return getSingleValueUsingStatement(ESqlStatement::GET_CURRENT_RULES_REVISION, 0);
}

std::int64_t DataAccess::getExclusionsVersion() {
    return getSingleValueUsingStatement(ESqlStatement::GET_EXCLUSIONS_VERSION, 0);
}

std::int32_t DataAccess::getCurrentTagsObjectsRevision() {
    return da::nextOrCurrentTagsObjectsRevision(this, false);
}

bool DataAccess::getListRulesChangedSinceVersion(
    std::int32_t version, da::ChangedRuleEngineData<da::ChangedRule>* answer) {
    const da::SqlSizeGuard guard(&answer->changes);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_ACTIVE_RULES_CHANGED_SINCE_REVISION));
            statement->setInt64(0, version);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            answer->changes.reserve(answer->changes.size() + rowCountOrZero(rows));
            answer->version = version;
            while (!resultSetAtEnd(rows)) {
                da::ChangedRule rule;
                rule.id = rows->getInt(0);
                rule.familyId = rows->getInt(1);
                rule.body = toStdOptional(getOptionalStringColumn(rows.get(), 8));
                rule.enabled = rows->getBoolean(2);
                if (!rows->isNull(4)) {
                    rule.usersActions = static_cast<std::uint32_t>(rows->getInt64(4));
                }
                rule.auxValue = rows->getInt(3);
                if (!rows->isNull(6) && rows->getInt(6) != 0) {
                    rule.diagnosticTask = DiagnosticTask{rows->getInt(6), rows->getBoolean(7)};
                }
                answer->changes.push_back(std::move(rule));
                answer->version = std::max(answer->version, rows->getInt(5));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getExclusionsInfo(std::int32_t version,
                                   da::ChangedRuleEngineData<da::ChangedExclusion>* answer) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_EXCLUSIONS_INFO));
        statement->setInt(0, version);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        answer->changes.clear();
        answer->changes.reserve(rowCountOrZero(rows));
        answer->version = version;
        while (!resultSetAtEnd(rows)) {
            da::ChangedExclusion exclusion;
            exclusion.id = rows->getInt(0);
            exclusion.enabled = rows->getBoolean(1);
            exclusion.ruleFamilyIds = parseRuleFamilyIds(rows->getString(2));
            answer->version = std::max(answer->version, rows->getInt(3));
            exclusion.body = toStdOptional(getOptionalStringColumn(rows.get(), 4));
            answer->changes.push_back(std::move(exclusion));
        }
        return true;
    });
}

bool DataAccess::getModulesSafeFlagInfo(
    std::int32_t version, da::ChangedRuleEngineData<da::SafeFlagInfoWithTargets>* answer) {
    const da::SqlSizeGuard guard(&answer->changes);
    const std::size_t first = answer->changes.size();
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_MODULES_SAFE_FLAG_INFO));
            statement->setInt(0, kModuleSafeFlagObjectType);
            statement->setInt(1, version);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            answer->version = 0;
            std::unordered_map<UniqueModuleIdentifier, std::vector<std::int32_t>> targets;
            while (!resultSetAtEnd(rows)) {
                const UniqueModuleIdentifier module = da::moduleIdentifierColumns(rows.get(), 0, 1);
                // The entry is made with the element, so that a module whose first row has no
                // target is not listed again by its next row.
                const auto [entry, isNew] = targets.try_emplace(module);
                if (isNew) {
                    da::SafeFlagInfoWithTargets info;
                    info.identifier = module;
                    info.safe = (rows->getUInt(2) & kSafeModuleFlagBit) != 0;
                    answer->changes.push_back(std::move(info));
                    answer->version = std::max(answer->version, rows->getInt(3));
                }
                if (!rows->isNull(4)) {
                    entry->second.push_back(rows->getInt(4));
                }
            }
            for (std::size_t i = first; i < answer->changes.size(); ++i) {
                answer->changes[i].targets = targets[answer->changes[i].identifier];
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getModulesTagsChangedSinceVersion(
    std::int32_t version, da::ChangedRuleEngineData<da::ChangedModuleTags>* answer) {
    const da::SqlSizeGuard guard(&answer->changes);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            answer->version = da::nextOrCurrentTagsObjectsRevision(this, false);
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                formatStatement(statementsHandler,
                                ESqlStatement::GET_MODULES_TAGS_CHANGED_IN_REVISION_RANGE, 0));
            statement->setInt(0, static_cast<std::int32_t>(language));
            statement->setInt(1, version + 1);
            statement->setInt(2, answer->version);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            long long previous = -1;
            while (!resultSetAtEnd(rows)) {
                const long long moduleRow = rows->getInt64(0);
                if (moduleRow != previous || answer->changes.empty()) {
                    da::ChangedModuleTags module;
                    module.identifier = da::moduleIdentifierColumns(rows.get(), 1, 2);
                    answer->changes.push_back(std::move(module));
                }
                da::ModuleTagChange change;
                change.name = rows->getString(3);
                change.removed = rows->getBoolean(4);
                change.extra = toStdOptional(getOptionalStringColumn(rows.get(), 5));
                answer->changes.back().tags.push_back(std::move(change));
                previous = moduleRow;
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getBlockedModulesStatus(std::int32_t first, std::int32_t second,
                                         std::vector<da::BanHashInfo>* out) {
    if (out == nullptr) {
        return true;
    }
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_BLOCKED_MODULES_INFO));
            statement->setInt(0, first);
            statement->setInt(1, second);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::BanHashInfo info;
                info.id = rows->getInt64(0);
                const Sha1Bytes sha1 = getSha1Column(rows.get(), 1).value_or(Sha1Bytes{});
                info.sha1 = utils::toHex(sha1.data(), sha1.size(), true, '\0');
                if (const auto sha256 = getSha256Column(rows.get(), 2)) {
                    info.sha256 = utils::toHex(sha256->data(), sha256->size(), true, '\0');
                }
                info.blocked = rows->getBoolean(3);
                info.shouldClean = rows->getBoolean(4);
                out->push_back(std::move(info));
            }
            return true;
        },
        guard.onRetry());
}
