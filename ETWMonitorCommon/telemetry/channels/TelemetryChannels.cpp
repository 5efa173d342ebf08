#include "ETWMonitorCommon/telemetry/channels/TelemetryChannels.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "ETWMonitorCommon/transport/HttpReply.h"
#include "endpoint/IMachineStateManager.h"
#include "server/IDataAccess.h"

namespace telemetry {

namespace {

constexpr std::uint16_t kTelemetryServicePort = 443;
constexpr std::int64_t kTelemetryServiceTimeout = 10'000'000;  // microseconds
constexpr std::uint32_t kDefaultClientsThreshold = 50;

IReporting* sinkOrDummy(IReporting* reporting) {
    return reporting != nullptr ? reporting : dummyReporting();
}

// Copies `body` into the connection's next request; false when the stream refused it.
bool writeRequestBody(EMServerConnection& connection, const std::string& body) {
    const std::unique_ptr<std::ostream> stream = connection.getRequestStream();
    stream->write(body.data(), static_cast<std::streamsize>(body.size()));
    stream->flush();
    return static_cast<bool>(*stream);
}

ServerEndpointConfig telemetryServiceEndpoint(const ConfigurationManager& configuration) {
    ServerEndpointConfig endpoint;
    endpoint.host = configuration.findProperty(L"Common.TelemetryServiceHost")
                        .value_or(TelemetryChannelVantor::kDefaultServiceHost);
    endpoint.port = kTelemetryServicePort;
    endpoint.caStorePath.clear();  // the system roots only
    endpoint.connectionTimeout = kTelemetryServiceTimeout;
    return endpoint;
}

std::string utcTimestampNow() {
    std::tm tm{};
    if (!utils::toTm(utils::systemNow(), tm, false)) {
        return {};
    }
    return fmt::format("{:%Y-%m-%d_%H:%M:%S}", tm);
}

}  // namespace

TelemetryChannelFile::TelemetryChannelFile(std::string path, bool append, IReporting* reporting)
    : path_(std::move(path)), append_(append), reporting_(sinkOrDummy(reporting)) {}

bool TelemetryChannelFile::send(const std::string& document) {
    const bool truncate = firstWrite_ && !append_;
    std::ofstream file(path_, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
    bool written = file.is_open();
    if (written) {
        // Once opened, the file holds this object's earlier documents (or was emptied), so
        // the next document needs the separator whatever becomes of this one.
        const bool separate = !firstWrite_;
        firstWrite_ = false;
        if (separate) {
            file.write(",\n", 2);
        }
        file.write(document.data(), static_cast<std::streamsize>(document.size()));
        file.flush();
        file.close();
        written = !file.fail();
    }
    if (!written) {
        const int error = errno;
        if (!failureLogged_) {
            failureLogged_ = true;
            logFormatted(reporting_, ReportingLevelError,
                         "TelemetryChannelFile: cannot write the telemetry dump file {}: {}", path_,
                         std::strerror(error));
        }
        return false;
    }
    failureLogged_ = false;
    return true;
}

TelemetryChannelChainer::TelemetryChannelChainer(std::unique_ptr<ITelemetryChannel> first,
                                                 std::unique_ptr<ITelemetryChannel> second)
    : first_(std::move(first)), second_(std::move(second)) {}

bool TelemetryChannelChainer::send(const std::string& document) {
    const bool firstSent = first_->shouldSend() && first_->send(document);
    const bool secondSent = second_->shouldSend() && second_->send(document);
    return firstSent && secondSent;
}

void TelemetryChannelChainer::markTestingEnvironment() {
    first_->markTestingEnvironment();
    second_->markTestingEnvironment();
}

TelemetryChannelForwarder::TelemetryChannelForwarder(IReporting* reporting,
                                                     const ConfigurationManager* configuration,
                                                     IMachineStateManager* machineState)
    : reporting_(reporting), configuration_(configuration), machineState_(machineState) {}

bool TelemetryChannelForwarder::send(const std::string& document) {
    EMServerConnection connection(reporting_, readAgentServerEndpointConfig(*configuration_, false),
                                  configuration_, kReplicationProxyService);
    if (!connection.initialize() || !writeRequestBody(connection, document)) {
        return false;
    }
    const MachineInfo machine = machineState_->getMachineInfo();
    return connection.send("PUT", EncodedPath{"/TELEMETRY/" + machineIdentityPathSegment(machine)});
}

std::string composeVantorBody(const std::string& uuid, const std::string& timestamp,
                              const std::string& document) {
    std::string body = "{\"uuid\": \"" + uuid + "\"";
    if (!timestamp.empty()) {
        body += ",\"timestamp\": \"" + timestamp + "\"";
    }
    body += ", \"data\":";
    body += document;
    body += "}";
    return body;
}

TelemetryChannelVantor::TelemetryChannelVantor(IReporting* reporting,
                                               const ConfigurationManager* configuration,
                                               da::IDataAccessFactory* dataAccess,
                                               std::optional<ServerEndpointConfig> endpoint)
    : reporting_(sinkOrDummy(reporting)),
      configuration_(configuration),
      dataAccess_(dataAccess),
      endpoint_(endpoint ? std::move(*endpoint) : telemetryServiceEndpoint(*configuration)) {
    if (const auto index = configuration_->getOptionalString(L"Common.TelemetryTargetIndex")) {
        targetIndex_ = utils::wideToUtf8(*index);
        indexFromConfiguration_ = true;
        logFormatted(reporting_, ReportingLevelInfo,
                     "Target telemetry index overwritten. Telemetry will be sent to {}.",
                     targetIndex_);
    } else if (!configuration_->hasUncommonParameters()) {
        targetIndex_ = kCleanIndex;
    } else {
        targetIndex_ = kTestingIndex;
        logFormatted(reporting_, ReportingLevelInfo,
                     "Detected configuration parameters uncommon for end-user while setting up "
                     "telemetry. Telemetry will be sent to index {}.",
                     targetIndex_);
    }
}

bool TelemetryChannelVantor::send(ITelemetryClient& client,
                                  const std::function<bool()>& keepGoing) {
    bool allSent = true;
    for (const std::string& document : client.collect(true)) {
        if (!keepGoing()) {
            return false;
        }
        allSent = send(document) && allSent;
    }
    if (!allSent) {
        logFormatted(reporting_, ReportingLevelDebug, "Failed sending one of telemetry data");
    }
    return true;
}

bool TelemetryChannelVantor::send(const std::string& document) {
    EMServerConnection connection(reporting_, endpoint_, configuration_, kServicesProxyService);
    connection.setCaStoreRequired(false);
    if (!connection.initialize()) {
        return false;
    }
    const std::string body = composeVantorBody(boost::uuids::to_string(utils::generateUuid()),
                                               utcTimestampNow(), document);
    if (!writeRequestBody(connection, body)) {
        return false;
    }
    if (!connection.send("PUT", EncodedPath{"/com.norv.apps.business." +
                                            utils::escapeUrlPathSegment(targetIndex_)})) {
        return false;
    }
    HttpReply reply;
    return connection.exchangeHttpMessage(reply, true);
}

bool TelemetryChannelVantor::shouldSend() {
    if (enoughClients_) {
        return true;
    }
    try {
        const std::shared_ptr<da::IDataAccess> access =
            dataAccess_ != nullptr ? dataAccess_->create() : nullptr;
        std::uint32_t count = 0;
        if (access != nullptr && access->getClientsCount(&count)) {
            if (!threshold_) {
                threshold_ = configuration_->getUnsigned(L"Common.TelemetrySendingClientsThreshold",
                                                         kDefaultClientsThreshold);
            }
            enoughClients_ = count >= *threshold_;
        }
    } catch (const dbc::SQLException&) {
        // Not counted this time; the round is skipped and the client keeps its metrics.
    }
    return enoughClients_;
}

void TelemetryChannelVantor::markTestingEnvironment() {
    if (indexFromConfiguration_ || targetIndex_ == kTestingIndex) {
        return;
    }
    targetIndex_ = kTestingIndex;
    logFormatted(reporting_, ReportingLevelInfo,
                 "Detected testing environment on the server or one of connected agents. From now "
                 "telemetry will be sent to index {} regardless of configuration.",
                 targetIndex_);
}

}  // namespace telemetry
