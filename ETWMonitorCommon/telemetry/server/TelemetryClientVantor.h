#pragma once
// The server's telemetry client. Besides its own metrics it keeps the metrics that agents
// sent (`merge`), apart for every agent (machine id and build), and `collect` turns every
// metric record into one message for the telemetry service: a header that describes the
// server installation ("machineId", "buildVersion", "platform", "isCloud" only when true,
// "dbms", "userAdvancementLevel"), for an agent's metric "agentMachineId" and
// "agentBuildVersion", then the record as "Msg". The header is fixed at construction.
//
// Locking as in TelemetryClientBase; `merge` holds the metrics mutex for its whole run, so a
// payload is merged wholly before or after a collection. `metricsCount`, `clear` and
// `removeMetric` act on the server's own metrics only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/Utility/UserAdvancementLevel.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientBase.h"
#include "server/ISqlStatementsHandler.h"

class ISerializer;

namespace telemetry {

struct AgentTelemetryKey {
    std::string machineId;
    std::int32_t buildVersion = 0;
    friend bool operator==(const AgentTelemetryKey&, const AgentTelemetryKey&) = default;
};

struct AgentTelemetryKeyHash {
    std::size_t operator()(const AgentTelemetryKey& key) const noexcept;
};

class TelemetryClientVantor final : public TelemetryClientBase {
public:
    // Computes the identification at once and reads "Server.Cloud" and
    // "Server.UserAdvancementLevel" (`configuration` may be null: defaults then).
    TelemetryClientVantor(IdentificationFactory factory, const ConfigurationManager* configuration,
                          IReporting* reporting, EDbmsType dbms);

    std::vector<std::string> collect(bool clearAfterwards) override;
    // Takes a payload in the agent's document form. False for text that is not a JSON object,
    // a header member of the wrong kind (nothing merged then), or any metric member that
    // cannot be read (skipped; the others stay merged).
    bool merge(const std::string& json) override;

    // The number of agents whose metrics are held.
    std::size_t agentCount();

private:
    using MetricMap = std::map<std::string, std::unique_ptr<MetricInterface>, std::less<>>;

    void writeHeader(ISerializer& serializer) const;
    void appendMessages(std::vector<std::string>& messages, const MetricMap& metrics,
                        const AgentTelemetryKey* agent) const;

    std::unordered_map<AgentTelemetryKey, MetricMap, AgentTelemetryKeyHash> agentMetrics_;
    std::string machineId_;
    std::uint32_t buildVersion_;
    bool isCloud_;
    EDbmsType dbms_;
    UserAdvancementLevel userAdvancementLevel_;
};

// "Server.UserAdvancementLevel" by name (any case) or number; ItAdmin when absent or unknown.
UserAdvancementLevel readUserAdvancementLevel(const ConfigurationManager* configuration);

}  // namespace telemetry
