#include "server/access/AuditMessages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <locale>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

namespace zoa {
namespace {

struct AuditOperationRow {
    std::int64_t objectCode;
    std::int64_t messageCode;
    std::array<std::string_view, 3> parameters;  // the unused ones empty
};

constexpr AuditOperationRow kAuditOperations[] = {
    {-1, -1, {}},
#define X(operation, objectCode, messageCode, ...) {objectCode, messageCode, {__VA_ARGS__}},
#include "server/access/AuditOperations.def"
#undef X
};
static_assert(std::size(kAuditOperations) == 64);

// Row k is operation k.
constexpr bool auditOperationsInOrder() {
    constexpr std::uint32_t numbers[] = {
#define X(operation, ...) operation,
#include "server/access/AuditOperations.def"
#undef X
    };
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        if (numbers[i] != i + 1) {
            return false;
        }
    }
    return true;
}
static_assert(auditOperationsInOrder());

// Stands in for a message whose parameters are incomplete.
constexpr std::int64_t kGenericMessageCode = 0x2611002f;
constexpr std::int64_t kResourceMessageCode = 0x2611003e;
constexpr std::uint32_t kRemediationsOperation = 23;
constexpr std::uint32_t kServerSettingsOperation = 34;

constexpr std::string_view kComponentTypeNames[] = {
    "Unknown",
    "Agent",
    "Proxy",
    "Server",
    "Console",
    "Pellimar",
    "Corvane",
    "Norv Tarvik Server",
    "Norv Tarvik Console",
};
constexpr std::string_view kLegacyServerName = "Halvik Server";
constexpr std::string_view kLegacyConsoleName = "Halvik Console";

constexpr std::int64_t kIndexedCodes[] = {
    0x0710000000000765, 0x0710000000000766, 0x0710000000000767,
    0x0710000000000768, 0x071000000000077c,
};
constexpr std::int64_t kVariantOneCodes[] = {
    0x071000000000082e, 0x0710000000000820, 0x0710000000000883, 0x0710000000000884,
    0x0710000000000823, 0x0710000000000882, 0x0710000000000821,
};
constexpr std::int64_t kOtherVariantCodes[] = {
    0x0710000000000a51, 0x0710000000000a4b, 0x0710000000000a4e, 0x0710000000000a4f,
    0x0710000000000a50, 0x0710000000000a4d, 0x0710000000000a4c,
};

// A value as the console's message formatter reads it: "$" and "\" are its own characters.
void appendEscaped(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\' || c == '$') {
            out += '\\';
        }
        out += c;
    }
}

const std::string* findParameter(const AuditOperation& operation, std::string_view name) {
    for (const auto& [parameterName, value] : operation.parameters) {
        if (parameterName == name) {
            return &value;
        }
    }
    return nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return boost::algorithm::iequals(a, b, std::locale());
}

}  // namespace

AuditMessage makeAuditMessage(const AuditOperation& operation) {
    if (operation.operation >= std::size(kAuditOperations)) {
        throw std::out_of_range(fmt::format("Audit operation {} is outside of the operation table",
                                            operation.operation));
    }
    const AuditOperationRow& row = kAuditOperations[operation.operation];
    if (row.objectCode == -1) {
        return {};
    }
    std::int64_t messageCode = row.messageCode;
    std::string parameters;
    for (const std::string_view name : row.parameters) {
        if (name.empty()) {
            break;
        }
        const std::string* value = findParameter(operation, name);
        if (value == nullptr || value->empty()) {
            parameters.clear();
            if (operation.scope == 1 && (operation.operation == kRemediationsOperation ||
                                         operation.operation == kServerSettingsOperation)) {
                messageCode = kResourceMessageCode;
                parameters =
                    fmt::format(";$$Resource$$=$$\"{}\"$$",
                                operation.operation == kRemediationsOperation ? "Remediations"
                                                                              : "Server Settings");
            } else {
                messageCode = kGenericMessageCode;
            }
            break;
        }
        parameters += fmt::format(";$${}$$=$$\"", name);
        appendEscaped(parameters, *value);
        parameters += "\"$$";
    }
    return {row.objectCode, fmt::format("ukt({}{})", messageCode, parameters)};
}

std::string_view componentTypeName(ComponentType type) {
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || static_cast<std::size_t>(value) >= std::size(kComponentTypeNames)) {
        throw std::out_of_range(fmt::format("Component type {} has no name", value));
    }
    return kComponentTypeNames[value];
}

ComponentType parseComponentType(std::string_view text) {
    for (std::size_t value = 0; value < std::size(kComponentTypeNames); ++value) {
        if (equalsIgnoringCase(text, kComponentTypeNames[value])) {
            return static_cast<ComponentType>(value);
        }
    }
    if (equalsIgnoringCase(text, kLegacyServerName)) {
        return ComponentType::NorvTarvikServer;
    }
    if (equalsIgnoringCase(text, kLegacyConsoleName)) {
        return ComponentType::NorvTarvikConsole;
    }
    return ComponentType::Unknown;
}

std::optional<std::string> legacyComponentTypeName(ComponentType type) {
    switch (type) {
        case ComponentType::NorvTarvikServer:
            return std::string(kLegacyServerName);
        case ComponentType::NorvTarvikConsole:
            return std::string(kLegacyConsoleName);
        default:
            return std::nullopt;
    }
}

std::string timelineLink(std::string_view prefix, std::uint32_t id) {
    return fmt::format("{}/{}/timeline", prefix, id);
}

std::string computersLink(std::string_view prefix, std::uint32_t id) {
    return fmt::format("{}/{}/computers", prefix, id);
}

std::pair<std::int64_t, std::int32_t> stateCode(std::pair<std::int32_t, std::int32_t> state) {
    switch (state.second) {
        case 0:
            return {0x071000000000045f, 1};
        case 1:
            return {0x0710000000000461, 4};
        default:
            return {state.first == 1 ? 0x0710000000000461 : 0x0710000000000460, 4};
    }
}

bool isLevelOneOrFour(std::int32_t level) {
    return level == 1 || level == 4;
}

std::int32_t indexOfCode(std::int64_t code) {
    const auto* found = std::find(std::begin(kIndexedCodes), std::end(kIndexedCodes), code);
    return found == std::end(kIndexedCodes)
               ? 0
               : static_cast<std::int32_t>(found - std::begin(kIndexedCodes));
}

std::int32_t indexOfVariantCode(std::int64_t code, std::int32_t variant) {
    if (code == 0) {
        return 0;
    }
    const auto& codes = variant == 1 ? kVariantOneCodes : kOtherVariantCodes;
    const auto* found = std::find(std::begin(codes), std::end(codes), code);
    return found == std::end(codes) ? 0 : static_cast<std::int32_t>(found - std::begin(codes) + 1);
}

}  // namespace zoa
