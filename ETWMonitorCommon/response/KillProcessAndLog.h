#pragma once
// The one kill operation of the response actions: asks the endpoint client to kill and logs
// the outcome. Never throws; a failed kill is only logged. May be called from any thread.

#include <cstdint>

class IEndpointClient;
class IReporting;
class UniqueModuleIdentifier;

// Pid 0 kills every process running the module. True when the client reports the kill done.
bool killProcessAndLog(IReporting* reporting, IEndpointClient* endpointClient, std::uint32_t pid,
                       const UniqueModuleIdentifier& id);
