#include "update/engine/InstalledModules.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/Crc.h"
#include "legacy/TextConversion.h"
#include "legacy/platform/OsFile.h"
#include "legacy/text/IniFile.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/ModuleLoaderCalls.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterVersions.h"

namespace {

constexpr std::uint32_t kNoGroupCrc = 0xFFFFFFFFu;

// Calls `visit(name)` for every non-empty comma-separated piece; stops when it answers true.
template <typename Visit>
bool anyGroupName(const char* names, Visit visit) {
    if (names == nullptr)
        return false;
    const std::string text(names);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start && visit(text.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

std::uint32_t groupCrc(const std::string& name) {
    return crc32_update(name.data(), name.size(), 0);
}

bool listedPlatform(const std::int32_t* platforms, std::size_t count, std::int32_t platform) {
    for (std::size_t i = 0; i < count; ++i) {
        if (platforms[i] == platform)
            return true;
    }
    return false;
}

std::string scanFolder(const char* folder, const char* sub) {
    std::string path(folder);
    if (sub[0] == '\0')
        return path;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + sub;
}

struct ScanStep {
    const char* folder;
    std::uint32_t flags;
};

std::size_t scanFolders(CListBase& list, const char* folder, const ScanStep* steps,
                        std::size_t count, bool engineOnly, bool skipKnown, bool checkPayload) {
    if (folder == nullptr)
        return 0;
    std::size_t added = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = scanFolder(folder, steps[i].folder);
        added += ReadUpdateFileHeaders(path.c_str(), list, list.size(), steps[i].flags, engineOnly,
                                       skipKnown, "*.nup", false, checkPayload);
    }
    return added;
}

// The first plain section that describes the container (category, platform and type): its
// group text, or none.
bool containerGroups(const char* versionFile, const _COMPONENT_INFO& container,
                     std::string& groups) {
    EngineLockGuard guard(IniCacheMutex);
    const CIniFile* file = IniFileCacheGet(versionFile);
    if (file == nullptr || !file->IsLoaded())
        return false;
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        const char* section = file->GetSectionName(i);
        const auto kind = CategoryKindFromName(file->GetValue(section, "category", ""));
        const auto platform = ArchitectureFromName(file->GetValue(section, "platform", ""));
        if (kind && *kind == container.categoryKind && platform &&
            *platform == container.platform &&
            strcasecmp(file->GetValue(section, "type", ""), container.type) == 0) {
            groups = file->GetValue(section, "group", "");
            return true;
        }
    }
    return false;
}

// The loader's pair, given back when the scan ends.
class AcquiredLoader {
public:
    explicit AcquiredLoader(const UPDATER_SETTINGS* settings)
        : settings_(settings), loader_(AcquireLoaderModule(settings)) {}
    ~AcquiredLoader() {
        if (present())
            ReleaseLoaderModule(settings_, &loader_);
    }
    AcquiredLoader(const AcquiredLoader&) = delete;
    AcquiredLoader& operator=(const AcquiredLoader&) = delete;

    bool present() const { return loader_.entry != nullptr || loader_.context != nullptr; }
    const LoadedModule& get() const { return loader_; }

private:
    const UPDATER_SETTINGS* settings_;
    LoadedModule loader_;
};

bool copyText(nstd::basic_string<char>& target, const char* text) {
    return target.append(std::string_view(text));
}

}  // namespace

void GroupListFillFromSettings(CGroupList& groups, const UPDATER_SETTINGS* settings) {
    char names[512] = {};
    RaiseStateCallback(settings, updater_callback::kModuleGroups, names);
    names[sizeof(names) - 1] = '\0';
    GroupListAdd(groups, names);
}

void GroupListAdd(CGroupList& groups, const char* names) {
    anyGroupName(names, [&groups](const std::string& name) {
        const std::uint32_t crc = groupCrc(name);
        if (crc != kNoGroupCrc && GroupIndex(groups, crc) < 0)
            groups.push_back(crc);
        return false;
    });
}

bool GroupListMatchesAny(const CGroupList& groups, const char* names) {
    return anyGroupName(names, [&groups](const std::string& name) {
        return GroupIndex(groups, groupCrc(name)) >= 0;
    });
}

