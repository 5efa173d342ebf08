#pragma once
// The requests the endpoint product makes of the agent over the local IPC, one record per
// request kind. A request's position in `ipc_requests::Request` is its kind: the index into
// the IPC server's processor table, never sent over the wire. Positions that carry no
// request in this system hold placeholders, so that the kinds keep their numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ipc_requests {

struct SetAgentUuid {
    std::string uuid;
};
struct SetPolicy {
    std::string policy;
};
struct GetXmlStatus {};
struct GetJsonStatus {};
struct ExportConfiguration {};
struct AgentSetSelfDefense {
    std::string text;
};
// A view on the batch bytes of the incoming message, valid only during the dispatch.
struct EventReport {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};
struct KillHVRozerededProxy {};
struct EndpointClosedConnection {};
struct KillProcess {
    std::optional<std::string> note;
    std::int32_t pid = 0;
    std::optional<std::array<std::uint8_t, 20>> sha1;
    std::optional<std::array<std::uint8_t, 32>> sha256;
};
struct EcsDataExport {
    std::uint64_t offset = 0;
};
struct RemediationDataExport {
    std::uint64_t offset = 0;
};
struct EcsTelemetryExport {
    std::uint64_t offset = 0;
};
// A kind that no request uses.
template <std::size_t Kind>
struct Unused {};

using Request = std::variant<SetAgentUuid, SetPolicy, GetXmlStatus, GetJsonStatus, Unused<4>,
                             ExportConfiguration, Unused<6>, Unused<7>, Unused<8>, Unused<9>,
                             AgentSetSelfDefense, Unused<11>, EventReport, KillHVRozerededProxy,
                             EndpointClosedConnection, KillProcess, EcsDataExport,
                             RemediationDataExport, EcsTelemetryExport>;

inline constexpr std::size_t kRequestKinds = std::variant_size_v<Request>;
static_assert(kRequestKinds == 19);

// Found among the alternatives' types rather than read off a constructed variant: the
// records hold strings and vectors, which libc++ before 17 cannot make in a constant
// expression.
template <typename Record, typename... Records>
constexpr std::size_t kindAmong(const std::variant<Records...>*) {
    constexpr bool matches[] = {std::is_same_v<Record, Records>...};
    static_assert((std::size_t{0} + ... + std::size_t{std::is_same_v<Record, Records>}) == 1,
                  "a request kind is one record type of Request");
    std::size_t kind = 0;
    while (!matches[kind]) {
        ++kind;
    }
    return kind;
}

template <typename Record>
inline constexpr std::size_t kindOf = kindAmong<Record>(static_cast<const Request*>(nullptr));

static_assert(kindOf<EventReport> == 12 && kindOf<ExportConfiguration> == 5 &&
              kindOf<EcsTelemetryExport> == 18);

// The record's name, as requests appear in log messages ("SetPolicy").
std::string_view requestName(const Request& request);

}  // namespace ipc_requests
