#pragma once
// The exports of the configuration-engine module (module 40): the JSON-RPC client over the
// module's call entry point, and the transaction operations the machine-state manager uses
// to merge, load, read and normalise policies. Made on the stack from the modules
// framework; while the module is not loaded every operation answers its failure value and
// no request is built.
//
// One thread at a time per object; the module decides about concurrent objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "endpoint/confeng/ConfengRpcHelper.h"
#include "modules/IConfengModule.h"
#include "modules/INorvModulesFramework.h"

class ConfengExports final : public ConfengRpcHelper {
public:
    static constexpr int kModuleId = 40;
    // Merges need an engine whose version number is above this.
    static constexpr std::uint32_t kLastVersionWithoutMerge = 1945;
    static constexpr std::uint32_t kSuccessBelow = 3000;

    // `framework` and `reporting` may be null.
    ConfengExports(INorvModulesFramework* framework, IReporting* reporting)
        : ConfengRpcHelper(reporting),
          module_(framework != nullptr ? framework->confengModule() : nullptr) {}

    bool isAvailable() const { return module_ != nullptr; }

    bool isMergeSupported() const {
        if (module_ == nullptr) {
            return false;
        }
        const auto version = module_->versionNumber();
        return version && *version > kLastVersionWithoutMerge;
    }

    bool sendRequest(const char* request, std::string& reply) override {
        return module_ != nullptr && module_->call(request, reply) < kSuccessBelow;
    }

    // Id 0 when the engine did not open one.
    Transaction openTransaction() {
        norvjson::value result;
        if (!CeRpcInvoke("_CE.rpc_api.transaction_open", {}, &result)) {
            return Transaction(0, this);
        }
        return Transaction(static_cast<std::uint64_t>(result.get_int64(0)), this);
    }

    // A transaction holding the policy document; closed again, and id 0, when the module
    // does not take the document.
    Transaction openPolicyTransaction(std::string_view policy) {
        Transaction transaction = openTransaction();
        if (!transaction.isOpen()) {
            return transaction;
        }
        if (module_->loadPolicy(transaction.id(), policy) >= kSuccessBelow) {
            transaction.close();
        }
        return transaction;
    }

    // The values the transaction changed, as JSON text; empty when the request failed.
    std::string readScreenValues(const Transaction& transaction) {
        const std::string_view wholeTree[] = {std::string_view()};
        const norvjson::value result = CeRpcReadImpl("_CE.rpc_api.screen_values_get", wholeTree,
                                                     transaction.id(), changed_in_transaction);
        if (result.is_undefined()) {
            return {};
        }
        return confengValueToJson(result);
    }

    // The policy as the engine saves it after an edit for this product and version; unset
    // for an empty text or when a step failed.
    std::optional<std::string> normalizePolicy(std::string_view policy) {
        if (policy.empty() || module_ == nullptr) {
            return std::nullopt;
        }
        Transaction edit = CeRpcStartPolicyEdit("hv", build_info::versionString(), policy);
        if (!edit.isOpen()) {
            return std::nullopt;
        }
        std::string saved = CeRpcSavePolicy(edit.id());
        if (saved.empty()) {
            return std::nullopt;
        }
        return saved;
    }

private:
    IConfengModule* module_;
};
