#include "update/pico/PicoManager.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "legacy/TextConversion.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLocks.h"
#include "legacy/text/IniFile.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/ComponentRecords.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/engine/UpdaterVersions.h"

namespace {

namespace result = updater_result;

constexpr std::uint32_t kPicoStaleSeconds = 604800;  // seven days
constexpr const char* kPicoSuffix = ".pic";
constexpr const char* kPicoParkedMark = "_rollback";
constexpr std::uint32_t kPicoFinalMove =
    kMoveReplace | kMoveCopyFallback | kMoveFlushCopy | kMoveFlushSource;

std::string picoLastAppearedKey(std::uint32_t id) {
    return "PicoLastAppeared_" + std::to_string(id);
}

bool hasPrefixIgnoringCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isInstalledModule(const CInstalledList& installed, const char* name) {
    for (const _INSTALLED_COMPONENT_INFO& component : installed)
        if (strcasecmp(component.type, name) == 0)
            return true;
    return false;
}

// The number of "<n>.pic", or none for any other name ("<n>_new.pic" included).
std::optional<std::uint32_t> picoFileNumber(const std::string& name) {
    const std::size_t suffix = std::strlen(kPicoSuffix);
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kPicoSuffix) != 0)
        return std::nullopt;
    return ParsePicoNumber(name.substr(0, name.size() - suffix));
}

std::vector<std::pair<std::string, std::string>> entriesOf(const std::string& folder,
                                                           const char* pattern,
                                                           std::uint32_t mask) {
    // Listed first and changed afterwards, so that deleting or moving entries does not
    // disturb the listing.
    std::vector<std::pair<std::string, std::string>> entries;
    FileEnumerator listing;
    for (listing.Begin(folder.c_str(), pattern, mask); !listing.AtEnd(); listing.Advance())
        entries.emplace_back(listing.Name(), listing.Path());
    return entries;
}

