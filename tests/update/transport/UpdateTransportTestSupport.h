#pragma once
// A settings block for the update transports' tests: a state callback that names the
// updater for the user agent and counts progress records.

#include <cstdint>
#include <cstring>
#include <string>

#include "update/engine/UpdaterSettings.h"

namespace update_transport_test {

struct CallbackLog {
    int phases = 0;
    int progress = 0;
    std::uint64_t progressBytes = 0;
};

inline std::int64_t recordTransportCallback(std::uint32_t code, void* payload,
                                            std::uintptr_t context) {
    auto* log = reinterpret_cast<CallbackLog*>(context);
    if (code == updater_callback::kUserAgentName) {
        std::strcpy(static_cast<UpdaterUserAgentPayload*>(payload)->name, "NorvUpdater/2.1");
    } else if (code == updater_callback::kPhaseBegins) {
        ++log->phases;
    } else if (code == updater_callback::kItemProgress) {
        ++log->progress;
        log->progressBytes += static_cast<UpdaterProgressPayload*>(payload)->done;
    }
    return 0;
}

inline UPDATER_SETTINGS transportSettings(CallbackLog* log) {
    UPDATER_SETTINGS settings{};
    settings.stateCallback = &recordTransportCallback;
    settings.callbackContext = reinterpret_cast<std::uintptr_t>(log);
    return settings;
}

}  // namespace update_transport_test
