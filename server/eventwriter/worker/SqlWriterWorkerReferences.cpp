// The worker's resolution of what events name into shared references: path tokens, modules,
// process owners and user groups, each looked up in the database at most once per worker while
// the row exists (an absent module is looked up again), and the batch's module cloud data and
// event statistics.

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"

namespace {

// SID_NAME_USE of a domain account or group: one row for all clients.
constexpr std::int32_t kDomainAccountKind = 3;

template <typename T, typename... Args>
std::shared_ptr<T> makeTrackedReference(Args&&... args) {
    return std::allocate_shared<T>(hvalloc::track::LoggingAllocator<T, T>(),
                                   std::forward<Args>(args)...);
}

// The name must be at least as long as the suffix; otherwise the subtraction wraps around and
// substr throws. The suffix must be lower case already, since only the name's letters A to Z are
// folded: "EXE" becomes "exe" before the comparison.
bool endsWithAsciiNoCase(std::wstring_view name, std::string_view suffix) {
    const std::wstring_view tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        wchar_t c = tail[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != static_cast<wchar_t>(suffix[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns the shared reference for one directory or file text. Cache and isFile have to agree, as
// getPathReference pairs them, because the flag picks the statement and the length limit while the
// cache is keyed by the text alone.
std::shared_ptr<PathTokenReference> SqlWriterWorker::getPathToken(PathTokenCache* cache,
                                                                  std::wstring_view text,
                                                                  bool isFile) {
    if (const auto cached = cache->find(text); cached != cache->end()) {
        ++cacheStats->pathTokenHits;
        return cached->second;
    }
    std::shared_ptr<PathTokenReference> result;
    retrySqlCall([&](dbc::Connection* connection) {
        const auto lookup = connection->prepareStatement(
            statements->getStatement(isFile ? ESqlStatement::GET_MODULE_FILE_BY_NAME
                                            : ESqlStatement::GET_MODULE_DIRECTORY_BY_NAME));
        lookup->setWString(0, text);
        const auto rows = lookup->executeQuery();
        if (rows != nullptr && rows->next()) {
            result = makeTrackedReference<ExistingPathTokenReference>(rows->getInt(0));
            return;
        }
        // The limit is checked only for a text without a row, since this is the one that would
        // have to be inserted. A text exactly as long as the limit passes; one character more
        // throws, and nothing is cached.
        const std::size_t limit =
            isFile ? PathTokenReference::kMaxFileLength : PathTokenReference::kMaxDirectoryLength;
        if (text.size() > limit) {
            throwSqlWriterError(fmt::format("Exceeded db column length for {} token: '{}'",
                                            isFile ? "file" : "directory",
                                            utils::wideToUtf8(text)));
        }
        result = makeTrackedReference<NewPathTokenReference>(text, isFile);
    });
    // A new token is cached just like a stored one, so later paths with the same text share it and
    // do not create a second token for the same row.
    cache->emplace(PathTokenKey(text.data(), text.size()), result);
    ++cacheStats->pathTokenMisses;
    return result;
}

// Both halves are resolved separately, which lets many files of one directory share its token.
// This can cost two database lookups when neither text is cached.
PathReference SqlWriterWorker::getPathReference(const Path& path) {
    PathReference reference;
    reference.knownPathId = path.knownPathId();
    reference.directory = getPathToken(&directoryTokens, path.directoryPrefix(), false);
    reference.file = getPathToken(&fileTokens, path.fileName(), true);
    return reference;
}

// Returns null when no module is known under the identifier. A module found in the index may still
// be a new one without a row, so callers that need a row have to check its id, as
// getRunningProcess does.
std::shared_ptr<ModuleReference> SqlWriterWorker::getModuleByHash(
    const UniqueModuleIdentifier& identifier) {
    if (const auto indexed = moduleIndex.find(identifier)) {
        ++cacheStats->sha1Hits;
        return indexed->reference;
    }
    ++cacheStats->sha1Misses;
    std::shared_ptr<ModuleReference> result;
    retrySqlCall([&](dbc::Connection* connection) {
        result.reset();
        const auto lookup = connection->prepareStatement(
            statements->getStatement(ESqlStatement::GET_MODULE_BY_HASH));
        std::uint32_t index = 0;
        setModuleIdentifierParameters(lookup, identifier, index);
        const auto rows = lookup->executeQuery();
        // A row whose id column is NULL is treated like no row at all.
        if (rows == nullptr || !rows->next() || rows->isNull(0)) {
            return;
        }
        const std::int64_t id = rows->getInt64(0);
        const UniqueModuleIdentifier stored = getModuleIdentifierColumns(rows, 1, 2);
        result = makeTrackedReference<ExistingModuleReference>(id, stored);
        // The module is indexed under the identifier read from the row, not under the one asked
        // for. Inserting here means that a lookup that found nothing leaves the index unchanged.
        moduleIndex.insert(stored, result);
    });
    return result;
}

// The flags and the file token take effect only when the module is created; for a known module
// they are ignored, so the first caller's values stand. The output flag is written on both paths
// when a pointer is given.
std::shared_ptr<ModuleReference> SqlWriterWorker::getOrCreateModule(
    const UniqueModuleIdentifier& identifier, bool fakeHashFlag, bool systemFlag,
    const std::shared_ptr<PathTokenReference>& fileToken, bool* created) {
    if (std::shared_ptr<ModuleReference> found = getModuleByHash(identifier)) {
        if (created != nullptr) {
            *created = false;
        }
        return found;
    }
    if (created != nullptr) {
        *created = true;
    }
    std::shared_ptr<ModuleReference> module =
        makeTrackedReference<NewModuleReference>(identifier, systemFlag, fakeHashFlag, fileToken);
    // The new module goes into the queue and the index together. Without the index entry, the next
    // event with the same hash would queue the module a second time.
    newModules.push_back(module);
    moduleIndex.insert(identifier, module);
    return module;
}

// Judges by the last three characters of the file name. "SETUP.EXE" ends in a module suffix and
// gives false; "a1b2.tmp" has none of them and gives true. getModuleReference uses the answer to
// decide whether a path can be a module's main file.
bool SqlWriterWorker::isLikelyTempFile(const Path& path) const {
    const std::wstring_view name = path.fileName();
    // This also keeps the precondition of endsWithAsciiNoCase, as the suffixes below are all three
    // characters long. A longer suffix in the list needs a larger minimum here.
    if (name.size() < 3) {
        return true;
    }
    static constexpr std::array<std::string_view, 6> kModuleSuffixes = {"dll", "exe", "mui",
                                                                        "cpl", "drv", "sys"};
    for (const std::string_view suffix : kModuleSuffixes) {
        if (endsWithAsciiNoCase(name, suffix)) {
            return false;
        }
    }
    return true;
}

// The key is the client and one text, the SID or, for an owner without one, the user name. For
// client 12 an owner of kind 1 is kept under 12 and its SID; one of kind 3 is kept under -1, so
// that all clients share it.
std::shared_ptr<UserReference> SqlWriterWorker::getUserReference(const UserInfo& user) {
    const auto accountKind = static_cast<std::int32_t>(user.sidNameUse);
    const std::int32_t clientId = accountKind == kDomainAccountKind ? -1 : node->getId();
    // The name identifies the owner only if the SID is empty and the kind is 0. With any other
    // kind, the lookup stays with the SID even when that is empty.
    const bool byName = user.sid.empty() && accountKind == 0;
    std::pair<std::int32_t, std::wstring> key{clientId, byName ? user.userName : user.sid};

    if (const auto cached = userReferences.find(key); cached != userReferences.end()) {
        ++cacheStats->userHits;
        // The reference is shared, so the name and principal name of the latest event replace
        // those of earlier ones for everything that holds it.
        cached->second->setName(user.userName);
        cached->second->setUpn(user.userPrincipalName);
        return cached->second;
    }
    ++cacheStats->userMisses;
    std::shared_ptr<UserReference> result;
    retrySqlCall([&](dbc::Connection* connection) {
        const auto lookup = connection->prepareStatement(statements->getStatement(
            byName ? ESqlStatement::GET_PROCESS_OWNER_BY_CLIENT_AND_USER_NAME
                   : ESqlStatement::GET_PROCESS_OWNER_BY_CLIENT_AND_SID));
        lookup->setInt(0, clientId);
        // The statement takes the same text in two places, so both parameters must be bound.
        writer_sql::bindTextOrNull(*lookup, 1, key.second);
        writer_sql::bindTextOrNull(*lookup, 2, key.second);
        const auto rows = lookup->executeQuery();
        if (rows == nullptr || !rows->next()) {
            result = makeTrackedReference<NewUserReference>(
                clientId, user.sid, accountKind, user.userName, user.userPrincipalName, byName);
            // Tells the worker that at least one owner without a row was met; this method sets the
            // flag but does not clear it.
            newProcessOwners = true;
            return;
        }
        result = makeTrackedReference<ExistingUserReference>(rows->getInt(0), rows->getWString(1),
                                                             rows->getWString(2));
    });
    // The key is moved away only now, after the database call that still reads its text.
    userReferences.emplace(std::move(key), result);
    return result;
}

// Works like getUserReference but always goes by SID. Type and name are not part of the key beyond
// the choice of client, and they are used only when a new group is created; a cached group keeps
// what it has.
std::shared_ptr<UserGroupReference> SqlWriterWorker::getUserGroupReference(std::wstring_view sid,
                                                                           std::wstring_view name,
                                                                           std::int32_t type) {
    const std::int32_t clientKey = type == kDomainAccountKind ? -1 : node->getId();
    std::pair<std::int32_t, std::wstring> key{clientKey, std::wstring(sid)};
    if (const auto cached = userGroupCache.find(key); cached != userGroupCache.end()) {
        return cached->second;
    }
    std::shared_ptr<UserGroupReference> result;
    retrySqlCall([&](dbc::Connection* connection) {
        const std::int32_t id =
            user_group_sql::findUserGroup(connection, statements, clientKey, sid);
        // findUserGroup reports a missing row as -1, so that value must never reach
        // ExistingUserGroupReference as an id.
        if (id == -1) {
            result = makeTrackedReference<NewUserGroupReference>(clientKey, sid, type, name);
        } else {
            result = makeTrackedReference<ExistingUserGroupReference>(id);
        }
    });
    userGroupCache.emplace(std::move(key), result);
    return result;
}

// Nothing is written to the database here. The record shares ownership of the module, so the
// reference stays alive as long as the record does.
void SqlWriterWorker::storePendingCloudData(const UniqueModuleIdentifier& identifier,
                                            std::shared_ptr<ModuleReference> module,
                                            std::uint64_t cloudTime,
                                            const cloudutils::CloudData& cloudData) {
    pendingCloudData.store(
        PendingCloudDataRecord{identifier, std::move(module), cloudTime, cloudData});
}

// Module and process are counted independently, and either may be null: an event with a process
// but no module adds to the process's figures alone.
void SqlWriterWorker::countEventStatistics(BaseEvent& event,
                                           const std::shared_ptr<ModuleReference>& module,
                                           const std::shared_ptr<ProcessReference>& process) {
    if (module != nullptr) {
        modulesStatistics.moduleStatistic(module).consume(&event);
    }
    if (process != nullptr) {
        // The subscript creates an empty slot on the first event of a process. The variable is a
        // reference to that slot, so the object made below is stored in the map itself.
        std::unique_ptr<telemetry::EventsStatistic>& statistic = processStatistics[process];
        if (statistic == nullptr) {
            statistic = std::make_unique<telemetry::EventsStatistic>();
        }
        statistic->consume(&event);
    }
}
