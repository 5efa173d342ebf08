#pragma once
// Where the condition builder meets the engine while it compiles one rule: the providers by
// component name, and the engine's condition list, in which equal nodes are stored once.

#include <cstdint>
#include <memory>
#include <string_view>

namespace rules {

class ICondition;
class IPropertiesProvider;

class IExpressionParserSite {
public:
    virtual ~IExpressionParserSite() = default;

    // The provider registered under `name`, compared with only the ASCII letters folded;
    // null when there is none.
    virtual IPropertiesProvider* findProvider(std::wstring_view name) = 0;
    // The id of a registered node equal to `condition` (same content hash, `equals` true), which
    // then stays with the caller; otherwise `condition` is taken over, appended to the
    // condition list, and its new index returned.
    virtual std::uint32_t addCondition(std::unique_ptr<ICondition>& condition) = 0;
};

}  // namespace rules
