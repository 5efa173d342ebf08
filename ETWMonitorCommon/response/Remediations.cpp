#include "ETWMonitorCommon/response/Remediations.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"
#include "ETWMonitorCommon/response/KillProcessAndLog.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/NorvIpcServerBase.h"

namespace remediations {

namespace {

// The bytes of a hash text of exactly 2N digits. A shorter or longer text would leave the
// hash part unfilled or cut, so it is refused like a bad digit is.
template <std::size_t N>
StaticBufferHash<N> decodeRemediationHash(const std::string& text, const char* what) {
    if (text.size() != 2 * N) {
        throw std::runtime_error(fmt::format(
            "Invalid {} length: {} hexadecimal digits, {} expected", what, text.size(), 2 * N));
    }
    const std::string bytes = utils::fromHex(text.data(), text.size());
    std::array<std::uint8_t, N> buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return StaticBufferHash<N>(buffer);
}

BanHashEntry parseBanHashEntry(const JsonObject& element, std::int64_t changeId) {
    BanHashEntry entry;
    entry.id = element.get("id")->asInt64();
    entry.sha1 = element.get("sha1")->asString();
    entry.sha256 = element.get("sha256")->asString();
    entry.blocked = element.get("blocked")->asBool();
    entry.shouldClean = element.get("shouldClean")->asBool();
    entry.changeId = changeId;
    return entry;
}

std::string describeBanHashEntries(const std::vector<BanHashEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("SHA1: {} SHA256: {} block/clean: {}/{}", entry.sha1, entry.sha256,
                            entry.blocked, entry.shouldClean);
    }
    return text;
}

UniqueModuleIdentifier identifierOfKillRequest(const ipc_requests::KillProcess& request) {
    return UniqueModuleIdentifier(
        request.sha1 ? Sha1Hash(StaticBufferHash<20>(*request.sha1)) : Sha1Hash(),
        request.sha256 ? Sha256Hash(StaticBufferHash<32>(*request.sha256)) : Sha256Hash());
}

}  // namespace

UniqueModuleIdentifier decodeModuleIdentifier(const std::string& sha1, const std::string& sha256) {
    auto id = UniqueModuleIdentifier::fromSha1(decodeRemediationHash<20>(sha1, "SHA-1"));
    if (!sha256.empty()) {
        id.sha256() = Sha256Hash(decodeRemediationHash<32>(sha256, "SHA-256"));
    }
    return id;
}

// ---- banHashes

BanHashes::BanHashes(IReporting* reporting, IEndpointClient* endpointClient,
                     riri::IBlockedEntitiesManager* blockedEntities)
    : reporting_(reporting), endpointClient_(endpointClient), blockedEntities_(blockedEntities) {}

std::int64_t BanHashes::currentBanHashVersion() {
    try {
        const std::int64_t version = endpointClient_->getLastBlacklistChange();
        if (firstReport_.exchange(false)) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "Norv Endpoint has banned hashes version {}", version);
        }
        return version;
    } catch (const std::system_error& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Failure to obtain banned hashes version");
        throw ControlCheckerError(handlerName, e.what());
    }
}

void BanHashes::addRequestFields(ISerializer* serializer) {
    const std::int64_t version = currentBanHashVersion();
    serializer->key("banHashVersion", 14);
    serializer->value(ISerializer::WrappedValue<std::int64_t>(version));
}

