#pragma once
// The channels that deliver one document each: nothing (Dummy), a dump file (File), two
// channels at once (Chainer), the detection-and-response server (Forwarder) and the maker's
// telemetry service (Vantor, server build only). The network channels open a fresh HTTPS
// connection per document and verify the peer always; none retries.
//
// Borrowed pointers (sinks, configuration, machine state, data-access factory) must outlive
// the channel. A channel is used from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ETWMonitorCommon/telemetry/ITelemetryChannel.h"
#include "ETWMonitorCommon/transport/EMServerConnection.h"

class ConfigurationManager;
class IMachineStateManager;
class IReporting;

namespace da {
class IDataAccessFactory;
}

namespace telemetry {

class TelemetryChannelDummy final : public ITelemetryChannel {
public:
    bool send(ITelemetryClient&, const std::function<bool()>&) override { return true; }
    bool send(const std::string&) override { return true; }
};

// Writes the documents of this channel object separated by ",\n", with no brackets around
// them. Without `append` the first write of the object truncates the file (a restart starts
// the dump anew); later writes, and all of them with `append`, add to its end. A file that
// cannot be opened or written answers false; the failure is logged at Error once, and again
// only after a write has worked in between.
class TelemetryChannelFile final : public ITelemetryChannel {
public:
    TelemetryChannelFile(std::string path, bool append, IReporting* reporting = nullptr);
    bool send(const std::string& document) override;

private:
    std::string path_;
    bool append_;
    IReporting* reporting_;
    bool firstWrite_ = true;
    bool failureLogged_ = false;
};

// Offers every document to both channels, the second also when the first failed; true only
// when both took it.
class TelemetryChannelChainer final : public ITelemetryChannel {
public:
    TelemetryChannelChainer(std::unique_ptr<ITelemetryChannel> first,
                            std::unique_ptr<ITelemetryChannel> second);
    bool send(const std::string& document) override;
    void markTestingEnvironment() override;

private:
    std::unique_ptr<ITelemetryChannel> first_;
    std::unique_ptr<ITelemetryChannel> second_;
};

// PUTs each document to the agent's server (data port, replication proxy settings) at
// "/TELEMETRY/<computer name>:<machine uuid>", the identity escaped segment by segment. The
// reply is not read: delivery is what the transport reports.
class TelemetryChannelForwarder final : public ITelemetryChannel {
public:
    TelemetryChannelForwarder(IReporting* reporting, const ConfigurationManager* configuration,
                              IMachineStateManager* machineState);
    bool send(const std::string& document) override;

private:
    IReporting* reporting_;
    const ConfigurationManager* configuration_;
    IMachineStateManager* machineState_;
};

// The server's channel to the maker's telemetry service. Documents go, each wrapped as
// {"uuid", "timestamp", "data"}, to "/com.norv.apps.business.<index>" once the server has
// `Common.TelemetrySendingClientsThreshold` clients (50); the count is asked until it was
// reached once. The index is `Common.TelemetryTargetIndex` when set (and then fixed), else
// "clean.nhv.server" for a customer's configuration and "nhv.server" for one with developer
// or test settings, or once a testing environment was seen.
class TelemetryChannelVantor final : public ITelemetryChannel {
public:
    static constexpr const char* kCleanIndex = "clean.nhv.server";
    static constexpr const char* kTestingIndex = "nhv.server";
    static constexpr const char* kDefaultServiceHost = "telemetry.norv.example";

    // The service is `Common.TelemetryServiceHost` on port 443, verified against the system
    // roots; tests name an endpoint of their own.
    TelemetryChannelVantor(IReporting* reporting, const ConfigurationManager* configuration,
                           da::IDataAccessFactory* dataAccess,
                           std::optional<ServerEndpointConfig> endpoint = std::nullopt);

    // Sends every document of the collection while `keepGoing` answers true (false as soon
    // as it does not); failed documents are logged, not answered.
    bool send(ITelemetryClient& client, const std::function<bool()>& keepGoing) override;
    bool send(const std::string& document) override;
    bool shouldSend() override;
    void markTestingEnvironment() override;

    const std::string& targetIndex() const { return targetIndex_; }

private:
    IReporting* reporting_;
    const ConfigurationManager* configuration_;
    da::IDataAccessFactory* dataAccess_;
    ServerEndpointConfig endpoint_;
    std::optional<std::uint32_t> threshold_;
    bool enoughClients_ = false;
    std::string targetIndex_;
    bool indexFromConfiguration_ = false;
};

// The request body of one document for the telemetry service: `uuid` and `timestamp`
// ("%Y-%m-%d_%H:%M:%S", UTC; left out when empty) as strings, then the document as "data".
std::string composeVantorBody(const std::string& uuid, const std::string& timestamp,
                              const std::string& document);

}  // namespace telemetry
