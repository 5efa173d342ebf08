#pragma once
// The configuration engine's JSON-RPC client. Each call builds one request text (members
// "id", "method" and "params", the latter opening with "transaction_id" inside a
// transaction), hands it to `sendRequest` and reads the reply: a reply object whose "error"
// is missing or null is a success and gives its "result"; one with another "error" fails and
// gives it. A reply that is empty, not JSON or not an object fails without either.
//
// The transport is the derived class's matter (the engine module's exports carry it in
// process). The request ids come from one counter shared by every helper of the process,
// so concurrent requests get distinct ids; a helper keeps no other state of its own.
//
// Nothing is logged here except a failure to close a transaction, which only a destructor
// sees: callers log their own failures.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "legacy/norvjson/Value.h"
#include "legacy/norvjson/Writer.h"

class IReporting;

class ConfengRpcHelper {
public:
    // Options of a read call, by bit.
    enum CeRpcReadOpts : std::uint32_t {
        changed_from_default = 0x1,
        changed_in_transaction = 0x2,
        translateResId = 0x4,
        skip_passwords = 0x8,
        target_local = 0x10,
        target_zoa = 0x20,
    };

    // Writes members (or elements) into the writer positioned inside the request.
    using ParamsWriter = std::function<void(norvjson::writer<char>&)>;

    // One engine transaction, closed when the handle goes. Id 0 is no transaction (never
    // opened, closed, or moved from); a moved-from handle closes nothing.
    class Transaction {
    public:
        Transaction() = default;
        Transaction(std::uint64_t id, ConfengRpcHelper* client) : id_(id), client_(client) {}
        Transaction(Transaction&& other) noexcept
            : id_(std::exchange(other.id_, 0)), client_(other.client_) {}
        Transaction& operator=(Transaction&& other) noexcept;
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // Never throws: a failing close is logged through the client's sink.
        ~Transaction() { close(); }

        std::uint64_t id() const { return id_; }
        bool isOpen() const { return id_ != 0; }
        // Sends "_CE.rpc_api.transaction_close" once for an open transaction.
        void close() noexcept;

    private:
        std::uint64_t id_ = 0;
        ConfengRpcHelper* client_ = nullptr;
    };

    // `reporting` (may be null) hears of transactions that failed to close.
    explicit ConfengRpcHelper(IReporting* reporting = nullptr) : reporting_(reporting) {}
    virtual ~ConfengRpcHelper() = default;
    ConfengRpcHelper(const ConfengRpcHelper&) = delete;
    ConfengRpcHelper& operator=(const ConfengRpcHelper&) = delete;

    // Carries one request (a terminated UTF-8 text) to the engine and fills `reply`. False
    // when the engine cannot be reached or refused the call.
    virtual bool sendRequest(const char* request, std::string& reply) = 0;

    // True when the request was carried and the reply is an object with no (or a null)
    // "error". `result` and `error` may be null; on a transport failure, or a reply that is no
    // object, neither is touched.
    bool CeRpcInvoke(std::string_view method, const ParamsWriter& params, norvjson::value* result,
                     std::uint64_t transactionId = 0, norvjson::value* error = nullptr);

    norvjson::value CeRpcReadImpl(std::string_view method, std::span<const std::string_view> paths,
                                  std::uint64_t transactionId, std::uint32_t options);
    // result[path][flag] as a 32-bit integer; -1 when missing or not an integer.
    std::int32_t CeRpcReadFlag(std::string_view path, std::string_view flag,
                               std::uint64_t transactionId);
    // True when the call succeeded and result[path][flag] is the integer 0.
    bool CeRpcWriteFlag(std::string_view path, std::string_view flag, std::int64_t value,
                        std::uint64_t transactionId);
    // An empty `values` writer throws std::bad_function_call.
    bool CeRpcWrite(const ParamsWriter& values, std::uint64_t transactionId);
    // `index` 0 appends; any other index inserts there.
    bool CeRpcArrayAdd(std::string_view path, const ParamsWriter& values,
                       std::uint64_t transactionId, std::uint32_t index);
    bool CeRpcArrayRemove(std::string_view path, std::span<const std::int32_t> indices,
                          std::uint64_t transactionId);
    norvjson::value CeRpcGetActiveProfile(std::string_view userPathProfiles,
                                          std::uint64_t transactionId);
    norvjson::value CeRpcComputePassword(std::string_view password, int algorithm);
    // Empty when the result is not text.
    std::string CeRpcGenerateGuid(std::uint64_t transactionId);
    // `version` and `policy` are sent only when not empty. The result is the edit's
    // transaction when it is a non-negative integer; anything else opens none.
    Transaction CeRpcStartPolicyEdit(std::string_view product, std::string_view version,
                                     std::string_view policy);
    std::string CeRpcSavePolicy(std::uint64_t transactionId);
    // (matches, answered): `answered` is true on success, and on failure only when the
    // engine gave a true "error", so that a refusal and a missing answer differ.
    std::pair<bool, bool> CeRpcVerifyPassword(std::string_view password,
                                              std::string_view passwordHash);
    // The engine's merge of the policies, in the given order; empty when the call failed or
    // its result is not a text.
    std::string CeRpcMergePolicies(std::span<const std::string_view> policies,
                                   std::uint64_t transactionId);

    // Tests only: the next request gets id 1 again.
    static void resetRequestCounterForTesting();

protected:
    IReporting* reporting() const { return reporting_; }
    // A transaction of this client named by a call's result: the result when it is a
    // non-negative integer, else id 0 (none).
    Transaction transactionOf(const norvjson::value& result);

private:
    IReporting* reporting_;
};

// Writes the value into the writer, under `key` when the writer is inside an object: members
// in document order, null as the bare word. False for an undefined value (anywhere inside),
// which writes nothing of itself.
bool writeJsonValue(const norvjson::value& value, norvjson::writer<char>& writer,
                    norvjson::writer<char>::key_type key);
