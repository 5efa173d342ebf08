#include "ETWMonitorCommon/Utility/ProxySettingsKeys.h"

#include <array>

namespace utils {
namespace {

constexpr std::array<ProxySettingsKeys, 3> kKeys{{
    {5, L"Proxy", L"Enabled", L"Address", L"Port", L"UseDirectConnectionIfServerNotAvailable"},
    {6, L"Proxy", L"GlobalEnabled", L"GlobalAddress", L"GlobalPort",
     L"GlobalUseDirectConnectionIfServerNotAvailable"},
    {7, L"Proxy", L"ReplicationEnabled", L"ReplicationAddress", L"ReplicationPort",
     L"ReplicationUseDirectConnectionIfServerNotAvailable"},
}};

}  // namespace

ProxySettingsKeys proxySettingsKeys(int kind) {
    for (const auto& keys : kKeys) {
        if (keys.kind == kind) {
            return keys;
        }
    }
    return {0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace utils
