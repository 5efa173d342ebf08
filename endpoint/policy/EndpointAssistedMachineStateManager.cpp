#include "endpoint/policy/EndpointAssistedMachineStateManager.h"

#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "certificates/CredentialsStore.h"
#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/policy/ConfigurationExport.h"
#include "endpoint/policy/PolicyMerge.h"
#include "modules/ConfengExports.h"

namespace {

// The components in the order change messages name them.
struct ComponentName {
    std::uint16_t bit;
    const char* name;
};
constexpr std::array<ComponentName, 9> kComponentNames{{
    {HIPS, "HIPS"},
    {FIREWALL, "FIREWALL"},
    {SCANNER, "SCANNER"},
    {SERVER_CONNECTION, "SERVER_CONNECTION"},
    {HV_STATUS, "HV_STATUS"},
    {VORK_STATUS, "VORK_STATUS"},
    {VORK_CONNECTION_STATUS, "VORK_CONNECTION_STATUS"},
    {SSL_CERTIFICATE_STATUS, "SSL_CERTIFICATE_STATUS"},
    {MACOS_FULL_DISK_ACCESS, "MACOS_FULL_DISK_ACCESS"},
}};

// The components the status reports list when their bit is clear, in report order.
struct ReportedComponent {
    int bit;
    int status;
    std::uint32_t problem;
};
constexpr std::array<ReportedComponent, 6> kReportedComponents{{
    {HIPS, 2, 0x26100005},
    {SCANNER, 2, 0x26100002},
    {SERVER_CONNECTION, 1, 0x26100001},
    {VORK_CONNECTION_STATUS, 2, 0x26100003},
    {SSL_CERTIFICATE_STATUS, 2, 0x26100007},
    {MACOS_FULL_DISK_ACCESS, 2, 0x26100008},
}};

constexpr std::uint32_t kStatusPluginId = 0x1000004;
constexpr std::uint32_t kNoResourceId = 0xFFFFFFFF;
constexpr std::uint32_t kStatusSubproduct = 0xFFFFFFFF;

void writeStatusKey(ISerializer& out, std::string_view name) {
    out.key(name.data(), name.size());
}

// The report's numbers are unsigned 32-bit values (the sub-product is 4294967295).
void writeStatusNumber(ISerializer& out, std::string_view name, std::uint32_t number) {
    const ISerializer::WrappedValue<unsigned int> wrapped(number);
    writeStatusKey(out, name);
    out.value(wrapped);
}

void writeStatusEntry(int bit, int status, std::uint32_t problem, std::int64_t detail,
                      ISerializer& out) {
    const std::string name = std::to_string(bit);
    writeStatusKey(out, name);
    out.beginObject();
    writeStatusNumber(out, "Active", 1);
    writeStatusKey(out, "GuiContext");
    out.value(std::string_view());
    writeStatusNumber(out, "Severity", status == 0 ? 30000 : status == 1 ? 10000 : 1);
    writeStatusNumber(out, "Problem", problem);
    if (detail != -1) {
        writeStatusNumber(out, "Problem_Detail", static_cast<std::uint32_t>(detail));
    }
    writeStatusNumber(out, "Subproduct", kStatusSubproduct);
    out.endObject();
}

// Policies carry passwords and keys: the log gets their size and digest, never their text.
std::string describePolicy(std::string_view text) {
    if (text.empty()) {
        return "empty";
    }
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, text.data(), text.size());
    sha1_final(&context);
    return fmt::format("{} bytes, SHA-1 {}", text.size(),
                       utils::toHex(sha1_digest(&context), 20, true, 0));
}

const char* onOff(bool on) {
    return on ? "ON" : "OFF";
}

}  // namespace

EndpointAssistedMachineStateManager::EndpointAssistedMachineStateManager(
    IReporting& reporting, ConfigurationManager* configuration,
    std::shared_ptr<INorvModulesFramework> modules, IEndpointClient& endpointClient,
    ce_policy::PolicyThreadPool& threadPool, riri::IBlockedEntitiesManager* blockedEntities,
    std::uint64_t uuidWaitMicroseconds)
    : reporting_(reporting),
      configuration_(configuration),
      modules_(std::move(modules)),
      endpointClient_(endpointClient),
      credentials_(getCredentialsStore()),
      blockedEntities_(blockedEntities),
      uuidWaitMicroseconds_(uuidWaitMicroseconds),
      threadPool_(threadPool) {
    if (!machine_data::hostName(computerName_)) {
        logFormatted(&reporting_, ReportingLevelError, "Error while retrieving computer name");
        computerName_.clear();
    }
}

