#include "update/engine/UpdaterSettings.h"

#include <cstring>
#include <string>

#include "legacy/TextConversion.h"

bool HasStateCallback(const UPDATER_SETTINGS* settings) {
    return settings != nullptr && settings->stateCallback != nullptr;
}

std::int64_t RaiseStateCallback(const UPDATER_SETTINGS* settings, std::uint32_t code,
                                void* payload) {
    if (!HasStateCallback(settings)) {
        return 0;
    }
    return settings->stateCallback(code, payload, settings->callbackContext);
}

void ReportTransferStarted(const UPDATER_SETTINGS* settings, std::uint32_t kind) {
    UpdaterPhasePayload phase{kUpdaterPhaseTransfer, 0, kind};
    RaiseStateCallback(settings, updater_callback::kPhaseBegins, &phase);
}

void ReportFileProgress(const UPDATER_SETTINGS* settings, const char* fileName, std::uint64_t done,
                        std::uint32_t kind) {
    if (!HasStateCallback(settings)) {
        return;
    }
    UpdaterProgressPayload progress{};
    progress.phase = kUpdaterPhaseTransfer;
    progress.done = done;
    if (fileName != nullptr) {
        std::strncpy(progress.fileName, fileName, sizeof progress.fileName - 1);
    }
    progress.kind = kind;
    RaiseStateCallback(settings, updater_callback::kItemProgress, &progress);
}

LoadedModule EngineOpenModuleContainer(const UPDATER_SETTINGS* settings, const char* folder) {
    LoadedModule result;
    if (!HasStateCallback(settings) || folder == nullptr) {
        return result;
    }
    constexpr std::size_t kPathUnits = 1024;
    std::u16string converted = Utf8ToUtf16String(folder);
    if (converted.empty() || converted.back() != u'/') {
        converted.push_back(u'/');
    }
    if (converted.size() >= kPathUnits) {
        return result;
    }
    char16_t path[kPathUnits] = {};
    std::memcpy(path, converted.data(), converted.size() * sizeof(char16_t));
    UpdaterOpenContainerPayload payload{path, &result};
    if (RaiseStateCallback(settings, updater_callback::kOpenModuleContainer, &payload) != 0) {
        return LoadedModule{};
    }
    return result;
}

void EngineCloseModuleContainer(const UPDATER_SETTINGS* settings, LoadedModule* container) {
    if (container != nullptr) {
        RaiseStateCallback(settings, updater_callback::kCloseModuleContainer, container);
    }
}

LoadedModule AcquireLoaderModule(const UPDATER_SETTINGS* settings) {
    LoadedModule result;
    if (RaiseStateCallback(settings, updater_callback::kAcquireLoader, &result) != 0) {
        return LoadedModule{};
    }
    return result;
}

void ReleaseLoaderModule(const UPDATER_SETTINGS* settings, LoadedModule* loader) {
    if (loader != nullptr) {
        RaiseStateCallback(settings, updater_callback::kReleaseLoader, loader);
    }
}
