#include "ETWMonitorCommon/transport/UploadTargets.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/ProcessUtils.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/transport/EMServerConnection.h"
#include "ETWMonitorCommon/transport/HttpReply.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "endpoint/IMachineStateManager.h"

namespace {

using Micros = std::chrono::microseconds;

utils::Backoff makeUploadBackoff(const OfflineConfig& config, std::optional<std::uint32_t> seed) {
    const utils::Duration initial(static_cast<std::int64_t>(config.failureUploadTimeout));
    const utils::Duration maximum(config.maxUploadTimeout * 1'000'000);
    return seed ? utils::Backoff(initial, maximum, 0.5F, 1.5F, *seed)
                : utils::Backoff(initial, maximum, 0.5F, 1.5F);
}

std::int64_t microsBetween(utils::steady_time::TimePoint from, utils::steady_time::TimePoint to) {
    return std::chrono::duration_cast<Micros>(to - from).count();
}

std::string uploadIdentityPath(const std::wstring& basePath, const MachineInfo& machine) {
    std::string path = utils::escapeUrl(basePath);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += machineIdentityPathSegment(machine);
    return path;
}

bool isAllZero(const PBEParser::Uuid& uuid) {
    return std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

bool sendWithMachineIdentity(EMServerConnection& connection, const char* method,
                             const std::wstring& basePath, const MachineInfo& machine) {
    return connection.send(method, EncodedPath{uploadIdentityPath(basePath, machine)});
}

bool sendWithMachineIdentityAndBatch(EMServerConnection& connection, const char* method,
                                     const std::wstring& basePath, const MachineInfo& machine,
                                     const std::wstring& batchId) {
    std::string path = uploadIdentityPath(basePath, machine);
    if (path.back() != '/') {
        path += '/';
    }
    path += utils::escapeUrlPathSegment(batchId);
    return connection.send(method, EncodedPath{path});
}

UploadBase::UploadBase(IReporting* reporting, const OfflineConfig* config,
                       const ConfigurationManager* configuration,
                       IMachineStateManager* machineState, UploadTiming timing)
    : reporting_(reporting),
      config_(config),
      configuration_(configuration),
      machineState_(machineState),
      clock_(&utils::steady_time::providerOrDefault(timing.clock)),
      backoff_(makeUploadBackoff(*config, timing.backoffSeed)),
      dueTime_(clock_->now() + Micros(config->uploadTimeout)),
      lastAttempt_(clock_->now()) {}

void UploadBase::restartTimer(bool dueNow) {
    failures_ = 0;
    backoff_.reset();
    dueTime_ = clock_->now() + (dueNow ? Micros(0) : Micros(config_->uploadTimeout));
}

void UploadBase::scheduleNext(utils::steady_time::TimePoint now, bool success) {
    if (success) {
        backoff_.reset();
        dueTime_ = now + Micros(config_->uploadTimeout);
    } else {
        dueTime_ = now + backoff_.next();
    }
}

bool UploadBase::sendEventsBatch(std::istream& batch, const ServerEndpointConfig& endpoint,
                                 const MachineInfo& machine, const std::optional<std::string>& name,
                                 bool logging, boost::system::error_code& error) {
    const auto started = clock_->now();
    if (logging) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Sending events ({} try #{}) to the server {}...", name.value_or("unknown"),
                     failures_, endpoint.host);
        logFormatted(reporting_, ReportingLevelDebug, "Time since last try {}",
                     utils::formatDuration(Micros(microsBetween(lastAttempt_, started)), false));
    }
    lastAttempt_ = started;

    const auto fail = [&](EMServerConnection* connection, const char* message) {
        if (message != nullptr) {
            logFormatted(reporting_, ReportingLevelDebug, "{}", message);
        }
        ++failures_;
        error = connection != nullptr ? connection->lastError() : boost::system::error_code();
        return false;
    };

    EMServerConnection connection(reporting_, endpoint, configuration_, 0);
    if (!connection.initialize()) {
        return fail(&connection, "Failed to initiate the connection to server");
    }
    {
        const std::unique_ptr<std::ostream> body = connection.getRequestStream();
        if (!utils::copyStream(*body, batch)) {
            return fail(&connection, "Failure during body stream copy");
        }
    }
    batch.clear();
    batch.seekg(0);
    PBEParser parser(reporting_, nullptr, 0);
    const PBEParser::Uuid bundle = parser.bundleUuid(batch);
    boost::uuids::uuid bundleValue{};
    std::copy(bundle.begin(), bundle.end(), bundleValue.begin());
    const std::string bundleText = boost::uuids::to_string(bundleValue);
    logFormatted(reporting_, ReportingLevelDebug, "Sending events {}", bundleText);

    const auto sendStarted = clock_->now();
    const bool withBundle = !isAllZero(bundle);
    const std::wstring basePath =
        config_->synchronous
            ? (withBundle ? L"/EVENTS_WITH_UUID/SYNCHRONOUSLY/" : L"/EVENTS/SYNCHRONOUSLY/")
            : (withBundle ? L"/EVENTS_WITH_UUID/" : L"/EVENTS/V2/");
    const bool sent = withBundle ? sendWithMachineIdentityAndBatch(
                                       connection, "PUT", basePath, machine,
                                       std::wstring(bundleText.begin(), bundleText.end()))
                                 : sendWithMachineIdentity(connection, "PUT", basePath, machine);
    if (!sent) {
        return fail(&connection, "Failed to send events to the server");
    }
    HttpReply reply;
    if (!connection.exchangeHttpMessage(reply, true)) {
        return fail(&connection, "Failed to get the reply from server");
    }
    const int status = reply.status();
    if (logging) {
        const std::int64_t elapsed = microsBetween(sendStarted, clock_->now());
        logFormatted(reporting_, ReportingLevelInfo,
                     "{} to {}:{}. Server responded with {} status code in {}s{:03}ms.",
                     status == 200 ? "Events sent successfully" : "Events cannot be sent",
                     connection.host(), connection.port(), status, elapsed / 1'000'000,
                     elapsed / 1000 % 1000);
    }
    if (status == 200) {
        failures_ = 0;
        return true;
    }
    return fail(nullptr, nullptr);
}

bool UploadToMain::upload(std::istream& batch, const std::optional<std::string>& name,
                          const MachineInfo& machine) {
    if (machineState_ == nullptr) {
        return false;
    }
    const ServerEndpointConfig endpoint = readAgentServerEndpointConfig(*configuration_, false);
    boost::system::error_code error;
    const bool ok = sendEventsBatch(batch, endpoint, machine, name, true, error);

    const bool certificateFailed = error.category() == boost::asio::error::get_ssl_category() ||
                                   error == makeServerConnectionErrorCode(kInvalidCertificatePath);
    machineState_->setComponentStatus(SSL_CERTIFICATE_STATUS, !certificateFailed);

    if (ok) {
        serverOff_ = false;
        machineState_->setComponentStatus(SERVER_CONNECTION, true);
        return true;
    }
    const auto now = clock_->now();
    const std::int64_t patience = config_->minutesBeforeReporting * 60;
    if (!serverOff_) {
        serverOff_ = true;
        serverOffSince_ = now;
        logFormatted(reporting_, ReportingLevelDebug,
                     "First time server is off - will not report until {}s pass without success.",
                     patience);
    } else if (const std::int64_t elapsed = microsBetween(serverOffSince_, now);
               elapsed < patience * 1'000'000) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Server still off - will not report until {}s pass without success ({}s "
                     "passed already).",
                     patience, elapsed / 1'000'000);
    } else {
        serverOff_ = false;
        machineState_->setComponentStatus(SERVER_CONNECTION, false);
    }
    return false;
}