EndpointAssistedMachineStateManager::~EndpointAssistedMachineStateManager() {
    uuidArrived_.notify_one();
    std::lock_guard lock(mutex_);
}

// ---- components ----

void EndpointAssistedMachineStateManager::setComponentStatus(std::uint16_t components, bool on) {
    if (on) {
        changeComponentStatus(components, 0);
    } else {
        changeComponentStatus(0, components);
    }
}

void EndpointAssistedMachineStateManager::updateComponentStatus(std::uint16_t set,
                                                                std::uint16_t clear) {
    changeComponentStatus(set, clear);
}

void EndpointAssistedMachineStateManager::changeComponentStatus(std::uint16_t set,
                                                                std::uint16_t clear) {
    std::uint16_t oldMask = 0;
    std::uint16_t newMask = 0;
    NorvIpcServerBase* server = nullptr;
    {
        std::lock_guard lock(mutex_);
        oldMask = components_;
        newMask = static_cast<std::uint16_t>(set | (oldMask & ~clear));
        if (newMask == oldMask) {
            return;
        }
        components_ = newMask;
        server = server_;
    }
    // Outside the mutex: the push asks this manager for the JSON status.
    notifyComponentsChanged(server, oldMask, newMask);
}

void EndpointAssistedMachineStateManager::notifyComponentsChanged(NorvIpcServerBase* server,
                                                                  std::uint16_t oldMask,
                                                                  std::uint16_t newMask) {
    std::string changes;
    for (const auto& component : kComponentNames) {
        if (((oldMask ^ newMask) & component.bit) == 0) {
            continue;
        }
        if (!changes.empty()) {
            changes += ", ";
        }
        changes += fmt::format("{}({})", component.name, onOff((newMask & component.bit) != 0));
    }
    logFormatted(&reporting_, ReportingLevelDebug, "Components changed their status: {} ({})",
                 changes, server != nullptr);
    if (server != nullptr) {
        server->sendStatus();
    }
}

std::uint16_t EndpointAssistedMachineStateManager::getComponentStatus() {
    std::lock_guard lock(mutex_);
    return components_;
}

// ---- listeners ----

void EndpointAssistedMachineStateManager::addListener(IPolicyChangeListener* listener) {
    std::lock_guard lock(mutex_);
    listeners_.insert(listener);
}

void EndpointAssistedMachineStateManager::removeListener(IPolicyChangeListener* listener) {
    std::lock_guard lock(mutex_);
    listeners_.erase(listener);
}

// ---- identity ----

