#include "update/engine/CBackupStore.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "legacy/platform/OsFile.h"
#include "legacy/xml/XmlNodes.h"
#include "legacy/xml/XmlStore.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/engine/XmlStructDescriptors.h"

namespace {

constexpr std::uint32_t kStateVersion = 2;
constexpr std::uint32_t kMoveIntoModules = 91;
constexpr std::size_t kSettingsNameRoom = 1014;

const XML_STRUCT_FIELD kBackupSettingsFields[] = {
    {XSF_KEY, nullptr, 0, 0, 0, L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=#${PluginID}\\SETTINGS", 0},
    {XSF_DWORD, nullptr, offsetof(BACKUP_SETTINGS, SnapshotCount), 0, 1, "SnapshotCount", 0},
    {XSF_DWORD, nullptr, offsetof(BACKUP_SETTINGS, BackupEnabled), 0, 1, "BackupEnabled", 0},
    {XSF_DWORD, nullptr, offsetof(BACKUP_SETTINGS, LastBackupTime), 0, 0, "LastBackupTime", 0},
    {XSF_DWORD, nullptr, offsetof(BACKUP_SETTINGS, ReenableUpdateTime), 0, 0, "ReenableUpdateTime",
     0},
    {XSF_END, nullptr, 0, 0, 0, nullptr, 0},
};

std::string backupVariables() {
    char text[64];
    std::snprintf(text, sizeof(text), "${PluginID}=%08X", kBackupPluginId);
    return text;
}

void copyFolder(char* target, const char* folder) {
    std::snprintf(target, 1024, "%s", folder != nullptr ? folder : "");
    const std::size_t length = std::strlen(target);
    if (length > 0 && length < 1023 && target[length - 1] != '/') {
        target[length] = '/';
        target[length + 1] = '\0';
    }
}

bool readText(XmlDocument* document, _XML_NODE* node, const wchar_t* name, char* buffer,
              std::size_t size) {
    std::uint64_t room = size;
    return XmlGetAttributeString(document, node, name, buffer, &room) == 0;
}

// A MODULE lacking any of its six attributes is not read.
bool readModule(XmlDocument* document, _XML_NODE* node, UPDATER_BACKUP_MODULE_INFO& module) {
    std::memset(&module, 0, sizeof(module));
    std::uint32_t id = 0;
    std::uint32_t platform = 0;
    std::uint64_t build = 0;
    if (XmlGetAttributeHex(document, node, L"ID", &id) != 0 ||
        XmlGetAttributeHex(document, node, L"PLATFORM", &platform) != 0 ||
        XmlGetAttributeHex64(document, node, L"BUILD", &build) != 0 ||
        !readText(document, node, L"TYPE", module.TYPE, sizeof(module.TYPE)) ||
        !readText(document, node, L"FILE", module.FILE, sizeof(module.FILE)) ||
        !readText(document, node, L"ORIG", module.ORIG, sizeof(module.ORIG))) {
        return false;
    }
    module.ID = static_cast<std::int32_t>(id);
    module.PLATFORM = static_cast<std::int32_t>(platform);
    module.BUILD = static_cast<std::int64_t>(build);
    return true;
}

bool sameModule(const UPDATER_BACKUP_MODULE_INFO& module, std::int32_t id, std::int64_t build,
                std::int32_t platform, const char* type) {
    return module.ID == id && module.BUILD == build && module.PLATFORM == platform &&
           strcasecmp(module.TYPE, type) == 0;
}

template <typename Visit>
void forEachChild(_XML_NODE* parent, const wchar_t* name, Visit visit) {
    if (parent == nullptr)
        return;
    std::uint64_t cursor = 0;
    while (_XML_NODE* child = XmlFindChildElement(parent, name, &cursor, 0)) {
        if (visit(child))
            return;
    }
}

std::int32_t snapshotTimestamp(XmlDocument* document, _XML_NODE* snapshot) {
    std::uint32_t value = 0;
    if (XmlGetAttributeHex(document, snapshot, L"TIMESTAMP", &value) != 0)
        return 0;
    return static_cast<std::int32_t>(value);
}

std::int64_t systemClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// One target of a rollback: the copy made beside it first, and the replaced file kept aside
// until every target is in place.
struct RollbackTarget {
    std::string source;
    std::string target;
    std::string staged;
    std::string aside;
    bool hadTarget = false;
    bool replaced = false;
};

void undoRollback(std::vector<RollbackTarget>& targets) {
    for (RollbackTarget& t : targets) {
        if (t.replaced) {
            if (t.hadTarget)
                std::rename(t.aside.c_str(), t.target.c_str());
            else
                std::remove(t.target.c_str());
        }
        if (!t.staged.empty())
            std::remove(t.staged.c_str());
    }
}

}  // namespace

void BackupFileName(const UPDATER_BACKUP_MODULE_INFO& module, char* buffer, std::size_t size) {
    std::snprintf(buffer, size, "em%03d_%s-%lld.dat", module.ID - 1,
                  module.PLATFORM == 1 || module.PLATFORM == 3 ? "64" : "32",
                  static_cast<long long>(module.BUILD));
}

bool IsContainedRelativeName(const char* name) {
    if (name == nullptr || name[0] == '/' || name[0] == '\\')
        return false;
    const std::string text(name);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

CBackupStore::CBackupStore(const char* statePath, const char* backupFolder,
                           const char* modulesFolder, Clock clock)
    : clock_(clock != nullptr ? clock : &systemClock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::snprintf(statePath_, sizeof(statePath_), "%s", statePath != nullptr ? statePath : "");
    copyFolder(backupFolder_, backupFolder);
    copyFolder(modulesFolder_, modulesFolder);
    std::snprintf(settingsPath_, sizeof(settingsPath_), "%s", backupFolder_);
    if (std::strlen(backupFolder_) < kSettingsNameRoom)
        std::strcat(settingsPath_, "config.xml");
    CreateParentFolder(settingsPath_);

    BACKUP_SETTINGS settings;
    if (!GetBackupSettings(&settings)) {
        XmlStructApplyDefaults(kBackupSettingsFields, &settings);
        PutBackupSettings(&settings);
    }
    Open(false);
    std::uint32_t version = 0;
    if (root_ == nullptr || XmlGetAttributeHex(document_, root_, L"VERSION", &version) != 0 ||
        version <= 1) {
        // An older layout: its snapshots and copies cannot be trusted to match.
        DeleteAllSnapshots(false);
        Open(true);
        Save();
    }
}

CBackupStore::~CBackupStore() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    XmlClose(document_);
}

std::int64_t CBackupStore::now() const {
    return clock_();
}

bool CBackupStore::Open(bool fresh) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    XmlClose(document_);
    document_ = nullptr;
    root_ = nullptr;
    if (!fresh && PathExists(statePath_)) {
        if (XmlLoadFile(&document_, statePath_, kXmlDepthLimit) == 0)
            root_ = XmlGetRoot(document_);
        if (root_ == nullptr) {
            XmlClose(document_);
            document_ = nullptr;
        }
    }
    if (root_ == nullptr) {
        document_ = XmlCreateDocument(0);
        root_ = document_ != nullptr ? XmlCreateRoot(document_, L"BACKUP") : nullptr;
        if (root_ != nullptr)
            XmlSetAttributeHex(document_, root_, L"VERSION", kStateVersion);
    }
    return root_ != nullptr;
}