bool folderExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::optional<std::uint32_t> ParsePicoNumber(const std::string& text) {
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

PicoManager::PicoManager(const std::string& folder, Clock clock)
    : folder_(folder), clock_(std::move(clock)), mutex_(OsMutexCreate()) {
    if (folder_.empty() || folder_.back() != '/')
        folder_.push_back('/');
    if (!clock_)
        clock_ = [] { return static_cast<std::uint32_t>(std::time(nullptr)); };
}

PicoManager::~PicoManager() {
    OsMutexDestroy(mutex_);
}

std::size_t PicoManager::Scan(const char* versionFile, const UPDATER_SETTINGS* settings,
                              const CInstalledList& installed, bool namedByNetwork) {
    EngineLockGuard lock(mutex_);
    streams_.clear();
    UpdaterStateStore* store = settings != nullptr ? OpenSettingsStateStore(settings) : nullptr;
    const std::uint32_t now = clock_();
    {
        EngineLockGuard cache(IniCacheMutex);
        const CIniFile* file = versionFile != nullptr ? IniFileCacheGet(versionFile) : nullptr;
        const std::size_t sections = file != nullptr ? file->GetSectionCount() : 0;
        for (std::size_t i = 0; i < sections; ++i) {
            const char* section = file->GetSectionName(i);
            if (section == nullptr || hasPrefixIgnoringCase(section, "CONTINUOUS_") ||
                hasPrefixIgnoringCase(section, "PRELIMINARY_") ||
                hasPrefixIgnoringCase(section, "REVERSE_"))
                continue;
            _COMPONENT_INFO record;
            if (!ReadComponentRecord(versionFile, section, &record, false) ||
                (record.flags & kComponentNamesVersionFile) != 0 ||
                record.categoryKind != kCategoryPico)
                continue;
            char name[64] = {};
            std::snprintf(name, sizeof name, "%s", record.type);
            const std::size_t length = std::strlen(name);
            std::snprintf(name + length, sizeof name - length, "%s", LoaderBitness(name));
            if (!isInstalledModule(installed, name))
                continue;
            PicoInfo info;
            info.id = static_cast<std::uint32_t>(record.id);
            info.base = static_cast<std::uint32_t>(record.base);
            info.interval = record.interval;
            info.moduleName = name;
            info.repositoryPath = record.file;
            info.namedByNetwork = namedByNetwork;
            if (streams_.emplace(info.id, std::move(info)).second && store != nullptr)
                UpdaterStateStoreSetNumber(store, picoLastAppearedKey(record.id).c_str(), now);
        }
    }
    UpdaterStateStoreClose(store);
    return streams_.size();
}

std::uint32_t PicoManager::List(std::uint32_t serverContacts, const std::function<void()>& fill,
                                nstd::vector<UPDATER_PICO_INFO>& out) {
    EngineLockGuard lock(mutex_);
    if (serverContacts == 0 && streams_.empty() && fill)
        fill();
    for (const auto& [id, stream] : streams_) {
        UPDATER_PICO_INFO record;
        record.id = id;
        record.interval = static_cast<std::uint32_t>(stream.interval);
        if (!out.push_back(record))
            return result::kOutOfMemory;
    }
    return result::kSuccess;
}

std::optional<PicoInfo> PicoManager::Find(std::uint32_t id) {
    EngineLockGuard lock(mutex_);
    const auto found = streams_.find(id);
    if (found == streams_.end())
        return std::nullopt;
    return found->second;
}

std::uint32_t PicoManager::CheckFile(const LoadedModule& loader, const std::string& path,
                                     std::uint32_t id, std::uint32_t number) {
    const std::u16string wide = Utf8ToUtf16String(path.c_str());
    std::uint32_t fileId = 0;
    std::uint32_t fileNumber = 0;
    const std::int32_t status = invokeModuleFunction(loader.entry, kLoaderCheckPicoFile,
                                                     wide.c_str(), &fileId, &fileNumber);
    if (status != 0)
        return HostErrorToResult(static_cast<std::uint32_t>(status));
    return fileId == id && fileNumber == number ? result::kSuccess : result::kLoaderFailure;
}

std::uint32_t PicoManager::UpdateStream(std::uint32_t id, IPicoStreamSource& source) {
    const std::optional<PicoInfo> found = Find(id);
    if (!found)
        return result::kMissingArgument;
    const PicoInfo& stream = *found;
    const std::string streamFolder = folder_ + std::to_string(id);

    LoadedModule loader = source.AcquireLoader();
    if (loader.entry == nullptr)
        return result::kContainerNotOpened;
    std::set<std::uint32_t> present;
    for (const auto& [name, path] : entriesOf(streamFolder, "*.pic", kEntryRegularFile)) {
        const std::optional<std::uint32_t> number = picoFileNumber(name);
        if (!number || CheckFile(loader, path, id, *number) != 0 || *number < stream.base)
            OsDeleteFile(path.c_str(), nullptr);
        else
            present.insert(*number);
        if (source.Cancelled()) {
            source.ReleaseLoader(loader);
            return result::kUpdateAborted;
        }
    }
    source.ReleaseLoader(loader);

    const std::size_t before = present.size();
    if (!present.empty()) {
        const std::uint32_t highest = *present.rbegin();
        for (std::uint32_t n = stream.base; n < highest; ++n) {
            if (present.count(n) != 0)
                continue;
            if (const std::uint32_t code = DownloadNumber(stream, n, source); code != 0)
                return code;
            present.insert(n);
        }
    }
    std::uint32_t next = present.empty() ? stream.base : *present.rbegin() + 1;
    for (;; ++next) {
        const std::uint32_t code = DownloadNumber(stream, next, source);
        if (code == result::kServerNotFound)
            return present.size() == before ? result::kNothingInstalled : result::kSuccess;
        if (code != 0)
            return code;
        present.insert(next);
        if (next == 0xFFFFFFFFu)
            return result::kSuccess;
    }
}

std::uint32_t PicoManager::DownloadNumber(const PicoInfo& stream, std::uint32_t number,
                                          IPicoStreamSource& source) {
    const std::string name = std::to_string(number);
    std::string repositoryFile = stream.repositoryPath;
    if (!repositoryFile.empty() && repositoryFile.back() != '/')
        repositoryFile.push_back('/');
    repositoryFile += name + kPicoSuffix;
    const std::string streamFolder = folder_ + std::to_string(stream.id);
    const std::string target = streamFolder + "/" + name + "_new.pic";
    const std::string final = streamFolder + "/" + name + kPicoSuffix;
    if (!folderExists(streamFolder))
        CreateParentFolder(target.c_str());

    std::uint32_t code =
        source.Download(repositoryFile, "pico-" + std::to_string(stream.id) + "-" + name, target);
    if (code == 0) {
        LoadedModule loader = source.AcquireLoader();
        if (loader.entry == nullptr) {
            code = result::kContainerNotOpened;
        } else {
            code = CheckFile(loader, target, stream.id, number);
            source.ReleaseLoader(loader);
        }
    }
    if (code == 0) {
        code =
            static_cast<std::uint32_t>(MoveFileEx(target.c_str(), final.c_str(), kPicoFinalMove));
        if (code == 0)
            ::chmod(final.c_str(), 0640);
    }
    if (code != 0)
        OsDeleteFile(target.c_str(), nullptr);
    return code;
}

std::uint32_t PicoManager::RemoveStaleFolders(const UPDATER_SETTINGS* settings) {
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return result::kStateStoreUnavailable;
    const std::uint32_t now = clock_();
    bool failed = false;
    for (const auto& [name, path] : entriesOf(folder_, "*", kEntryFolder)) {
        bool stale = true;
        if (const std::optional<std::uint32_t> id = ParsePicoNumber(name)) {
            std::uint32_t appeared = 0;
            stale =
                !UpdaterStateStoreGetNumber(store, picoLastAppearedKey(*id).c_str(), &appeared) ||
                appeared + kPicoStaleSeconds < now;
        }
        if (stale && DeleteFolderTree(path.c_str(), true, 0) != 0)
            failed = true;
    }
    UpdaterStateStoreClose(store);
    return failed ? result::kFileWriteFailed : result::kSuccess;
}

std::uint32_t PicoManager::RemoveAllFolders() {
    bool failed = false;
    for (const auto& [name, path] : entriesOf(folder_, "*", kEntryFolder))
        if (DeleteFolderTree(path.c_str(), true, 0) != 0)
            failed = true;
    return failed ? result::kFileWriteFailed : result::kSuccess;
}

std::uint32_t PicoManager::RemoveOldFiles() {
    EngineLockGuard lock(mutex_);
    for (const auto& [id, stream] : streams_) {
        for (const auto& [name, path] :
             entriesOf(folder_ + std::to_string(id), "*.pic", kEntryRegularFile)) {
            const std::optional<std::uint32_t> number = picoFileNumber(name);
            if (!number || *number < stream.base)
                OsDeleteFile(path.c_str(), nullptr);
        }
    }
    return result::kSuccess;
}

std::uint32_t PicoManager::ParkFolders() {
    bool failed = false;
    for (const auto& [name, path] : entriesOf(folder_, "*", kEntryFolder)) {
        if (!ParsePicoNumber(name))
            continue;
        const std::string pattern = EscapeNamePattern(path) + kPicoParkedMark + "_%08X";
        char parked[1024] = {};
        if (!FindUnusedName(pattern.c_str(), parked, sizeof parked) ||
            MoveFileEx(path.c_str(), parked, 0) != 0)
            failed = true;
    }
    return failed ? result::kFileMoveFailed : result::kSuccess;
}

std::uint32_t PicoManager::RestoreParkedFolders() {
    bool failed = false;
    for (const auto& [name, path] : entriesOf(folder_, "*", kEntryFolder)) {
        const std::size_t mark = path.find(kPicoParkedMark);
        if (ParsePicoNumber(name) || mark == std::string::npos)
            continue;
        const std::string restored = path.substr(0, mark);
        // A rename would replace an empty stream folder made since: keep what is there.
        if (folderExists(restored) || MoveFileEx(path.c_str(), restored.c_str(), 0) != 0)
            failed = true;
    }
    return failed ? result::kFileMoveFailed : result::kSuccess;
}