void BanHashes::handleResponse(const std::string& /*name*/, const JsonObject* arguments,
                               const IControlCheckerChannel* /*channel*/) {
    if (blockedEntities_->isEnabled()) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Remediation: RudaDER blocked entities enabled - ignoring HV server response");
        return;
    }
    const std::int64_t serverVersion = arguments->get("banHashVersion")->asInt64();
    const JsonArray* hashes = arguments->get("hashes")->asArray();
    // The whole command is read before the product is asked anything: a malformed one
    // changes nothing.
    std::vector<BanHashEntry> entries;
    for (const auto& element : *hashes) {
        if (element->isObject()) {
            entries.push_back(parseBanHashEntry(*element->asObject(), 0));
        }
    }
    // Only the last hash moves the product's change id to the server's version, so a command
    // that fails half-way is asked for again by the next control request.
    const std::int64_t currentVersion = currentBanHashVersion();
    for (auto& entry : entries) {
        entry.changeId = currentVersion;
    }
    if (!entries.empty()) {
        entries.back().changeId = serverVersion;
    }
    logFormatted(reporting_, ReportingLevelPersistent,
                 "Remediation: received BanHash version: {} for hashes: [{}]", serverVersion,
                 describeBanHashEntries(entries));

    try {
        for (const auto& entry : entries) {
            const UniqueModuleIdentifier id = decodeModuleIdentifier(entry.sha1, entry.sha256);
            if (entry.blocked) {
                endpointClient_->addFileHashToBlacklist(id, entry.changeId);
                logFormatted(reporting_, ReportingLevelInfo, "Remediation: banned module. Hash: {}",
                             id);
                const auto result = endpointClient_->killProcess(id);
                if (result != IEndpointClient::KillProcessResult::Killed) {
                    logFormatted(reporting_, ReportingLevelError,
                                 "Remediation: banned hash failed to trigger successful kill. "
                                 "Reason: {}",
                                 killProcessResultText(result));
                } else {
                    logFormatted(reporting_, ReportingLevelInfo,
                                 "Remediation: banned hash triggered successful kill.");
                }
            } else {
                endpointClient_->removeFileHashFromBlacklist(id, entry.changeId);
                logFormatted(reporting_, ReportingLevelInfo, "Remediation: unbanned hash: {}", id);
            }
            if (entry.shouldClean) {
                endpointClient_->addFileHashToBlacklistAndClean(id, entry.changeId);
                logFormatted(reporting_, ReportingLevelInfo,
                             "Remediation: cleaned module. Hash: {}", id);
            }
        }
    } catch (const std::runtime_error& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Error during hashes banning");
        throw ControlCheckerError(handlerName, e.what());
    }
    logFormatted(reporting_, ReportingLevelDebug,
                 "Banned hashes has been successfully sent to VORK");
}

// ---- killProcess

KillProcess::KillProcess(IReporting* reporting, IEndpointClient* endpointClient,
                         SharedThreadPool* pool)
    : reporting_(reporting), endpointClient_(endpointClient), pool_(pool) {}

void KillProcess::handleResponse(const std::string& /*name*/, const JsonObject* arguments,
                                 const IControlCheckerChannel* /*channel*/) {
    const auto pid = static_cast<std::uint32_t>(arguments->get("pid")->asInt64());
    const std::string sha1 = arguments->get("sha1")->asString();
    const std::string sha256 = arguments->get("sha256")->asString();
    const UniqueModuleIdentifier id = decodeModuleIdentifier(sha1, sha256);
    logFormatted(reporting_, ReportingLevelInfo,
                 "Remediaton: received request to kill process with PID: {}", pid);
    killProcessAndLog(reporting_, endpointClient_, pid, id);
}

std::string KillProcess::process(NorvIpcServerBase* /*server*/, ipc_requests::Request request) {
    const auto* kill = std::get_if<ipc_requests::KillProcess>(&request);
    if (kill == nullptr) {
        return {};
    }
    const auto pid = static_cast<std::uint32_t>(kill->pid);
    const UniqueModuleIdentifier id = identifierOfKillRequest(*kill);
    auto task = std::make_unique<TaggedThreadPoolTask<int>>(
        [reporting = reporting_, client = endpointClient_, pid, id] {
            logFormatted(reporting, ReportingLevelInfo,
                         "IPCRemediations: Processing request to kill process. Pid: {}, hash: {}",
                         pid, id);
            killProcessAndLog(reporting, client, pid, id);
        },
        pool_->defaultTag());
    const AddTaskResult added = pool_->addTask(TaskPlacement::Tail, std::move(task),
                                               std::chrono::seconds(kQueueWaitSeconds));
    if (added == AddTaskResult::QueueFull) {
        logFormatted(reporting_, ReportingLevelError,
                     "IPCRemediations: thread pool is full, dropping request to kill process. "
                     "Pid: {}, hash: {}",
                     pid, id);
    }
    return {};
}

void KillProcess::attach(NorvIpcServerBase* server) {
    server->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::KillProcess>, this);
}

void KillProcess::detach(NorvIpcServerBase* server) {
    server->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::KillProcess>, nullptr);
}