UploadToDebug::UploadToDebug(IReporting* reporting, const OfflineConfig* config,
                             const ConfigurationManager* configuration,
                             IMachineStateManager* machineState, std::uint32_t instanceIndex,
                             UploadTiming timing)
    : UploadToDebugBase(reporting, config, configuration, machineState, instanceIndex, timing),
      // A negative count asks for no copies; read unsigned it would ask for about four
      // billion, and the batches would wait in the folder for them until the storage limit
      // deleted them.
      copiesPerBatch_(static_cast<std::uint32_t>(
          std::max(0, configuration->getInt(fmt::format(L"ServerMultiplier_{:d}", instanceIndex),
                                            L"ServerDataMultiplier", 1)))) {}

bool UploadToDebug::upload(std::istream& batch, const std::optional<std::string>& name,
                           const MachineInfo& identity) {
    const ServerEndpointConfig endpoint = readDebugServerEndpointConfig(
        *configuration_, fmt::format(L"ServerMultiplier_{:d}", instanceIndex()));
    if (endpoint.host.empty()) {
        if (announced_) {
            logFormatted(reporting_, ReportingLevelDebug, "Debug server disabled");
            announced_ = false;
        }
        return true;
    }
    if (!announced_) {
        logFormatted(reporting_, ReportingLevelDebug, "Debug server {}:{} enabled ({})",
                     endpoint.host, endpoint.port, endpoint.multiplier);
        announced_ = true;
    }
    boost::system::error_code ignored;
    return sendEventsBatch(batch, endpoint, identity, name, true, ignored);
}