bool CBackupStore::Save() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return root_ != nullptr && XmlWriteFile(document_, root_, statePath_) == 0;
}

void CBackupStore::AddSnapshot(const CBackupState& state) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _XML_NODE* snapshot = XmlAddChildElement(document_, root_, L"SNAPSHOT");
    if (snapshot == nullptr)
        return;
    XmlSetAttributeHex(document_, snapshot, L"TIMESTAMP",
                       static_cast<std::uint32_t>(state.timestamp));
    for (const UPDATER_BACKUP_MODULE_INFO& module : state.modules) {
        _XML_NODE* node = XmlAddChildElement(document_, snapshot, L"MODULE");
        if (node == nullptr)
            return;
        XmlSetAttributeHex(document_, node, L"ID", static_cast<std::uint32_t>(module.ID));
        XmlSetAttributeHex(document_, node, L"PLATFORM",
                           static_cast<std::uint32_t>(module.PLATFORM));
        XmlSetAttributeHex64(document_, node, L"BUILD", static_cast<std::uint64_t>(module.BUILD));
        XmlSetAttributeString(document_, node, L"TYPE", module.TYPE);
        XmlSetAttributeString(document_, node, L"FILE", module.FILE);
        XmlSetAttributeString(document_, node, L"ORIG", module.ORIG);
    }
}