boost::uuids::uuid EndpointAssistedMachineStateManager::getMachineUuid() {
    std::unique_lock lock(mutex_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(uuidWaitMicroseconds_);
    while (!machineUuid_) {
        if (server_ == nullptr || std::chrono::steady_clock::now() >= deadline) {
            machineUuid_ = deriveMachineUuid();
            break;
        }
        uuidArrived_.wait_until(lock, deadline);
    }
    return *machineUuid_;
}

MachineInfo EndpointAssistedMachineStateManager::getMachineInfo() {
    return MachineInfo{computerName_, MachineInfo::Uuid(getMachineUuid())};
}

boost::uuids::uuid EndpointAssistedMachineStateManager::deriveMachineUuid() {
    const boost::uuids::uuid instance = machine_data::readManagementAgentInstanceId();
    if (!instance.is_nil()) {
        return instance;
    }
    if (configuration_ != nullptr) {
        const std::wstring stored = configuration_->getString(L"Agent.MachineUuid", L"");
        if (const auto uuid = utils::tryUuidFromString(stored.data(), stored.size(), false)) {
            return *uuid;
        }
    }
    return boost::uuids::uuid{};
}

bool EndpointAssistedMachineStateManager::setAgentUuid(std::string_view uuidText) {
    try {
        std::lock_guard lock(mutex_);
        const boost::uuids::uuid uuid = utils::uuidFromString(uuidText.data(), uuidText.size());
        machineUuid_ = uuid;
        if (configuration_ != nullptr) {
            configuration_->setPolicyValue(L"Agent.MachineUuid", utils::utf8ToWide(uuidText));
        }
        uuidArrived_.notify_all();
    } catch (const std::runtime_error& e) {
        logFormatted(&reporting_, e, ReportingLevelError,
                     "Uuid received from Norv Management Agent was corrupted or invalid");
        return false;
    }
    logFormatted(&reporting_, ReportingLevelDebug, "Received uuid {} from Norv Management Agent",
                 uuidText);
    return true;
}

// ---- policy ----

std::string EndpointAssistedMachineStateManager::getAdminPolicy() {
    normalizeInstallerPolicy();
    return utils::wideToUtf8(configuration_->getString(L"Agent.AdminPolicy", L""));
}

void EndpointAssistedMachineStateManager::normalizeInstallerPolicy() {
    const std::string installer =
        utils::wideToUtf8(configuration_->getString(L"Agent.InstallerAdminPolicy", L""));
    if (installer.empty()) {
        return;
    }
    logFormatted(&reporting_, ReportingLevelInfo, "MachineStateManager: found AIO policy");
    ConfengExports exports(modules_.get(), &reporting_);
    if (!exports.isAvailable()) {
        logFormatted(&reporting_, ReportingLevelError,
                     "MachineStateManager: cannot normalize AIO policy without modules");
        return;
    }
    const std::optional<std::string> normalized = exports.importPolicy(installer);
    if (!normalized || normalized->empty()) {
        logFormatted(&reporting_, ReportingLevelInfo,
                     "MachineStateManager: failed to normalize AIO policy");
        return;
    }
    configuration_->setPolicyValue(L"Agent.AdminPolicy", utils::utf8ToWide(*normalized));
    configuration_->removePolicyValue(L"Agent.InstallerAdminPolicy");
}

std::optional<ce_policy::AgentPolicy> EndpointAssistedMachineStateManager::policyFromEngine(
    const std::string& admin, std::string_view policy) {
    ConfengExports exports(modules_.get(), &reporting_);
    if (!exports.isAvailable() || !exports.isSupportedVersion()) {
        return std::nullopt;
    }
    std::vector<std::string_view> policies;
    if (!admin.empty()) {
        policies.emplace_back(admin);
    }
    if (!policy.empty()) {
        policies.push_back(policy);
    }
    std::string document;
    if (auto merged = ce_policy::mergePolicies(exports, policies)) {
        document = std::move(*merged);
    } else {
        logFormatted(&reporting_, ReportingLevelError,
                     "MachineStateManager: failed to merge policies{}",
                     policy.empty() ? ", defaulting to admin" : "");
        document = policy.empty() ? admin : std::string(policy);
    }
    ConfengRpcHelper::Transaction transaction = exports.openTransactionWithPolicy(document);
    if (!transaction.isOpen()) {
        return std::nullopt;
    }
    const std::string values = exports.transactionValues(transaction);
    auto parsed = ce_policy::parseConsolePolicy(values, false);
    transaction.close();
    return parsed;
}

bool EndpointAssistedMachineStateManager::setPolicy(std::string_view policy) {
    std::vector<IPolicyChangeListener*> listeners;
    try {
        std::unique_lock lock(mutex_);
        if (configuration_ == nullptr) {
            return false;
        }
        const std::string admin = getAdminPolicy();
        if (admin.empty() && policy.empty()) {
            return true;
        }
        logFormatted(&reporting_, ReportingLevelInfo,
                     "Received configuration policy from Norv Bastion:\n{}, ",
                     describePolicy(policy));
        logFormatted(&reporting_, ReportingLevelInfo, "Admin configuration policy:\n{}, ",
                     describePolicy(admin));

        std::optional<ce_policy::AgentPolicy> parsed = policyFromEngine(admin, policy);
        if (!parsed) {
            logFormatted(&reporting_, ReportingLevelDebug,
                         "MachineStateManager: attempting to parse raw policy{}",
                         admin.empty() ? "" : " (admin policy ignored)");
            try {
                parsed = ce_policy::parseConsolePolicy(base64::decode(policy.data(), policy.size()),
                                                       true);
            } catch (const base64::decode_error& e) {
                logFormatted(&reporting_, e, ReportingLevelDebug,
                             "MachineStateManager: base64::decode_error");
            }
        }
        if (!parsed) {
            return true;
        }
        const bool ok =
            ce_policy::applyConsolePolicy(*parsed, reporting_, *configuration_, endpointClient_,
                                          threadPool_, *credentials_, blockedEntities_);
        if (!ok) {
            logFormatted(&reporting_, ReportingLevelInfo,
                         "Unable to apply part of configuration policy");
        }
        listeners.assign(listeners_.begin(), listeners_.end());
    } catch (const std::exception& e) {
        logFormatted(&reporting_, e, ReportingLevelError, "Failed applying policy!");
        return false;
    }
    // Queued after the mutex is released: adding may wait for room in the pool's queue, and
    // a listener may call back into this manager.
    if (!listeners.empty()) {
        auto [task, result] = ce_policy::PolicyThreadPool::makeTask(
            threadPool_.defaultTag(), [listeners = std::move(listeners)] {
                for (IPolicyChangeListener* listener : listeners) {
                    listener->onPolicyChanged();
                }
                return 0;
            });
        threadPool_.addTask(TaskPlacement::Tail, std::move(task));
    }
    return true;
}

// ---- reports ----

std::string EndpointAssistedMachineStateManager::getXmlStatus() {
    const std::uint16_t mask = getComponentStatus();
    std::string text = R"(<?xml version="1.0" encoding="utf-8"?><NORV><SECTION><STATUS>)";
    for (const auto& component : kReportedComponents) {
        if ((mask & component.bit) != 0) {
            continue;
        }
        text += fmt::format(
            R"(<RECORD PLUGIN="{:x}" UNIQUEID="{}" STATUS="{}" STATUS_RES_ID="{:x}" DESCRIPTION_RES_ID="{:x}" CATEGORY_RES_ID="FFFFFFFF" />)",
            kStatusPluginId, component.bit, component.status, component.problem, kNoResourceId);
    }
    text += "</STATUS></SECTION></NORV>";
    return text;
}

std::string EndpointAssistedMachineStateManager::getJsonStatus() {
    const std::uint16_t mask = getComponentStatus();
    JsonSerializer out(true, "");
    out.beginObject();
    writeStatusNumber(out, "id", 0);
    writeStatusKey(out, "error");
    out.raw("null");
    writeStatusKey(out, "result");
    out.beginObject();
    writeStatusKey(out, "State.ProtectionStatus");
    out.beginObject();
    for (const auto& component : kReportedComponents) {
        if ((mask & component.bit) == 0) {
            writeStatusEntry(component.bit, component.status, component.problem, -1, out);
        }
    }
    out.endObject();
    out.endObject();
    out.endObject();
    return out.str();
}

std::string EndpointAssistedMachineStateManager::exportConfiguration() {
    std::lock_guard lock(mutex_);
    return ce_policy::exportConfiguration(reporting_, configuration_, *credentials_);
}

// ---- requests ----

std::string EndpointAssistedMachineStateManager::process(NorvIpcServerBase* server,
                                                         ipc_requests::Request request) {
    if (server == nullptr) {
        throw std::invalid_argument("EndpointAssistedMachineStateManager: no server");
    }
    bool ok = true;
    std::string reply;
    const bool served = std::visit(
        [&](auto& record) {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, ipc_requests::SetAgentUuid>) {
                ok = setAgentUuid(record.uuid);
            } else if constexpr (std::is_same_v<Record, ipc_requests::SetPolicy>) {
                ok = setPolicy(record.policy);
            } else if constexpr (std::is_same_v<Record, ipc_requests::GetXmlStatus>) {
                reply = getXmlStatus();
            } else if constexpr (std::is_same_v<Record, ipc_requests::GetJsonStatus>) {
                reply = getJsonStatus();
            } else if constexpr (std::is_same_v<Record, ipc_requests::ExportConfiguration>) {
                reply = exportConfiguration();
            } else {
                return false;
            }
            return true;
        },
        request);
    if (!served) {
        server->checkResult(NorvIpcServerBase::kNoProcessor);
        return {};
    }
    logFormatted(&reporting_, ReportingLevelDebug,
                 "EndpointAssistedMachineStateManager: handling message type ({}, {})",
                 ipc_requests::requestName(request), ok);
    if (ok) {
        return reply;
    }
    server->checkResult(NorvIpcServerBase::kWrongData);
    return {};
}

namespace {

constexpr std::array<std::size_t, 5> kMachineStateKinds{
    ipc_requests::kindOf<ipc_requests::SetAgentUuid>,
    ipc_requests::kindOf<ipc_requests::SetPolicy>,
    ipc_requests::kindOf<ipc_requests::GetXmlStatus>,
    ipc_requests::kindOf<ipc_requests::GetJsonStatus>,
    ipc_requests::kindOf<ipc_requests::ExportConfiguration>,
};

}  // namespace

void EndpointAssistedMachineStateManager::attach(NorvIpcServerBase* server) {
    {
        std::lock_guard lock(mutex_);
        server_ = server;
    }
    for (const std::size_t kind : kMachineStateKinds) {
        server->registerRequestProcessor(kind, this);
    }
}

void EndpointAssistedMachineStateManager::detach(NorvIpcServerBase* server) {
    {
        std::lock_guard lock(mutex_);
        server_ = nullptr;
    }
    for (const std::size_t kind : kMachineStateKinds) {
        server->registerRequestProcessor(kind, nullptr);
    }
}
