// The flush's module steps: the identities handed to the module information cache, the rows of
// new modules with their metadata and cloud data, the signature rule that guards a module's
// stored signature, the modules' origins and file origins, and the paths they were found at.
//
// Each new module and each module path is its own transaction, so that one failing module
// rolls back nothing of the others; each origin is its own retried call. The cache stores what
// it accepts through its own storage; these steps only decide what is offered to it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/eventwriter/worker/ModuleInsertParameters.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string signerNameText(const std::optional<std::wstring>& name) {
    return name ? utils::wideToUtf8(*name) : std::string("EMPTY");
}

// Runs `insert` unless the query `check` gives a row; `bind` binds the same values to both.
void insertUnlessPresent(dbc::Connection* connection, const ISqlStatementsHandler* statements,
                         ESqlStatement check, ESqlStatement insert,
                         const std::function<void(dbc::PreparedStatement*)>& bind) {
    const std::unique_ptr<dbc::PreparedStatement> query =
        connection->prepareStatement(statements->getStatement(check));
    bind(query.get());
    if (const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        rows != nullptr && rows->next()) {
        return;
    }
    const std::unique_ptr<dbc::PreparedStatement> update =
        connection->prepareStatement(statements->getStatement(insert));
    bind(update.get());
    update->executeUpdate();
}

}  // namespace

void SqlWriterWorker::handOverModuleIdentities() {
    // Taken, not copied: only the module-work mode hands identities over, and its flush ends
    // before the clear-down, so a copied set would grow for the worker's life and be handed
    // over whole by every flush. No later step reads it.
    std::unordered_set<UniqueModuleIdentifier> identities(std::move(referencedModules));
    referencedModules.clear();
    moduleIndex.forEach(
        [&identities](const ModuleIndexEntry& entry) { identities.insert(entry.identifier); });
    moduleInfoCache->preloadModules(identities);
}

void SqlWriterWorker::saveModules() {
    for (const std::shared_ptr<ModuleReference>& reference : newModules) {
        auto* module = dynamic_cast<NewModuleReference*>(reference.get());
        if (module == nullptr) {
            continue;
        }
        bool created = false;
        retrySqlTransaction(
            [this, module, &created](dbc::Connection* connection) {
                created = insertNewModule(connection, *module);
            },
            [module] {
                // The attempt was rolled back: the token and the row are to be made again.
                module->id = -1;
                if (module->fileToken != nullptr) {
                    module->fileToken->forgetId();
                }
            });
        handOverNewModule(reference, *module, created);
    }
    newModules.clear();
}

bool SqlWriterWorker::insertNewModule(dbc::Connection* connection, NewModuleReference& module) {
    if (!module.cloud) {
        if (const PendingCloudDataRecord* pending = pendingCloudData.find(module.identifier_)) {
            module.setCloudData(utils::TimePoint(utils::Duration(pending->cloudTime)),
                                pending->cloudData);
            pendingCloudData.erase(module.identifier_);
        }
    }
    if (module.fileToken != nullptr) {
        module.fileToken->save(connection, statements);
    }

    const std::unique_ptr<dbc::PreparedStatement> insert =
        connection->prepareStatement(statements->getStatement(ESqlStatement::PROC_INSERT_MODULE));
    bindModuleInsertParameters(insert.get(), module);
    std::int64_t id = -1;
    bool created = false;
    {
        const std::unique_ptr<dbc::ResultSet> rows = insert->executeProcedure();
        if (rows == nullptr || !rows->next()) {
            throwSqlWriterError("Failed to insert new module");
        }
        id = rows->getInt64(0);
        created = rows->getBoolean(1);
    }
    if (!created) {
        // Another writer made the row meanwhile: it gets this batch's flags.
        const std::unique_ptr<dbc::PreparedStatement> update = connection->prepareStatement(
            formatStatement(statements, ESqlStatement::UPDATE_MODULE_FLAGS, ""));
        update->setUInt(0, (static_cast<std::uint32_t>(module.fakeHashFlag) << 2) |
                               static_cast<std::uint32_t>(module.systemFlag));
        update->setInt64(1, id);
        update->executeUpdate();
    }
    module.id = id;
    return created;
}

void SqlWriterWorker::handOverNewModule(const std::shared_ptr<ModuleReference>& self,
                                        NewModuleReference& module, bool created) {
    if (!created) {
        // A row another writer made: the metadata goes the way of a stored module's, through
        // the signature rule, and the cloud data waits for the cloud-data step.
        if (module.metadata) {
            modulesMetadata.push_back(ModuleMetadataRecord{self, *module.metadata});
        }
        if (module.cloud && pendingCloudData.find(module.identifier_) == nullptr) {
            pendingCloudData.store(PendingCloudDataRecord{
                module.identifier_, self,
                static_cast<std::uint64_t>(module.cloud->cloudTime.time_since_epoch().count()),
                module.cloud->cloudData});
        }
        return;
    }
    if (module.metadata) {
        const ModuleMetadata& received = *module.metadata;
        const std::int64_t id = module.id;
        moduleInfoCache->updateModuleMetadata(
            module.identifier_, [this, id, &received](ModuleMetadata* cached) {
                const bool allow = mayReplaceSignature(id, std::nullopt, received);
                return cached->mergeDetails(received, allow);
            });
    }
    if (module.cloud) {
        moduleInfoCache->updateModuleNimbra(module.identifier_, module.cloud->cloudData,
                                            module.cloud->cloudTime,
                                            steadyNanoseconds(module.cloud->cloudSteadyTime), true);
    }
}