_XML_NODE* CBackupStore::FindSnapshot(std::int32_t timestamp) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _XML_NODE* found = nullptr;
    forEachChild(root_, L"SNAPSHOT", [&](_XML_NODE* snapshot) {
        std::uint32_t value = 0;
        if (XmlGetAttributeHex(document_, snapshot, L"TIMESTAMP", &value) == 0 &&
            static_cast<std::int32_t>(value) == timestamp) {
            found = snapshot;
        }
        return found != nullptr;
    });
    return found;
}

std::uint32_t CBackupStore::RemoveSnapshot(std::int32_t timestamp) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _XML_NODE* snapshot = FindSnapshot(timestamp);
    if (snapshot == nullptr)
        return updater_result::kServerNotFound;
    XmlRemoveNode(document_, snapshot);
    return updater_result::kSuccess;
}

std::uint32_t CBackupStore::GetSnapshotModules(std::int32_t timestamp,
                                               std::vector<UPDATER_BACKUP_MODULE_INFO>& modules) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _XML_NODE* snapshot = FindSnapshot(timestamp);
    if (snapshot == nullptr)
        return updater_result::kServerNotFound;
    forEachChild(snapshot, L"MODULE", [&](_XML_NODE* node) {
        UPDATER_BACKUP_MODULE_INFO module;
        if (readModule(document_, node, module))
            modules.push_back(module);
        return false;
    });
    return updater_result::kSuccess;
}

bool CBackupStore::GetSnapshots(std::vector<CBackupState>& snapshots) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (root_ == nullptr)
        return false;
    forEachChild(root_, L"SNAPSHOT", [&](_XML_NODE* snapshot) {
        CBackupState state;
        state.timestamp = snapshotTimestamp(document_, snapshot);
        forEachChild(snapshot, L"MODULE", [&](_XML_NODE* node) {
            UPDATER_BACKUP_MODULE_INFO module;
            if (readModule(document_, node, module))
                state.modules.push_back(module);
            return false;
        });
        snapshots.push_back(std::move(state));
        return false;
    });
    return true;
}

bool CBackupStore::HasModule(std::int32_t id, std::int64_t build, std::int32_t platform,
                             const char* type) {
    char file[1024];
    std::uint32_t length = sizeof(file);
    return GetModuleFile(id, build, platform, type, file, &length) !=
           updater_result::kServerNotFound;
}

std::uint32_t CBackupStore::GetModuleFile(std::int32_t id, std::int64_t build,
                                          std::int32_t platform, const char* type, char* buffer,
                                          std::uint32_t* length) {
    if (length == nullptr || type == nullptr)
        return updater_result::kInvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<CBackupState> snapshots;
    GetSnapshots(snapshots);
    for (const CBackupState& state : snapshots) {
        for (const UPDATER_BACKUP_MODULE_INFO& module : state.modules) {
            if (!sameModule(module, id, build, platform, type))
                continue;
            const std::size_t needed = std::strlen(module.FILE) + 1;
            if (buffer == nullptr || *length < needed) {
                *length = static_cast<std::uint32_t>(needed);
                return 1;
            }
            std::memcpy(buffer, module.FILE, needed);
            *length = static_cast<std::uint32_t>(needed);
            return updater_result::kSuccess;
        }
    }
    return updater_result::kServerNotFound;
}

