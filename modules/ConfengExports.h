#pragma once
// The exports of the configuration-engine module (module 40): the host introduction, the
// version check, the JSON-RPC transport of ConfengRpcHelper over the module's call function,
// and the transaction operations the machine-state manager uses to merge, apply and import
// policies.
//
// Made on the stack from the modules framework (or over a manager, as the framework's start
// check does), it pins the module for its lifetime (ModuleExportsBase). While the module is
// not available every request fails without reaching anything: transactions come back with
// id 0, reads give an empty text, saves and imports no value. Module answers of 3000 and more
// and JSON-RPC replies with a non-null "error" (or that are no JSON object) are failures; a
// transaction id is only ever a non-negative integer result. Nothing is logged here.
//
// One thread at a time per object; several objects may exist on different threads, and the
// engine serialises its own transactions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "endpoint/confeng/ConfengRpcHelper.h"
#include "modules/INorvModulesFramework.h"
#include "modules/ModuleContainers.h"
#include "modules/ModuleExportsBase.h"

// What function 21500 receives: the host's product and version. The constant words are the
// engine's business; the host only fills them.
struct HostInfoRecord {
    std::uint64_t first = 1;
    std::uint64_t second = 0;
    const char* productShortName = nullptr;  // zero-terminated
    std::uint32_t versionMajorMinor = 0;     // major * 65536 + minor
    std::uint32_t versionBuildRevision = 0;  // build * 65536 + fourth part
    std::uint64_t third = 1;
    std::uint64_t fourth = 0;
};
static_assert(sizeof(HostInfoRecord) == 48);
static_assert(offsetof(HostInfoRecord, second) == 8);
static_assert(offsetof(HostInfoRecord, productShortName) == 16);
static_assert(offsetof(HostInfoRecord, versionMajorMinor) == 24);
static_assert(offsetof(HostInfoRecord, versionBuildRevision) == 28);
static_assert(offsetof(HostInfoRecord, third) == 32);
static_assert(offsetof(HostInfoRecord, fourth) == 40);

#pragma pack(push, 4)
// What function 21504 receives: one request text and the module string the engine fills with
// its reply (made empty by the caller, grown through the module allocator).
struct ConfengCallRecord {
    std::uint32_t kind = 2;
    const char* request = nullptr;  // zero-terminated UTF-8 JSON
    std::uint32_t requestWord = 1;
    std::uint32_t replyWord = 1;
    nstd::string* reply = nullptr;
    std::uint32_t last = 0;
};
#pragma pack(pop)
static_assert(sizeof(ConfengCallRecord) == 32);
static_assert(offsetof(ConfengCallRecord, request) == 4);
static_assert(offsetof(ConfengCallRecord, requestWord) == 12);
static_assert(offsetof(ConfengCallRecord, replyWord) == 16);
static_assert(offsetof(ConfengCallRecord, reply) == 20);
static_assert(offsetof(ConfengCallRecord, last) == 28);

class ConfengExports final : public ModuleExportsBase, public ConfengRpcHelper {
public:
    static constexpr int kModuleId = 40;
    // Engines below this version cannot merge policies.
    static constexpr std::uint32_t kFirstSupportedVersion = 1946;

    // The policy flag of addToPolicy, passed through as the engine's number.
    enum class AddToPolicyFlag : std::uint32_t {};

    // Over the framework's manager for module 40; `framework` and `reporting` may be null.
    ConfengExports(INorvModulesFramework* framework, IReporting* reporting);
    // Over a manager directly.
    explicit ConfengExports(Manager& manager, IReporting* reporting = nullptr);

    // Tells the engine who the host is (function 21500); false when it refused or is not
    // available.
    bool initialize();
    // The module reports a version of at least 1946.
    bool isSupportedVersion();
    // One request through function 21504; the reply is copied out of the module string.
    bool sendRequest(const char* request, std::string& reply) override;

    // Id 0 when the engine did not open one (its result is no non-negative integer).
    Transaction openTransaction();
    // A transaction holding the policy (function 21524); closed again, and id 0, when the
    // engine refuses the policy.
    Transaction openTransactionWithPolicy(std::string_view policy);
    // The values the transaction changed, as pretty JSON text; empty on failure.
    std::string transactionValues(const Transaction& transaction);
    // The values under one path, as pretty JSON text; empty on failure.
    std::string screenValues(std::string_view path, const Transaction& transaction);
    // The member `path` of the read's result; undefined when the call failed or it is missing.
    norvjson::value readValue(std::string_view method, std::string_view path,
                              std::uint64_t transactionId, std::uint32_t options);
    // A policy edit for this product and its short version; the edit is the transaction.
    Transaction startPolicyEdit(std::string_view policy);
    // The saved policy of the edit; none when it is empty.
    std::optional<std::string> savePolicy(const Transaction& edit);
    // The policy as the engine saves it after an edit; none for an empty policy or when a
    // step failed.
    std::optional<std::string> importPolicy(std::string_view policy);
    // Writes the value text under the path with the policy flag; non-zero on success.
    std::uint32_t addToPolicy(std::string_view path, std::string_view value, AddToPolicyFlag flag,
                              const Transaction& transaction);
    // Writes an empty array under the path, flagged as a policy array; non-zero on success.
    std::uint32_t initializeEmptyPolicyArray(std::string_view path, const Transaction& transaction);
    // (matches, answered), as CeRpcVerifyPassword.
    std::pair<bool, bool> verifyPassword(std::string_view password, std::string_view hash);
    // Function 21517 without arguments: the module's answer, 0 when it is not available.
    std::int32_t callWithoutArguments();
};

// The agent's version without its last part ("3.0.5767"), as the engine's policy edits take it.
std::string_view confengShortVersion();