void SqlWriterWorker::saveModulesMetadata() {
    // A stream's rounds report the same module with the same metadata again and again: each
    // would cost a vote, a lookup and a store. Merged again, such a record changes nothing:
    // the vote reads the statistics, which this step does not write, so it answers as before
    // and the signature it lets through is the one already taken, and a merge of values the
    // record holds keeps them. So a record equal to the last one merged for its module (by id
    // and identity) is passed over.
    std::unordered_map<UniqueModuleIdentifier, std::pair<std::int64_t, ModuleMetadata>> merged;
    while (!modulesMetadata.empty()) {
        ModuleMetadataRecord& pending = modulesMetadata.front();
        if (pending.module != nullptr) {
            const std::int64_t id = pending.module->getId();
            const auto last = merged.find(pending.module->identifier());
            if (last == merged.end() || last->second.first != id ||
                !(last->second.second == pending.metadata)) {
                setModuleMetadata(pending.module, pending.metadata);
                merged.insert_or_assign(pending.module->identifier(),
                                        std::pair(id, pending.metadata));
            }
        }
        modulesMetadata.pop_front();
    }
}

void SqlWriterWorker::setModuleMetadata(const std::shared_ptr<ModuleReference>& module,
                                        ModuleMetadata& metadata) {
    const std::int64_t id = module->getId();
    bool changed = false;
    moduleInfoCache->updateModuleMetadata(
        module->identifier(), [this, id, &metadata, &changed](ModuleMetadata* cached) {
            const std::optional<ModuleMetadata> current(*cached);
            const bool allow = mayReplaceSignature(id, current, metadata);
            changed = cached->mergeDetails(metadata, allow);
            return changed;
        });
}

void SqlWriterWorker::saveModulesCloudData() {
    const std::int64_t now = steadyNanoseconds(std::chrono::steady_clock::now());
    pendingCloudData.forEach([this, now](const PendingCloudDataRecord& record) {
        if (moduleInfoCache->isCloudDataStale(record.identifier, now)) {
            moduleInfoCache->updateModuleNimbra(record.identifier, record.cloudData,
                                                utils::TimePoint(utils::Duration(record.cloudTime)),
                                                now, true);
        }
    });
    pendingCloudData.clear();
}

bool SqlWriterWorker::signatureVoting(long long moduleId, ModuleSignType type) {
    const auto wanted = static_cast<std::int32_t>(type);
    std::int32_t top = wanted;
    bool tie = false;
    retrySqlCall([&](dbc::Connection* connection) {
        top = wanted;
        tie = false;
        const std::unique_ptr<dbc::PreparedStatement> query = connection->prepareStatement(
            statements->getStatement(ESqlStatement::GET_TWO_MOST_COMMON_SIGN_TYPES_FOR_MODULE));
        query->setInt64(0, moduleId);
        const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        if (rows == nullptr || !rows->next()) {
            return;
        }
        top = static_cast<std::int32_t>(rows->getInt64(0));
        const long long firstCount = rows->getInt64(1);
        if (rows->next()) {
            tie = rows->getInt64(1) == firstCount;
        }
    });
    return !tie && top == wanted;
}

bool SqlWriterWorker::mayReplaceSignature(std::int64_t moduleId,
                                          const std::optional<ModuleMetadata>& current,
                                          const ModuleMetadata& received) {
    const ModuleSignType type = received.processSignType.value_or(ModuleSignType::None);
    const bool hasSigner = received.processSignerName.has_value();
    if (type != ModuleSignType::None && !hasSigner) {
        // Only an ad-hoc signed image carries no signer; any other signed type without one is
        // an incomplete report.
        if (received.moduleFlags && type == ModuleSignType::Adhoc) {
            return signatureVoting(moduleId, ModuleSignType::Adhoc);
        }
        return false;
    }
    if (!current || !current->processSignType) {
        return true;
    }
    if (type == *current->processSignType) {
        return false;
    }
    if (type == ModuleSignType::None || !current->processSignerName ||
        *received.processSignerName == *current->processSignerName) {
        return signatureVoting(moduleId, type);
    }
    logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                 "Received signature with different signer name than already exist, will not "
                 "update: current = {}, received = {}, module = {}",
                 signerNameText(current->processSignerName),
                 signerNameText(received.processSignerName),
                 received.identifier.writeHex(true, false).value_or("EMPTY"));
    return false;
}