bool CBackupStore::IsBackupFile(const char* path) {
    if (path == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::size_t folderLength = std::strlen(backupFolder_);
    if (std::strlen(path) <= folderLength || strncasecmp(path, backupFolder_, folderLength) != 0)
        return false;
    const char* rest = path + folderLength;
    std::vector<CBackupState> snapshots;
    GetSnapshots(snapshots);
    for (const CBackupState& state : snapshots) {
        for (const UPDATER_BACKUP_MODULE_INFO& module : state.modules) {
            if (module.FILE[0] != '\0' && strcasecmp(module.FILE, rest) == 0)
                return true;
        }
    }
    return false;
}

std::uint32_t CBackupStore::DeleteSnapshot(std::int32_t timestamp, bool keepFiles) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<UPDATER_BACKUP_MODULE_INFO> modules;
    if (GetSnapshotModules(timestamp, modules) != updater_result::kSuccess)
        return updater_result::kServerNotFound;
    RemoveSnapshot(timestamp);
    if (!keepFiles) {
        for (const UPDATER_BACKUP_MODULE_INFO& module : modules) {
            // A copy stays while another snapshot lists the module; a stored name that leaves
            // the backup folder is never followed.
            if (HasModule(module.ID, module.BUILD, module.PLATFORM, module.TYPE) ||
                module.FILE[0] == '\0' || !IsContainedRelativeName(module.FILE)) {
                continue;
            }
            OsDeleteFile((std::string(backupFolder_) + module.FILE).c_str(), nullptr);
        }
    }
    Save();
    return updater_result::kSuccess;
}

std::uint32_t CBackupStore::DeleteAllSnapshots(bool keepFiles) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<CBackupState> snapshots;
    GetSnapshots(snapshots);
    for (const CBackupState& state : snapshots)
        DeleteSnapshot(state.timestamp, keepFiles);
    Save();
    return updater_result::kSuccess;
}

std::uint32_t CBackupStore::CreateSnapshot(const CListBase& components, std::int32_t maximum) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    CBackupState state;
    state.timestamp = static_cast<std::int32_t>(now());
    const std::size_t modulesLength = std::strlen(modulesFolder_);
    for (const _COMPONENT_INFO& component : components) {
        if ((component.flags & kComponentFromContainer) == 0 ||
            std::strncmp(component.file, modulesFolder_, modulesLength) != 0) {
            continue;
        }
        UPDATER_BACKUP_MODULE_INFO module;
        std::memset(&module, 0, sizeof(module));
        module.ID = component.containerId;
        module.BUILD = static_cast<std::int64_t>(component.build);
        module.PLATFORM = component.platform;
        std::snprintf(module.TYPE, sizeof(module.TYPE), "%s", component.type);
        std::snprintf(module.ORIG, sizeof(module.ORIG), "%s", component.file + modulesLength);
        if (HasModule(module.ID, module.BUILD, module.PLATFORM, module.TYPE)) {
            std::uint32_t length = sizeof(module.FILE);
            if (GetModuleFile(module.ID, module.BUILD, module.PLATFORM, module.TYPE, module.FILE,
                              &length) != updater_result::kSuccess) {
                continue;
            }
        } else {
            BackupFileName(module, module.FILE, sizeof(module.FILE));
            const std::string copy = std::string(backupFolder_) + module.FILE;
            if (!CopyFileCreatingFolder(component.file, copy.c_str(), true, false))
                continue;
        }
        state.modules.push_back(module);
    }
    AddSnapshot(state);
    Save();
    PruneSnapshots(maximum);
    StampBackupTime();
    return updater_result::kSuccess;
}

std::uint32_t CBackupStore::PruneSnapshots(std::int32_t maximum) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<CBackupState> snapshots;
    GetSnapshots(snapshots);
    // Compared as unsigned 64-bit numbers: a negative maximum keeps everything.
    const auto limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(maximum));
    while (static_cast<std::uint64_t>(snapshots.size()) > limit) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < snapshots.size(); ++i) {
            if (static_cast<std::uint32_t>(snapshots[i].timestamp) <
                static_cast<std::uint32_t>(snapshots[oldest].timestamp)) {
                oldest = i;
            }
        }
        DeleteSnapshot(snapshots[oldest].timestamp, false);
        snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    return updater_result::kSuccess;
}