// ---- sync

SyncForce::SyncForce(IReporting* reporting, IEventsConsumer* consumer)
    : reporting_(reporting), consumer_(consumer) {}

void SyncForce::handleResponse(const std::string& /*name*/, const JsonObject* /*arguments*/,
                               const IControlCheckerChannel* /*channel*/) {
    const bool finished = consumer_->finish();
    logFormatted(reporting_, ReportingLevelInfo, "Force sync requested ({})",
                 finished ? "success" : "failed");
}

// ---- submitToSandvex

SubmitToSandvex::SubmitToSandvex(IReporting* reporting, IEndpointClient* endpointClient,
                                 IEventsConsumer* consumer)
    : reporting_(reporting), endpointClient_(endpointClient), consumer_(consumer) {}

void SubmitToSandvex::handleResponse(const std::string& /*name*/, const JsonObject* arguments,
                                     const IControlCheckerChannel* /*channel*/) {
    const std::string sha1 = arguments->get("sha1")->asString();
    const std::string sha256 = arguments->get("sha256")->asString();
    const UniqueModuleIdentifier id = decodeModuleIdentifier(sha1, sha256);
    const std::string commandLine = arguments->get("commandLine")->asString();
    const bool fromRule = arguments->get("fromRule")->asBool();
    logFormatted(reporting_, ReportingLevelInfo,
                 "Remediaton: received request to submit module to sandvex, {}, fromRule: {}", id,
                 fromRule);

    bool submitted = false;
    try {
        submitted = endpointClient_->submitFileToSdx(id, utils::utf8ToWide(commandLine), fromRule);
        logFormatted(reporting_, ReportingLevelInfo,
                     "Module with hash {} submit to Sandvex: {}. From rule: {}", id,
                     submitted ? "success" : "failure", fromRule);
    } catch (const std::system_error& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Failed submitting file to Sandvex");
    }

    const auto moduleId = utils::getOptional<long long>(*arguments, "moduleId");
    if (!moduleId) {
        return;
    }
    SandboxSubmissionAction action;
    if (const auto keyValue = arguments->find("submissionHashKey")) {
        const auto key = Sha256Hash::fromJson(keyValue.get());
        if (key.isValid()) {
            std::array<std::uint8_t, 32> bytes{};
            std::copy(key.buffer().data(), key.buffer().data() + 32, bytes.begin());
            action.submissionHashKey = bytes;
        }
    }
    ActionTakenEvent event(utils::systemNow(), *moduleId, 0, action, submitted ? 0 : 1);
    consumer_->consume(&event);
}

// ---- the component

Remediations::Remediations(IReporting* reporting, IEndpointClient* endpointClient,
                           IEventsConsumer* consumer, SharedThreadPool* pool,
                           riri::IBlockedEntitiesManager* blockedEntities) {
    handlers_.push_back(std::make_unique<BanHashes>(reporting, endpointClient, blockedEntities));
    handlers_.push_back(std::make_unique<KillProcess>(reporting, endpointClient, pool));
    handlers_.push_back(std::make_unique<SyncForce>(reporting, consumer));
    handlers_.push_back(std::make_unique<SubmitToSandvex>(reporting, endpointClient, consumer));
}

Remediations::~Remediations() {
    while (!handlers_.empty()) {
        handlers_.pop_back();
    }
}

void Remediations::subscribe(ControlChecker& checker) {
    for (const auto& handler : handlers_) {
        checker.registerControlCheckerHandler(handler.get(), 0);
    }
}

void Remediations::attach(NorvIpcServerBase* server) {
    for (const auto& handler : handlers_) {
        handler->attach(server);
    }
}

void Remediations::detach(NorvIpcServerBase* server) {
    for (const auto& handler : handlers_) {
        handler->detach(server);
    }
}

std::unique_ptr<IRemediation> createRemediations(IReporting* reporting,
                                                 IEndpointClient* endpointClient,
                                                 IEventsConsumer* consumer, SharedThreadPool* pool,
                                                 riri::IBlockedEntitiesManager* blockedEntities) {
    return std::make_unique<Remediations>(reporting, endpointClient, consumer, pool,
                                          blockedEntities);
}

}  // namespace remediations
