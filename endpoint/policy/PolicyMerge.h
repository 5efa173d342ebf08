#pragma once
// The merge of the administrator's and the console's policies by the configuration engine,
// in one engine transaction that is closed again whatever the merge answered.

#include <optional>
#include <span>
#include <string>
#include <string_view>

class ConfengExports;

namespace ce_policy {

// Unset for no policy or a failed or empty merge; one policy is returned as it is without
// asking the engine. The engine sees the policies in the given order.
std::optional<std::string> mergePolicies(ConfengExports& exports,
                                         std::span<const std::string_view> policies);

}  // namespace ce_policy