std::uint32_t CBackupStore::Rollback(std::uint32_t reenableTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<CBackupState> snapshots;
    if (!GetSnapshots(snapshots) || snapshots.empty())
        return updater_result::kNoSnapshot;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < snapshots.size(); ++i) {
        if (static_cast<std::uint32_t>(snapshots[i].timestamp) <
            static_cast<std::uint32_t>(snapshots[kept].timestamp)) {
            kept = i;
        }
    }
    const CBackupState& snapshot = snapshots[kept];

    std::vector<RollbackTarget> targets;
    for (const UPDATER_BACKUP_MODULE_INFO& module : snapshot.modules) {
        if (!IsContainedRelativeName(module.FILE) || !IsContainedRelativeName(module.ORIG) ||
            module.FILE[0] == '\0' || module.ORIG[0] == '\0') {
            return updater_result::kInvalidArgument;
        }
        RollbackTarget target;
        target.source = std::string(backupFolder_) + module.FILE;
        target.target = std::string(modulesFolder_) + module.ORIG;
        targets.push_back(std::move(target));
    }
    // Every copy first, under a name beside its target; nothing installed changes until all
    // of them exist.
    for (RollbackTarget& t : targets) {
        t.staged = t.target + ".rollback";
        if (!CopyFileCreatingFolder(t.source.c_str(), t.staged.c_str(), true, true)) {
            const std::uint32_t code = MapDiskFull(updater_result::kFileCopyFailed);
            std::remove(t.staged.c_str());
            t.staged.clear();
            undoRollback(targets);
            return code;
        }
    }
    for (RollbackTarget& t : targets) {
        t.hadTarget = PathExists(t.target.c_str());
        t.aside = t.target + ".replaced";
        if ((t.hadTarget && std::rename(t.target.c_str(), t.aside.c_str()) != 0) ||
            std::rename(t.staged.c_str(), t.target.c_str()) != 0) {
            if (t.hadTarget && PathExists(t.aside.c_str()) && !PathExists(t.target.c_str()))
                std::rename(t.aside.c_str(), t.target.c_str());
            undoRollback(targets);
            return updater_result::kFileMoveFailed;
        }
        t.staged.clear();
        t.replaced = true;
    }
    for (RollbackTarget& t : targets) {
        if (t.hadTarget)
            std::remove(t.aside.c_str());
    }

    // Snapshots are found by timestamp: one that shares the kept one's would take the kept
    // snapshot with it, so it stays.
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (i != kept && snapshots[i].timestamp != snapshot.timestamp)
            DeleteSnapshot(snapshots[i].timestamp, false);
    }
    if (reenableTime != 0)
        setReenable(reenableTime);
    return updater_result::kSuccess;
}

bool CBackupStore::IsBackupDue(std::int32_t days) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    BACKUP_SETTINGS settings;
    if (!GetBackupSettings(&settings))
        return false;
    const auto last = static_cast<std::uint32_t>(settings.LastBackupTime);
    if (last == 0xFFFFFFFFu)
        return true;
    const std::uint64_t due =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(days)) * 86400u + last;
    if (due < static_cast<std::uint32_t>(now()))
        return true;
    std::vector<CBackupState> snapshots;
    return !GetSnapshots(snapshots) || snapshots.empty();
}

bool CBackupStore::IsUpdatePaused(std::uint32_t* reenableTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    BACKUP_SETTINGS settings;
    if (!GetBackupSettings(&settings))
        return false;
    const auto until = static_cast<std::uint32_t>(settings.ReenableUpdateTime);
    if (until == 0)
        return false;
    if (reenableTime != nullptr)
        *reenableTime = until;
    return static_cast<std::uint32_t>(now()) < until;
}

std::uint32_t CBackupStore::setReenable(std::uint32_t time) {
    BACKUP_SETTINGS settings;
    if (!GetBackupSettings(&settings))
        return updater_result::kStateStoreUnavailable;
    settings.ReenableUpdateTime = static_cast<std::int32_t>(time);
    return PutBackupSettings(&settings) ? updater_result::kSuccess
                                        : updater_result::kStateStoreWriteFailed;
}

std::uint32_t CBackupStore::SetReenableUpdateTime(std::uint32_t time) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return setReenable(time);
}

std::uint32_t CBackupStore::ClearReenableUpdateTime() {
    return SetReenableUpdateTime(0);
}

