#pragma once
// The configuration engine's entry points as the agent calls them once its module is
// loaded: a JSON-RPC call, the loading of a policy document into an open transaction, and
// the module's version. Codes below 3000 are success. The module decides whether it may be
// called from several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class IConfengModule {
public:
    virtual ~IConfengModule() = default;

    // One request text; the module writes its reply into `reply`.
    virtual std::uint32_t call(const char* request, std::string& reply) = 0;
    // Loads the policy document into the transaction.
    virtual std::uint32_t loadPolicy(std::uint64_t transactionId, std::string_view policy) = 0;
    // The module's version number; none when it cannot be read.
    virtual std::optional<std::uint32_t> versionNumber() = 0;
};
