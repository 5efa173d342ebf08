// The data-access operations that change what the database holds about a module: banning,
// cleaning and unbanning its hash (each stamped with a banned version and audited), its safe
// flag (audited), its cloud reputation and cloud-sandbox state, and its metadata from the
// agents; with the list of modules whose cloud data is stale and the process-wide banned
// version.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/optional.hpp>
#include <boost/variant/get.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/ModuleRows.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

constexpr const char* kModuleNotStoredMessage = "Module hash not in module table!";

// The banned version of the process: read once from the database, then handed out by one
// atomic addition per ban, so that two bans running at once never share a version (an agent
// that has seen one of them would miss the other), and raised to what other writers commit.
struct BannedVersionCache {
    std::mutex fillMutex;
    std::atomic<bool> filled{false};
    std::atomic<std::int32_t> value{0};

    void fill(DataAccess* access) {
        if (filled.load(std::memory_order_acquire)) {
            return;
        }
        const std::lock_guard lock(fillMutex);
        if (filled.load(std::memory_order_relaxed)) {
            return;
        }
        value.store(static_cast<std::int32_t>(access->getSingleValueUsingStatement(
                        ESqlStatement::GET_CURRENT_BANNED_VERSION, 0)),
                    std::memory_order_relaxed);
        filled.store(true, std::memory_order_release);
    }
};

BannedVersionCache& bannedVersionCache() {
    static BannedVersionCache cache;
    return cache;
}

void bindHashBytes(dbc::PreparedStatement* statement, int index,
                   const UniqueModuleIdentifier::Bytes& bytes) {
    if (bytes.first != nullptr) {
        statement->setBytes(index, bytes.first, bytes.second);
    } else {
        statement->setNullBinary(index);
    }
}

ah::ActionHistoryRecord moduleAuditRecord(std::int64_t moduleId, std::int64_t secondaryId,
                                          ah::ActionHistoryOperation operation,
                                          const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(moduleId, secondaryId,
                                   static_cast<std::uint32_t>(DatabaseObjectType::Module),
                                   operation, 0, context->getUserUuid(), std::nullopt);
}

template <typename T>
void bindOptionalUInt(dbc::PreparedStatement* statement, int index, const std::optional<T>& value) {
    if (value) {
        statement->setUInt(index, static_cast<unsigned int>(*value));
    } else {
        statement->setNull(index);
    }
}

template <typename T>
void bindOptionalInt(dbc::PreparedStatement* statement, int index, const std::optional<T>& value) {
    if (value) {
        statement->setInt(index, static_cast<int>(*value));
    } else {
        statement->setNull(index);
    }
}

void bindOptionalBool(dbc::PreparedStatement* statement, int index,
                      const std::optional<bool>& value) {
    if (value) {
        statement->setInt(index, *value ? 1 : 0);
    } else {
        statement->setNull(index);
    }
}

boost::optional<std::string> utf8Text(const std::optional<std::wstring>& text) {
    return text ? boost::optional<std::string>(utils::wideToUtf8(*text)) : boost::none;
}

}  // namespace

namespace da {

std::int32_t cachedBannedVersion(DataAccess* access, boost::optional<int> committed) {
    BannedVersionCache& cache = bannedVersionCache();
    cache.fill(access);
    if (!committed) {
        return cache.value.load(std::memory_order_acquire);
    }
    const std::int32_t raised = *committed + 1;
    std::int32_t expected = *committed;
    while (!cache.value.compare_exchange_weak(expected, raised, std::memory_order_acq_rel)) {
        if (expected > *committed) {
            return expected;
        }
    }
    return raised;
}

std::int32_t nextBannedVersion(DataAccess* access) {
    BannedVersionCache& cache = bannedVersionCache();
    cache.fill(access);
    return cache.value.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void resetBannedVersionForTesting() {
    BannedVersionCache& cache = bannedVersionCache();
    const std::lock_guard lock(cache.fillMutex);
    cache.filled.store(false);
    cache.value.store(0);
}

ModuleVersionInfo moduleVersionInfo(const ::ModuleMetadata& metadata) {
    ModuleVersionInfo info;
    if (const auto* pe = boost::get<PEMetadata>(&metadata.moduleTypeMetaData)) {
        info.value = pe->emulationStatus;
        const PEMetadata::FileVersionInfo& version = pe->fileVersionInfo;
        info.texts = {utf8Text(version.companyName),     utf8Text(version.fileDescription),
                      utf8Text(version.productName),     utf8Text(version.fileVersion),
                      utf8Text(version.productVersion),  utf8Text(version.internalName),
                      utf8Text(version.originalFileName)};
    } else if (const auto* macho = boost::get<MachoMetadata>(&metadata.moduleTypeMetaData)) {
        if (macho->machoIsProtected) {
            info.value = *macho->machoIsProtected ? 1 : 0;
        }
        info.texts[0] = utf8Text(macho->signatureId);
        if (macho->machoFileSignatureInfo) {
            const auto& signature = *macho->machoFileSignatureInfo;
            info.texts[1] = utf8Text(signature.userId);
            std::size_t text = 2;
            for (const std::wstring& signer : signature.signerCn) {
                if (text == info.texts.size()) {
                    break;
                }
                info.texts[text++] = utils::wideToUtf8(signer);
            }
        }
    }
    return info;
}

}  // namespace da

std::int32_t DataAccess::getCurrentBannedVersion() {
    return da::cachedBannedVersion(this, {});
}

bool DataAccess::blockHash(const UniqueModuleIdentifier& hash, bool clean,
                           audit_log::IAuditContext* context, boost::optional<int> secondaryId) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // Taken and raised in one step: a number handed out is never handed out again,
            // also when this ban rolls back.
            const std::int32_t version = da::nextBannedVersion(this);
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::BLOCK_HASH));
            bindHashBytes(statement.get(), 0, hash.sha1Bytes());
            bindHashBytes(statement.get(), 1, hash.sha256Bytes());
            statement->setInt(2, version);
            statement->setBoolean(3, clean);
            if (statement->executeUpdate() > 2) {
                return false;
            }
            const std::int64_t moduleId = da::findModuleIdByHash(this, connection, hash);
            if (moduleId == 0) {
                log()->report(ReportingLevelError, kModuleNotStoredMessage);
                return false;
            }
            const std::int64_t secondary = secondaryId ? *secondaryId : -1;
            records->push_back(moduleAuditRecord(moduleId, secondary,
                                                 ah::ActionHistoryOperation::HashBlocked, context));
            if (clean) {
                records->push_back(moduleAuditRecord(
                    moduleId, secondary, ah::ActionHistoryOperation::HashCleaned, context));
            }
            return true;
        },
        context);
}