long GroupListFind(const CGroupList& groups, const char* name) {
    if (name == nullptr || name[0] == '\0')
        return -1;
    const std::uint32_t crc = groupCrc(name);
    return crc == kNoGroupCrc ? -1 : GroupIndex(groups, crc);
}

bool EntryInGroups(const CGroupList& groups, const _COMPONENT_INFO& entry) {
    return GroupListMatchesAny(groups, entry.group);
}

std::size_t FillInstalled(CInstalledList& installed, const char* versionFile,
                          const CGroupList& groups, const CListBase& containers,
                          const std::int32_t* platforms, std::size_t platformCount) {
    if (versionFile == nullptr)
        return installed.size();
    EngineLockGuard guard(IniCacheMutex);
    const CIniFile* file = IniFileCacheGet(versionFile);
    if (file == nullptr || !file->IsLoaded())
        return installed.size();
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        const char* section = file->GetSectionName(i);
        if (SectionPrefixKind(section) != kPrefixNone ||
            strcasecmp(file->GetValue(section, "category", ""), "engine") != 0) {
            continue;
        }
        char group[256] = {};
        char platformText[16] = {};
        file->GetString(section, "group", group, sizeof(group));
        file->GetString(section, "platform", platformText, sizeof(platformText));
        const auto platform = ArchitectureFromName(platformText);
        if (!platform || !listedPlatform(platforms, platformCount, *platform) ||
            !GroupListMatchesAny(groups, group)) {
            continue;
        }
        _INSTALLED_COMPONENT_INFO module{};
        file->GetString(section, "type", module.type, sizeof(module.type));
        if (module.type[0] == '\0' ||
            InstalledByTypePlatform(installed, module.type, *platform) >= 0)
            continue;
        for (const _COMPONENT_INFO& container : containers) {
            if (container.categoryKind == kCategoryEngine && container.platform == *platform &&
                container.flags != 0 && strcasecmp(container.type, module.type) == 0) {
                module.build = container.build;
                break;
            }
        }
        module.categoryKind = kCategoryEngine;
        module.platform = *platform;
        installed.push_back(module);
    }
    return installed.size();
}

std::size_t FillInstalledForThisPlatform(CInstalledList& installed, const char* versionFile,
                                         const CGroupList& groups, const CListBase& containers) {
    const std::int32_t platform = ArchitectureOfBuild();
    return FillInstalled(installed, versionFile, groups, containers, &platform, 1);
}

std::size_t ScanLocalSource(CListBase& local, const char* folder, bool checkPayload) {
    static constexpr ScanStep kLocalSteps[] = {{"", 0x201},
                                               {"continuous", 0x201},
                                               {"preliminary", kComponentPreliminaryFolder},
                                               {"reverse", 0x201}};
    return scanFolders(local, folder, kLocalSteps, std::size(kLocalSteps), true, false,
                       checkPayload);
}

std::size_t ScanMirror(CListBase& mirror, const char* folder) {
    static constexpr ScanStep kMirrorSteps[] = {{"", 0x201},
                                                {"continuous", 0x201},
                                                {"reverse", 0x201},
                                                {"tempMirror", 0x201},
                                                {"tempMirrorPCU", 0x201}};
    return scanFolders(mirror, folder, kMirrorSteps, std::size(kMirrorSteps), false, true, true);
}

