#pragma once
// The servers that must stay reachable while the endpoint product isolates the machine from
// the network. The connection to the product's connector daemon takes the pending list
// before it forwards a request (products of major version 12 and later) and sends it when it
// is not empty; a policy change, or the end of that connection, marks the list to be sent
// again.
//
// onPolicyChanged and takeEssentialServers arrive on different threads without a common
// lock: an implementation with a pending state keeps it atomic.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/IPolicyChangeListener.h"

struct EssentialServer {
    std::wstring address;  // a host name or network address
    std::uint16_t port = 0;
};

class IEssentialServersWatchdog : public IPolicyChangeListener {
public:
    // The servers to send now; taking them consumes the pending state. Empty: nothing to send.
    virtual std::vector<EssentialServer> takeEssentialServers() = 0;
};

// What the agent installs: it never has servers to send.
class DummyEssentialServersWatchdog final : public IEssentialServersWatchdog {
public:
    void onPolicyChanged() override {}
    std::vector<EssentialServer> takeEssentialServers() override { return {}; }
};

inline std::unique_ptr<IEssentialServersWatchdog> createDummyEssentialServersWatchdog() {
    return std::make_unique<DummyEssentialServersWatchdog>();
}