bool DataAccess::changeHashBan(const UniqueModuleIdentifier& hash, ESqlStatement statementId,
                               ah::ActionHistoryOperation operation,
                               audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::int64_t moduleId = da::findModuleIdByHash(this, connection, hash);
            const std::int32_t version = da::nextBannedVersion(this);
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(statementId));
            statement->setInt(0, version);
            statement->setInt64(1, moduleId);
            if (statement->executeUpdate() > 1) {
                return false;
            }
            if (moduleId == 0) {
                log()->report(ReportingLevelError, kModuleNotStoredMessage);
                return false;
            }
            records->push_back(moduleAuditRecord(moduleId, -1, operation, context));
            return true;
        },
        context);
}

bool DataAccess::cleanHash(const UniqueModuleIdentifier& hash, audit_log::IAuditContext* context) {
    return changeHashBan(hash, ESqlStatement::CLEAN_HASH, ah::ActionHistoryOperation::HashCleaned,
                         context);
}

bool DataAccess::unblockHash(const UniqueModuleIdentifier& hash,
                             audit_log::IAuditContext* context) {
    return changeHashBan(hash, ESqlStatement::UNBLOCK_HASH,
                         ah::ActionHistoryOperation::HashUnblocked, context);
}

bool DataAccess::setModuleFlag(std::int64_t moduleId, EModuleFlags flag, bool value,
                               audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const ah::ActionHistoryOperation operation =
                ah::moduleFlagOperation(static_cast<std::uint32_t>(flag), value);
            if (operation == ah::ActionHistoryOperation::None) {
                return false;
            }
            records->push_back(moduleAuditRecord(moduleId, -1, operation, context));
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(value ? ESqlStatement::SET_MODULE_SAFE_FLAG
                                                      : ESqlStatement::CLEAR_MODULE_SAFE_FLAG));
            const auto bits = static_cast<std::int32_t>(flag);
            statement->setInt(2, bits);
            statement->setInt(0, value ? bits : ~bits);
            statement->setInt64(1, moduleId);
            return statement->executeUpdate() < 3;
        },
        context);
}

bool DataAccess::updateCloudInfo(const da::CloudInfo& info, bool insertWhenMissing) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(statementsHandler->getStatement(
                insertWhenMissing ? ESqlStatement::PROC_UPSERT_NIMBRA_INFO_BY_HASH
                                  : ESqlStatement::PROC_UPDATE_NIMBRA_INFO_BY_HASH));
        bindHashBytes(statement.get(), 0, info.moduleHash.sha1Bytes());
        bindHashBytes(statement.get(), 1, info.moduleHash.sha256Bytes());
        statement->setDateTime(2, info.receivedOn, false);
        bindOptionalUInt(statement.get(), 3, info.cloudData.age);
        bindOptionalUInt(statement.get(), 4, info.cloudData.reputation);
        bindOptionalInt(statement.get(), 5, info.cloudData.status);
        if (info.cloudData.volume) {
            statement->setUInt64(6, *info.cloudData.volume);
        } else {
            statement->setNull(6);
        }
        statement->executeUpdate();
        return true;
    });
}

void DataAccess::getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>* out) {
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
            statementsHandler->getStatement(ESqlStatement::GET_MODULES_WITH_STALE_NIMBRA_INFO));
        out->clear();
        while (!resultSetAtEnd(rows)) {
            out->insert(getModuleIdentifierColumns(rows, 0, 1));
        }
        return true;
    });
}

