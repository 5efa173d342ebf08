#include "endpoint/policy/PolicyMerge.h"

#include <cstring>

#include "modules/ConfengExports.h"

namespace ce_policy {

std::optional<std::string> mergePolicies(ConfengExports& exports,
                                         std::span<const std::string_view> policies) {
    if (policies.empty()) {
        return std::nullopt;
    }
    if (policies.size() == 1) {
        return std::string(policies.front());
    }
    const ConfengRpcHelper::Transaction transaction = exports.openTransaction();
    // Sent also without a transaction: the engine merges outside one too.
    const std::string merged = exports.CeRpcMergePolicies(policies, transaction.id());
    if (merged.empty()) {
        return std::nullopt;
    }
    return std::string(merged.c_str());
}

}  // namespace ce_policy