void CBackupStore::StampBackupTime() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    BACKUP_SETTINGS settings;
    if (!GetBackupSettings(&settings))
        return;
    settings.LastBackupTime = static_cast<std::int32_t>(now());
    PutBackupSettings(&settings);
}

std::uint32_t CBackupStore::CopyToBackupFolder(const _COMPONENT_INFO& component,
                                               const char* group) {
    if (group == nullptr || group[0] == '\0' || std::strpbrk(group, "/\\") != nullptr ||
        std::strcmp(group, "..") == 0 || std::strcmp(group, ".") == 0) {
        return updater_result::kInvalidArgument;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::size_t modulesLength = std::strlen(modulesFolder_);
    const char* relative = std::strncmp(component.file, modulesFolder_, modulesLength) == 0
                               ? component.file + modulesLength
                               : nullptr;
    if (relative == nullptr || !IsContainedRelativeName(relative) || relative[0] == '\0')
        return updater_result::kInvalidArgument;
    const std::string target = std::string(backupFolder_) + group + "/" + relative;
    if (!CopyFileCreatingFolder(component.file, target.c_str(), true, false))
        return MapDiskFull(updater_result::kFileCopyFailed);
    return updater_result::kSuccess;
}

std::uint32_t CBackupStore::RestoreGroupContainers(const UPDATER_SETTINGS* settings,
                                                   const LoadedModule& loader,
                                                   CListBase& installed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    char group[64] = {};
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr ||
        !UpdaterStateStoreGetText(store, "UpdateServerGroup", group, sizeof(group)) ||
        group[0] == '\0' || !IsContainedRelativeName(group) || std::strchr(group, '/') != nullptr) {
        std::snprintf(group, sizeof(group), "Release");
    }
    UpdaterStateStoreClose(store);
    const std::string folder = std::string(backupFolder_) + group;

    CBaseNupList stored;
    FileEnumerator entries;
    for (entries.Begin(folder.c_str(), "em*.dat"); !entries.AtEnd(); entries.Advance()) {
        if ((entries.Kind() & kEntryFolder) == 0)
            ReadContainer(stored, loader, entries.Path().c_str());
    }
    entries.Close();

    std::uint32_t result = updater_result::kSuccess;
    for (_COMPONENT_INFO& container : stored) {
        const long at = ByCategoryTypePlatformFlags(installed, kCategoryEngine, container.type,
                                                    container.platform, kComponentFromContainer);
        if (at >= 0 && installed[static_cast<std::size_t>(at)].build >= container.build)
            continue;
        const char* slash = std::strrchr(container.file, '/');
        const std::string target =
            std::string(modulesFolder_) + (slash != nullptr ? slash + 1 : container.file);
        const int moved = MoveFileEx(container.file, target.c_str(), kMoveIntoModules);
        if (moved != 0) {
            result = static_cast<std::uint32_t>(moved);
            continue;
        }
        std::snprintf(container.file, sizeof(container.file), "%s", target.c_str());
        if (at < 0)
            installed.push_back(container);
        else
            installed[static_cast<std::size_t>(at)].build = container.build;
    }
    DeleteFolderTree(folder.c_str(), true, 0);
    return result;
}

bool CBackupStore::GetBackupSettings(BACKUP_SETTINGS* settings) {
    if (settings == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    XmlStructApplyDefaults(kBackupSettingsFields, settings);
    return PathExists(settingsPath_) && XmlStructReadFile(kBackupSettingsFields, settings,
                                                          backupVariables().c_str(), settingsPath_);
}

bool CBackupStore::PutBackupSettings(const BACKUP_SETTINGS* settings) {
    if (settings == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    XmlDocument* document = XmlCreateDocument(0);
    if (document == nullptr)
        return false;
    _XML_NODE* root = XmlCreateRoot(document, L"NORV");
    const bool written = root != nullptr &&
                         XmlStructWrite(kBackupSettingsFields, settings, backupVariables().c_str(),
                                        document, root, true) &&
                         XmlWriteFile(document, root, settingsPath_) == 0;
    XmlClose(document);
    return written;
}
