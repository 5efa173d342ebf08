#include "modules/ConfengExports.h"

#include <limits>

#include "ETWMonitorCommon/Utility/BuildInfo.h"

namespace {

constexpr std::uint32_t kConfengHostInfo = 21500;
constexpr std::uint32_t kConfengRequest = 21504;
constexpr std::uint32_t kConfengNoArguments = 21517;
constexpr std::uint32_t kConfengLoadPolicy = 21524;

std::uint32_t versionWord(std::int32_t high, std::int32_t low) {
    return static_cast<std::uint32_t>(high) * 65536u + static_cast<std::uint32_t>(low);
}

ModuleExportsBase::Manager* confengManagerOf(INorvModulesFramework* framework) {
    return framework != nullptr ? framework->findModuleManager(ConfengExports::kModuleId) : nullptr;
}

}  // namespace

std::string_view confengShortVersion() {
    const std::string_view version = build_info::versionString();
    const std::size_t last = version.rfind('.');
    return last == std::string_view::npos ? version : version.substr(0, last);
}

ConfengExports::ConfengExports(INorvModulesFramework* framework, IReporting* reporting)
    : ModuleExportsBase(confengManagerOf(framework)), ConfengRpcHelper(reporting) {}

ConfengExports::ConfengExports(Manager& manager, IReporting* reporting)
    : ModuleExportsBase(&manager), ConfengRpcHelper(reporting) {}

bool ConfengExports::initialize() {
    HostInfoRecord record;
    record.productShortName = build_info::productShortName().data();
    record.versionMajorMinor = versionWord(build_info::versionMajor(), build_info::versionMinor());
    record.versionBuildRevision =
        versionWord(build_info::versionBuild(), build_info::versionRevision());
    return callSucceeds(kConfengHostInfo, &record);
}

bool ConfengExports::isSupportedVersion() {
    if (!isAvailable()) {
        return false;
    }
    const std::optional<ModuleVersionInfo> version = readModuleVersion(*manager());
    return version && version->number >= kFirstSupportedVersion;
}

bool ConfengExports::sendRequest(const char* request, std::string& reply) {
    nstd::string moduleReply;
    ConfengCallRecord record;
    record.request = request;
    record.reply = &moduleReply;
    if (!callSucceeds(kConfengRequest, &record)) {
        return false;
    }
    reply.assign(moduleReply.data(), moduleReply.size());
    return true;
}

ConfengRpcHelper::Transaction ConfengExports::openTransaction() {
    norvjson::value result;
    if (!CeRpcInvoke("_CE.rpc_api.transaction_open", {}, &result)) {
        return Transaction(0, this);
    }
    return transactionOf(result);
}

ConfengRpcHelper::Transaction ConfengExports::openTransactionWithPolicy(std::string_view policy) {
    Transaction transaction = openTransaction();
    if (!transaction.isOpen()) {
        return transaction;
    }
    // A policy too long for the length word is refused here rather than passed cut short.
    const bool fits = policy.size() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits ||
        !callSucceeds(kConfengLoadPolicy, policy.data(), static_cast<std::uint32_t>(policy.size()),
                      std::uint32_t{0}, transaction.id())) {
        transaction.close();
    }
    return transaction;
}

norvjson::value ConfengExports::readValue(std::string_view method, std::string_view path,
                                          std::uint64_t transactionId, std::uint32_t options) {
    const std::string_view paths[] = {path};
    const norvjson::value result = CeRpcReadImpl(method, paths, transactionId, options);
    return result[norvjson::value(std::string(path).c_str())];
}

namespace {

std::string prettyJsonOf(const norvjson::value& value) {
    norvjson::writer<char> writer(norvjson::writer<char>::root_none, true);
    if (!writeJsonValue(value, writer, nullptr)) {
        return {};
    }
    return writer.str();
}

}  // namespace

std::string ConfengExports::transactionValues(const Transaction& transaction) {
    return prettyJsonOf(
        readValue("_CE.rpc_api.screen_values_get", "", transaction.id(), changed_in_transaction));
}

std::string ConfengExports::screenValues(std::string_view path, const Transaction& transaction) {
    return prettyJsonOf(readValue("_CE.rpc_api.screen_values_get", path, transaction.id(), 0));
}

ConfengRpcHelper::Transaction ConfengExports::startPolicyEdit(std::string_view policy) {
    return CeRpcStartPolicyEdit(build_info::productShortName(), confengShortVersion(), policy);
}

std::optional<std::string> ConfengExports::savePolicy(const Transaction& edit) {
    std::string saved = CeRpcSavePolicy(edit.id());
    if (saved.empty()) {
        return std::nullopt;
    }
    return saved;
}

std::optional<std::string> ConfengExports::importPolicy(std::string_view policy) {
    if (policy.empty()) {
        return std::nullopt;
    }
    Transaction edit = startPolicyEdit(policy);
    // Without an edit a save would hand back whatever the engine holds, not this policy.
    if (!edit.isOpen()) {
        return std::nullopt;
    }
    std::optional<std::string> saved = savePolicy(edit);
    edit.close();
    return saved;
}

namespace {

// The "values" member for the path, then the "flags" object beside it (CeRpcWrite closes
// whatever the writer leaves open last).
void writePolicyValue(norvjson::writer<char>& out, std::string_view path, std::string_view value,
                      std::uint32_t flag, bool array) {
    out.writeValue(path, value);
    out.endObject();
    out.beginObject("flags");
    out.beginObject(path);
    out.writeValue("policy_flag", flag);
    if (array) {
        out.writeValue("policy_flag_array", std::uint32_t{1});
    }
    out.endObject();
}

}  // namespace

std::uint32_t ConfengExports::addToPolicy(std::string_view path, std::string_view value,
                                          AddToPolicyFlag flag, const Transaction& transaction) {
    return CeRpcWrite(
               [&](norvjson::writer<char>& out) {
                   writePolicyValue(out, path, value, static_cast<std::uint32_t>(flag), false);
               },
               transaction.id())
               ? 1u
               : 0u;
}

std::uint32_t ConfengExports::initializeEmptyPolicyArray(std::string_view path,
                                                         const Transaction& transaction) {
    norvjson::writer<char> emptyArray(norvjson::writer<char>::root_array, true);
    const std::string arrayText = emptyArray.str();
    return CeRpcWrite(
               [&](norvjson::writer<char>& out) {
                   writePolicyValue(out, path, arrayText, 1u, true);
               },
               transaction.id())
               ? 1u
               : 0u;
}

std::pair<bool, bool> ConfengExports::verifyPassword(std::string_view password,
                                                     std::string_view hash) {
    return CeRpcVerifyPassword(password, hash);
}

std::int32_t ConfengExports::callWithoutArguments() {
    return callModule(kConfengNoArguments).value_or(0);
}