bool ReadContainer(CListBase& list, const LoadedModule& loader, const char* path) {
    if (path == nullptr)
        return false;
    const std::u16string wide = Utf8ToUtf16String(path);
    char16_t widePath[1024] = {};
    if (wide.empty() || wide.size() >= std::size(widePath))
        return false;
    std::memcpy(widePath, wide.data(), wide.size() * sizeof(char16_t));
    void* handle = nullptr;
    if (invokeModuleFunction(loader.entry, loader_call::kLoaderOpenContainer, widePath,
                             loader_call::kOpenForInformation, &handle, nullptr) != 0 ||
        handle == nullptr) {
        return false;
    }
    std::uint32_t moduleNumber = 0;
    std::int32_t platform = 0;
    const char16_t* moduleName = nullptr;
    const char16_t* versionText = nullptr;
    std::uint32_t number = 0;
    std::uint32_t build = 0;
    const bool described =
        invokeModuleFunction(loader.entry, loader_call::kLoaderContainerInfo, handle, &moduleNumber,
                             &platform, &moduleName) == 0 &&
        invokeModuleFunction(loader.entry, loader_call::kLoaderModuleInfo, handle, &versionText,
                             &number, &build, nullptr, nullptr, nullptr) == 0 &&
        moduleName != nullptr && versionText != nullptr;
    if (described) {
        _COMPONENT_INFO record;
        std::memset(&record, 0, sizeof(record));
        // Every container of this platform is a 64-bit one.
        std::snprintf(record.type, sizeof(record.type), "%.61s64",
                      Utf16ToUtf8String(moduleName).c_str());
        std::snprintf(record.version, sizeof(record.version), "%s",
                      Utf16ToUtf8String(versionText).c_str());
        record.level = 0;
        record.build = build;
        record.platform = platform;
        record.containerId = static_cast<std::int32_t>(moduleNumber);
        record.prefixKind = kPrefixNone;
        record.categoryKind = kCategoryEngine;
        record.flags = kComponentFromContainer;
        std::snprintf(record.file, sizeof(record.file), "%s", path);
        list.push_back(record);
    }
    invokeModuleFunction(loader.entry, loader_call::kLoaderCloseContainer, handle);
    return described;
}

std::size_t ScanContainers(CListBase& containers, const UPDATER_SETTINGS* settings,
                           const char* folder, const char* versionFile, const CGroupList& groups) {
    containers.clear();
    AcquiredLoader loader(settings);
    if (!loader.present() || folder == nullptr)
        return 0;
    FileEnumerator entries;
    for (entries.Begin(folder, "em*.dat"); !entries.AtEnd(); entries.Advance()) {
        if ((entries.Kind() & kEntryFolder) != 0 ||
            !ReadContainer(containers, loader.get(), entries.Path().c_str())) {
            continue;
        }
        std::string sectionGroups;
        if (versionFile != nullptr && !groups.empty() &&
            containerGroups(versionFile, containers.back(), sectionGroups) &&
            !GroupListMatchesAny(groups, sectionGroups.c_str())) {
            OsDeleteFile(containers.back().file, nullptr);
            containers.pop_back();
        }
    }
    return containers.size();
}

std::size_t ScanBaseNonNups(CListBase& list, const UPDATER_SETTINGS* settings,
                            const char* updateFilesFolder) {
    AcquiredLoader loader(settings);
    if (!loader.present() || updateFilesFolder == nullptr)
        return list.size();
    const std::string folder = scanFolder(updateFilesFolder, "base_nonnups/");
    FileEnumerator entries;
    for (entries.Begin(folder.c_str(), "*.nup"); !entries.AtEnd(); entries.Advance()) {
        if ((entries.Kind() & kEntryFolder) != 0 || EndsWithNoCase(entries.Name(), ".raw"))
            continue;
        if (!ReadContainer(list, loader.get(), entries.Path().c_str()))
            OsDeleteFile(entries.Path().c_str(), nullptr);
    }
    return list.size();
}

std::uint32_t ListUpdateFiles(CListBase& local, const char* folder, const CGroupList& groups,
                              const std::int32_t* platforms, std::size_t platformCount,
                              nstd::vector<UpdaterModuleFileRecord>& output) {
    const std::size_t first = local.size();
    if (folder != nullptr)
        ReadUpdateFileHeaders(folder, local, first, 0, true, false, "*.nup", false, true);
    for (std::size_t i = first; i < local.size(); ++i) {
        _COMPONENT_INFO& entry = local[i];
        if (!listedPlatform(platforms, platformCount, entry.platform) ||
            !EntryInGroups(groups, entry)) {
            entry.flags |= kComponentWithdrawn;
            continue;
        }
        UpdaterModuleFileRecord record;
        record.build = static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.build));
        record.base = entry.base;
        record.platform = entry.platform;
        if (!copyText(record.type, entry.type) || !copyText(record.version, entry.version) ||
            !copyText(record.file, entry.file) || !copyText(record.fileName, entry.fileName) ||
            !output.push_back(std::move(record))) {
            return updater_result::kOutOfMemory;
        }
    }
    return updater_result::kSuccess;
}