void SqlWriterWorker::saveModuleOrigins() {
    const auto clientId = static_cast<std::uint32_t>(node->getId());
    // Each origin leaves its queue once stored, so that a failed step repeats none of them.
    while (!originUrls.empty()) {
        const ModuleOriginUrl& origin = originUrls.front();
        const std::int64_t moduleId = origin.module->getId();
        if (moduleId != -1) {
            retrySqlCall([&](dbc::Connection* connection) {
                insertUnlessPresent(connection, statements,
                                    ESqlStatement::CHECK_RECORD_EXISTS_IN_MODULE_ORIGIN_URLS,
                                    ESqlStatement::INSERT_MODULE_ORIGIN_URL,
                                    [&](dbc::PreparedStatement* statement) {
                                        statement->setInt64(0, moduleId);
                                        statement->setUInt(1, clientId);
                                        setStringParameter(statement, 2, origin.url, 0);
                                    });
            });
        }
        originUrls.pop_front();
    }
    while (!emailOrigins.empty()) {
        const ModuleEmailOrigin& origin = emailOrigins.front();
        const std::int64_t moduleId = origin.module->getId();
        if (moduleId != -1) {
            retrySqlCall([&](dbc::Connection* connection) {
                const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
                    statements->getStatement(ESqlStatement::INSERT_MODULE_ORIGIN_EMAIL));
                insert->setInt64(0, moduleId);
                insert->setUInt(1, clientId);
                setStringParameter(insert.get(), 2, origin.sender, 0);
                setStringParameter(insert.get(), 3, origin.receiver, 0);
                setStringParameter(insert.get(), 4, origin.subject, 0);
                if (origin.received) {
                    setTimePointParameter(insert.get(), 5,
                                          utils::TimePoint(utils::Duration(*origin.received)),
                                          false);
                } else {
                    insert->setNull(5);
                }
                insert->executeUpdate();
            });
        }
        emailOrigins.pop_front();
    }
    while (!moduleFileOrigins.empty()) {
        const ModuleFileOriginRecord& origin = moduleFileOrigins.front();
        const std::int64_t moduleId = origin.module->getId();
        const std::int64_t parentId =
            origin.originParent != nullptr ? origin.originParent->getId() : -1;
        if (moduleId != -1 && parentId != -1) {
            retrySqlCall([&](dbc::Connection* connection) {
                insertUnlessPresent(connection, statements,
                                    ESqlStatement::CHECK_RECORD_EXISTS_IN_MODULE_ORIGIN_EXECUTABLES,
                                    ESqlStatement::INSERT_MODULE_ORIGIN_EXECUTABLE,
                                    [&](dbc::PreparedStatement* statement) {
                                        statement->setInt64(0, moduleId);
                                        statement->setUInt(1, clientId);
                                        statement->setInt64(2, parentId);
                                    });
            });
        }
        moduleFileOrigins.pop_front();
    }
}

void SqlWriterWorker::saveModuleFileOrigins() {
    const auto clientId = static_cast<std::uint32_t>(node->getId());
    for (const auto& [module, fileOrigin] : moduleFileOriginTypes) {
        const std::int64_t moduleId = module->getId();
        if (moduleId == -1) {
            continue;
        }
        const auto origin = static_cast<std::uint32_t>(fileOrigin);
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> update = connection->prepareStatement(
                statements->getStatement(ESqlStatement::UPDATE_FILE_ORIGIN));
            update->setUInt(0, origin);
            update->setInt64(1, moduleId);
            update->setUInt(2, clientId);
            update->executeUpdate();
        });
    }
}

void SqlWriterWorker::saveModulePaths() {
    for (const ModulePathEntry& entry : modulePaths) {
        const PathReference& path = entry.path;
        const std::int64_t moduleId = entry.module->getId();
        if (moduleId == -1 || path.directory == nullptr || path.file == nullptr) {
            continue;
        }
        retrySqlTransaction(
            [&](dbc::Connection* connection) {
                path.directory->save(connection, statements);
                path.file->save(connection, statements);
                const auto directoryId = static_cast<std::uint32_t>(path.directory->getId());
                const auto fileId = static_cast<std::uint32_t>(path.file->getId());
                insertUnlessPresent(connection, statements, ESqlStatement::GET_MODULE_PATH,
                                    ESqlStatement::INSERT_MODULE_PATH,
                                    [&](dbc::PreparedStatement* statement) {
                                        statement->setInt64(0, moduleId);
                                        statement->setUInt(1, directoryId);
                                        statement->setUInt(2, fileId);
                                        statement->setUInt(3, path.knownPathId);
                                    });
                const std::unique_ptr<dbc::PreparedStatement> mainFile =
                    connection->prepareStatement(
                        statements->getStatement(ESqlStatement::UPDATE_MODULE_MAIN_FILE));
                mainFile->setUInt(0, fileId);
                mainFile->setInt64(1, moduleId);
                mainFile->setUInt(2, fileId);
                mainFile->setUInt(3, entry.isMainFile ? 1U : 0U);
                mainFile->executeUpdate();
            },
            [&path] {
                path.directory->forgetId();
                path.file->forgetId();
            });
    }
}