bool DataAccess::clearModuleSandvexNorvState(std::int64_t moduleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        prepareForId(connection, ESqlStatement::CLEAR_MODULE_SANDVEX_NORV_STATE, moduleId)
            ->executeUpdate();
        return true;
    });
}

bool DataAccess::setModuleSandvexNorvState(std::int64_t moduleId, ModuleSandvexNorvState state) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::SET_MODULE_SANDVEX_NORV_STATE, moduleId);
        statement->setInt(1, static_cast<std::int32_t>(state));
        statement->setInt(2, static_cast<std::int32_t>(state));
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::setModuleSandvexNorvSentOn(std::int64_t moduleId,
                                            const da::SystemTimePoint& time) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::SET_MODULE_SANDVEX_NORV_SENT_ON));
        setTimePointParameter(statement.get(), 0, time, false);
        statement->setInt64(1, moduleId);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::updateModuleMetadata(const ::ModuleMetadata& metadata, bool* updated) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::int64_t moduleId = da::findModuleIdByHash(this, connection, metadata.identifier);
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_MODULE_METADATA));
        dbc::PreparedStatement* s = statement.get();
        const da::ModuleVersionInfo info = da::moduleVersionInfo(metadata);
        if (metadata.md5.isValid()) {
            s->setBytes(0, metadata.md5.buffer().data(), 16);
        } else {
            s->setNullBinary(0);
        }
        bindHashBytes(s, 1, metadata.identifier.sha1Bytes());
        bindHashBytes(s, 2, metadata.identifier.sha256Bytes());
        if (metadata.fileSize) {
            s->setUInt64(3, *metadata.fileSize);
        } else {
            s->setNull(3);
        }
        for (std::size_t text = 0; text < info.texts.size(); ++text) {
            setOptionalStringParameter(s, static_cast<int>(4 + text), info.texts[text]);
        }
        setOptionalStringParameter(s, 11, utf8Text(metadata.processSignerName));
        bindOptionalInt(s, 12, metadata.processSignType);
        setOptionalStringParameter(s, 13, utf8Text(metadata.packerName));
        setOptionalStringParameter(s, 14, utf8Text(metadata.sfxName));
        bindOptionalInt(s, 15, info.value);
        bindOptionalInt(s, 16, metadata.moduleFlags);
        bindOptionalBool(s, 17, metadata.isDll());
        bindOptionalInt(s, 18, metadata.whitelistType);
        if (metadata.lastNearMissReport) {
            setTimePointParameter(s, 19, metadata.lastNearMissReport->timePoint, false);
        } else {
            s->setNull(19);
        }
        bindOptionalUInt(s, 20, metadata.omrinScore);
        bindOptionalBool(s, 21, metadata.isExe());
        s->setInt64(22, moduleId);
        const long long changed = s->executeUpdate();
        if (updated != nullptr) {
            *updated = changed > 0;
        }
        return true;
    });
}

bool DataAccess::getModuleFilteringRule(da::ModuleFilteringRule* rule) {
    // A retried attempt adds its detail once.
    const da::SqlSizeGuard guard(&rule->details);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_MODULE_FILTERING_RULE));
            statement->setInt(0, rule->ruleId);
            statement->setInt64(1, rule->moduleId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            if (resultSetAtEnd(rows)) {
                return false;
            }
            rule->text1 = rows->getString(0);
            rule->text2 = rows->getString(1);
            rule->value = rows->getInt(2);
            if (const auto sha1 = getSha1Column(rows.get(), 3)) {
                rule->sha1 = utils::toHex(sha1->data(), sha1->size(), true, '\0');
            }
            if (const auto sha256 = getSha256Column(rows.get(), 4)) {
                rule->sha256 = utils::toHex(sha256->data(), sha256->size(), true, '\0');
            }
            if (rule->ruleId > 0) {
                da::ModuleFilteringRule::Detail detail;
                detail.first = static_cast<std::int32_t>(rows->getInt64(5));
                detail.second = static_cast<std::int32_t>(rows->getInt64(6));
                if (!rows->isNull(7)) {
                    detail.uuid = getUuidColumn(rows, 7);
                }
                detail.text1 = rows->getString(9);
                detail.text2 = rows->getString(8);
                detail.flag = rows->getBoolean(11);
                detail.value = static_cast<std::int32_t>(rows->getInt64(10));
                rule->details.push_back(std::move(detail));
            }
            const std::unique_ptr<dbc::PreparedStatement> stats = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_MODULE_FILTERING_RULE_STATS));
            stats->setInt64(0, rule->moduleId);
            stats->setInt(1, rule->ruleId);
            const std::unique_ptr<dbc::ResultSet> counts = stats->executeQuery();
            if (!resultSetAtEnd(counts)) {
                const std::uint64_t total = counts->getUInt64(5);
                for (std::size_t i = 0; i < rule->percentages.size(); ++i) {
                    rule->percentages[i] = static_cast<std::uint64_t>(
                        telemetry::percentOf(counts->getUInt64(static_cast<int>(i)), total));
                }
            }
            return true;
        },
        guard.onRetry());
}
