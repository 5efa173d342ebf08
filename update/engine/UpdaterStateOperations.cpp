#include "update/engine/UpdaterStateOperations.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "legacy/platform/OsLocks.h"
#include "legacy/text/IniFile.h"
#include "update/engine/ComponentRecords.h"
#include "update/engine/UpdateEngineSteps.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"

namespace {

constexpr const char* kSwitchFinishedKey = "SwitchUpdateGroupFinished";
constexpr const char* kGroupKey = "UpdateServerGroup";
constexpr const char* kOldGroupKey = "UpdateServerGroupOld";
// A switch that stored its group fetches once with the group still in force, once with the
// new one, and finishes with the attempts of an ordinary run.
constexpr int kSwitchFetchAttempts = 1;
constexpr int kFinishFetchAttempts = 3;

class LockGuard {
public:
    explicit LockGuard(OsMutex* mutex) : mutex_(mutex) { OsMutexLock(mutex_); }
    ~LockGuard() { OsMutexUnlock(mutex_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    OsMutex* mutex_;
};

std::int64_t storedTime(UpdaterStateStore* store, const char* key) {
    std::uint32_t value = 0;
    return UpdaterStateStoreGetNumber(store, key, &value) ? static_cast<std::int64_t>(value)
                                                          : kUpdateTimeNotStored;
}

// Groups are read back into 64 bytes: a longer name would never equal the stored one and
// every call would switch again. A name the state file cannot hold is refused as well.
bool isStorableGroup(const char* group) {
    return group != nullptr && group[0] != '\0' && std::strlen(group) < 64 &&
           std::strpbrk(group, "[\r\n") == nullptr;
}

bool sameGroup(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// Fetches with up to three attempts and records the outcome: a failure leaves the switch
// pending for the next call, a success ends it.
std::uint32_t finishSwitch(UPDATER_INSTANCE& instance) {
    const std::uint32_t result =
        instance.steps->FetchVersionFiles(instance, true, kFinishFetchAttempts);
    UpdaterStateStore* store = OpenSettingsStateStore(instance.settings);
    if (result != updater_result::kSuccess)
        UpdaterStateStoreSetNumber(store, kSwitchFinishedKey, 0);
    else
        UpdaterStateStoreRemove(store, kSwitchFinishedKey);
    UpdaterStateStoreClose(store);
    return result;
}

// Hands the engine modules that the previous version file offers to the backup manager
// under the group they were fetched for, so that a rollback after the switch finds them.
void recordPreviousEngines(UPDATER_INSTANCE& instance, const char* group) {
    const char* versionFile = instance.previousVersionFilePath;
    if (!PathExists(versionFile) || !HasStateCallback(instance.settings))
        return;
    LockGuard instanceLock(instance.lock);
    LockGuard cacheLock(IniCacheMutex);
    // The installed containers are listed first, so that the backup manager knows what is
    // present when the offered modules are recorded beside it.
    std::vector<_COMPONENT_INFO> installed;
    instance.steps->ListInstalledModules(instance, versionFile, installed);
    CIniFile* file = IniFileCacheGet(versionFile);
    if (file == nullptr || !file->IsLoaded())
        return;
    std::vector<std::string> sections;
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        if (SectionPrefixKind(file->GetSectionName(i)) == kPrefixNone)
            sections.emplace_back(file->GetSectionName(i));
    }
    const char* recordedGroup = group[0] != '\0' ? group : "Release";
    _COMPONENT_INFO record;
    for (const std::string& section : sections) {
        if (ReadComponentRecord(versionFile, section.c_str(), &record, false) &&
            record.categoryKind == kCategoryEngine && record.build > 0) {
            instance.steps->RecordModule(instance, record, recordedGroup);
        }
    }
}

// Switches to the named group, or back to the remembered one when `group` is null.
std::uint32_t switchGroup(UPDATER_INSTANCE& instance, const char* group) {
    instance.steps->FetchVersionFiles(instance, true, kSwitchFetchAttempts);
    ClearUpdateFilesFolder(instance.updateFilesFolder);

    // The group in force until now: the modules of the previous version file belong to it.
    char previousGroup[64] = {};
    UpdaterStateStore* store = OpenSettingsStateStore(instance.settings);
    UpdaterStateStoreGetText(store, kGroupKey, previousGroup, sizeof(previousGroup));
    if (group == nullptr || group[0] == '\0') {
        char oldGroup[64] = {};
        UpdaterStateStoreGetText(store, kOldGroupKey, oldGroup, sizeof(oldGroup));
        UpdaterStateStoreSetText(store, kGroupKey, oldGroup);
    } else {
        UpdaterStateStoreSetText(store, kGroupKey, group);
    }
    UpdaterStateStoreClose(store);

    instance.steps->FetchVersionFiles(instance, true, kSwitchFetchAttempts);
    recordPreviousEngines(instance, previousGroup);
    ForgetDefaultServers(instance.settings);
    return finishSwitch(instance);
}

std::uint32_t switchLocked(UPDATER_INSTANCE& instance, const char* group, bool switchTo) {
    UpdaterStateStore* store = OpenSettingsStateStore(instance.settings);
    if (store == nullptr)
        return updater_result::kStateStoreUnavailable;
    std::uint32_t finishedValue = 1;
    UpdaterStateStoreGetNumber(store, kSwitchFinishedKey, &finishedValue);
    // A missing key reads as 2147483647: no switch is waiting.
    const bool finished = finishedValue != 0;
    char current[64] = {};
    char old[64] = {};
    UpdaterStateStoreGetText(store, kGroupKey, current, sizeof(current));
    UpdaterStateStoreGetText(store, kOldGroupKey, old, sizeof(old));
    if (current[0] != '\0' && !sameGroup(current, "Prerelease") &&
        !sameGroup(current, "Deferred") && !sameGroup(current, old)) {
        std::snprintf(old, sizeof(old), "%s", current);
        UpdaterStateStoreSetText(store, kOldGroupKey, old);
    }
    UpdaterStateStoreClose(store);

    if (switchTo && !isStorableGroup(group))
        return updater_result::kInvalidArgument;
    const char* target = switchTo ? group : old;
    if (!sameGroup(target, current))
        return switchGroup(instance, switchTo ? group : nullptr);
    if (finished)
        return updater_result::kGroupSwitchNotNeeded;
    return finishSwitch(instance) != updater_result::kSuccess
               ? updater_result::kGroupSwitchFetchFailed
               : updater_result::kSuccess;
}

}  // namespace

void UpdaterReloadUpdateTimes(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings) {
    if (instance == nullptr)
        return;
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return;
    instance->lastAttemptTime = storedTime(store, "LastUpdateAttempt");
    instance->lastUpdateTime = storedTime(store, "LastUpdate");
    UpdaterStateStoreClose(store);
}

void UpdaterMarkUpdated(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings) {
    if (instance == nullptr)
        return;
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return;
    // The file holds 32-bit seconds; the instance keeps the same cut value, so that what it
    // answers and what a later load reads agree.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    UpdaterStateStoreSetNumber(store, "LastUpdateAttempt", now);
    UpdaterStateStoreSetNumber(store, "LastUpdate", now);
    instance->lastAttemptTime = now;
    instance->lastUpdateTime = now;
    UpdaterStateStoreClose(store);
}

std::int64_t UpdaterGetLastUpdateTime(const UPDATER_INSTANCE* instance) {
    return instance == nullptr ? kUpdateTimeNotStored : instance->lastUpdateTime;
}

std::int64_t UpdaterGetLastAttemptTime(const UPDATER_INSTANCE* instance) {
    return instance == nullptr ? kUpdateTimeNotStored : instance->lastAttemptTime;
}

std::uint32_t UpdaterGetUpdateHash(UPDATER_INSTANCE* instance, char* buffer, std::uint32_t* size) {
    if (instance == nullptr || size == nullptr)
        return updater_result::kInvalidArgument;
    char hash[41] = {};
    {
        LockGuard cacheLock(IniCacheMutex);
        const CIniFile* file = IniFileCacheGet(instance->previousVersionFilePath);
        if (file == nullptr || !file->IsLoaded() ||
            !file->GetString("UP_HASH", "hash", hash, sizeof(hash))) {
            hash[0] = '\0';
        }
    }
    const auto length = static_cast<std::uint32_t>(std::strlen(hash));
    if (length == 0) {
        *size = 0;
        return updater_result::kPreviousVersionFileHasNoHash;
    }
    if (buffer == nullptr) {
        *size = length + 1;
        return updater_result::kInvalidArgument;
    }
    if (*size <= length)
        return updater_result::kBufferTooSmall;
    std::memcpy(buffer, hash, length + 1);
    *size = length;
    return updater_result::kSuccess;
}

std::uint32_t UpdaterForgetDefaultServers(UPDATER_INSTANCE* instance,
                                          const UPDATER_SETTINGS* settings) {
    if (instance == nullptr)
        return updater_result::kNoInstance;
    ForgetDefaultServers(settings);
    return updater_result::kSuccess;
}

std::uint32_t UpdaterSwitchUpdateGroup(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                                       const char* group, bool switchTo) {
    if (instance == nullptr || instance->steps == nullptr)
        return updater_result::kNoInstance;
    if (settings == nullptr)
        return updater_result::kNoSettings;
    if (!HasStateCallback(settings))
        return updater_result::kNoStateCallback;
    // The server choice draws from the C library's generator.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (instance->state.load() != static_cast<std::int32_t>(UpdaterEngineState::Idle))
        return updater_result::kBusy;
    LockGuard lock(instance->lock);
    if (instance->disabled.load())
        return updater_result::kCancelled;
    instance->cancelled.store(false);
    instance->settings = settings;
    IniFileCacheClear();
    instance->steps->ClearTransferContext(*instance, false);
    const std::uint32_t result = switchLocked(*instance, group, switchTo);
    instance->steps->DisconnectAll(*instance);
    return result;
}

std::uint32_t UpdaterSwitchChannel(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                                   std::uint32_t channel) {
    switch (channel) {
        case kUpdaterChannelProduction:
            return UpdaterSwitchUpdateGroup(instance, settings, nullptr, false);
        case kUpdaterChannelPreRelease:
            return UpdaterSwitchUpdateGroup(instance, settings, "Prerelease", true);
        case kUpdaterChannelDeferred:
            return UpdaterSwitchUpdateGroup(instance, settings, "Deferred", true);
        default:
            return updater_result::kInvalidArgument;
    }
}
