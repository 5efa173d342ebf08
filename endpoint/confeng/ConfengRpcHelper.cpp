#include "endpoint/confeng/ConfengRpcHelper.h"

#include <exception>
#include <limits>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace {

// Shared by every helper of the process: the engine matches replies to requests by id.
std::atomic<std::uint64_t> confengRequestCounter{0};

// Reply documents nest far less deeply; the bound keeps a hostile reply from exhausting
// the stack of the parser.
constexpr unsigned kConfengReplyNesting = 500;

}  // namespace

ConfengRpcHelper::Transaction& ConfengRpcHelper::Transaction::operator=(
    Transaction&& other) noexcept {
    if (this != &other) {
        close();
        id_ = std::exchange(other.id_, 0);
        client_ = other.client_;
    }
    return *this;
}

void ConfengRpcHelper::Transaction::close() noexcept {
    if (id_ == 0 || client_ == nullptr) {
        id_ = 0;
        return;
    }
    const std::uint64_t id = std::exchange(id_, 0);
    // A close runs in destructors, also while an exception unwinds: whatever the transport
    // throws is logged and dropped here rather than ending the process.
    try {
        client_->CeRpcInvoke("_CE.rpc_api.transaction_close", {}, nullptr, id, nullptr);
    } catch (const std::exception& e) {
        logFormatted(client_->reporting_ != nullptr ? client_->reporting_ : dummyReporting(), e,
                     ReportingLevelError, "ConfengRpcHelper: failed to close transaction {}", id);
    } catch (...) {
        logFormatted(client_->reporting_ != nullptr ? client_->reporting_ : dummyReporting(),
                     ReportingLevelError, "ConfengRpcHelper: failed to close transaction {}", id);
    }
}

void ConfengRpcHelper::resetRequestCounterForTesting() {
    confengRequestCounter.store(0);
}

bool ConfengRpcHelper::CeRpcInvoke(std::string_view method, const ParamsWriter& params,
                                   norvjson::value* result, std::uint64_t transactionId,
                                   norvjson::value* error) {
    norvjson::writer<char> request(norvjson::writer<char>::root_object, true);
    request.writeValue("id", confengRequestCounter.fetch_add(1) + 1);
    request.writeValue("method", method);
    request.beginObject("params");
    if (transactionId != 0) {
        request.writeValue("transaction_id", transactionId);
    }
    if (params) {
        params(request);
    }
    const std::string text = request.str();

    std::string reply;
    if (!sendRequest(text.c_str(), reply)) {
        return false;
    }
    const norvjson::value root =
        norvjson::value::from_string(reply.c_str(), reply.size(), 0, kConfengReplyNesting);
    // An empty reply, one that is not JSON, one whose root is no object, and an object that
    // holds no "result" and no error ("{}", a bare "id") carry no answer: the engine did not
    // answer the call, and a caller must not take it for a password that matched or a value
    // that was written. A "result" that is null is an answer.
    if (!root.is_object()) {
        return false;
    }
    const norvjson::value replyError = root["error"];
    if (replyError.is_undefined() || replyError.is_null()) {
        const norvjson::value replyResult = root["result"];
        if (replyResult.is_undefined()) {
            return false;
        }
        if (result != nullptr) {
            *result = replyResult;
        }
        return true;
    }
    if (error != nullptr) {
        *error = replyError;
    }
    return false;
}

norvjson::value ConfengRpcHelper::CeRpcReadImpl(std::string_view method,
                                                std::span<const std::string_view> paths,
                                                std::uint64_t transactionId,
                                                std::uint32_t options) {
    norvjson::value result;
    CeRpcInvoke(
        method,
        [&](norvjson::writer<char>& out) {
            out.beginArray("paths");
            for (const auto path : paths) {
                out.writeValue(nullptr, path);
            }
            out.endArray();
            if (options & changed_from_default) {
                out.writeValue("changed_from_default", true);
            }
            if (options & changed_in_transaction) {
                out.writeValue("changed_in_transaction", true);
            }
            if (options & translateResId) {
                out.writeValue("translateResId", true);
            }
            if (options & skip_passwords) {
                out.writeValue("skip_passwords", true);
            }
            if (options & target_local) {
                out.writeValue("target", "local");
            }
            if (options & target_zoa) {
                out.writeValue("target", "zoa");
            }
        },
        &result, transactionId);
    return result;
}

std::int32_t ConfengRpcHelper::CeRpcReadFlag(std::string_view path, std::string_view flag,
                                             std::uint64_t transactionId) {
    norvjson::value result;
    CeRpcInvoke(
        "_CE.rpc_api.value_flags_get",
        [&](norvjson::writer<char>& out) {
            out.beginObject("paths");
            out.writeValue(path, flag);
            out.endObject();
        },
        &result, transactionId);
    const norvjson::value member =
        result[norvjson::value(std::string(path).c_str())][std::string(flag).c_str()];
    // is_int takes numbers up to 2^32-1, which get_int would cut to their low 32 bits.
    if (!member.is_int64()) {
        return -1;
    }
    const std::int64_t number = member.get_int64(-1);
    return number >= std::numeric_limits<std::int32_t>::min() &&
                   number <= std::numeric_limits<std::int32_t>::max()
               ? static_cast<std::int32_t>(number)
               : -1;
}

bool ConfengRpcHelper::CeRpcWriteFlag(std::string_view path, std::string_view flag,
                                      std::int64_t value, std::uint64_t transactionId) {
    norvjson::value result;
    const bool ok = CeRpcInvoke(
        "_CE.rpc_api.subtree_value_flags_change",
        [&](norvjson::writer<char>& out) {
            out.beginArray("values");
            out.beginObject();
            out.writeValue("full_path", path);
            out.writeValue("flag_name", flag);
            out.writeValue("value", value);
            out.endObject();
            out.endArray();
        },
        &result, transactionId);
    const norvjson::value member =
        result[norvjson::value(std::string(path).c_str())][std::string(flag).c_str()];
    return ok && member.is_int() && member.get_int64(-1) == 0;
}

bool ConfengRpcHelper::CeRpcWrite(const ParamsWriter& values, std::uint64_t transactionId) {
    return CeRpcInvoke(
        "_CE.rpc_api.screen_values_set",
        [&](norvjson::writer<char>& out) {
            out.beginObject("values");
            values(out);
            out.endObject();
        },
        nullptr, transactionId);
}

bool ConfengRpcHelper::CeRpcArrayAdd(std::string_view path, const ParamsWriter& values,
                                     std::uint64_t transactionId, std::uint32_t index) {
    return CeRpcInvoke(
        "_CE.rpc_api.array_member_add",
        [&](norvjson::writer<char>& out) {
            out.writeValue("path", path);
            out.beginArray("values");
            values(out);
            out.endArray();
            if (index != 0) {
                out.writeValue("mode", "insert");
                out.writeValue("index", index);
            }
        },
        nullptr, transactionId);
}

bool ConfengRpcHelper::CeRpcArrayRemove(std::string_view path,
                                        std::span<const std::int32_t> indices,
                                        std::uint64_t transactionId) {
    return CeRpcInvoke(
        "_CE.rpc_api.array_member_remove",
        [&](norvjson::writer<char>& out) {
            out.writeValue("path", path);
            out.beginArray("indices");
            for (const auto index : indices) {
                out.writeValue(nullptr, index);
            }
            out.endArray();
        },
        nullptr, transactionId);
}

norvjson::value ConfengRpcHelper::CeRpcGetActiveProfile(std::string_view userPathProfiles,
                                                        std::uint64_t transactionId) {
    norvjson::value result;
    CeRpcInvoke(
        "_CE.rpc_api.profile_get_active",
        [&](norvjson::writer<char>& out) {
            out.writeValue("user_path_profile_arr", userPathProfiles);
        },
        &result, transactionId);
    return result;
}

norvjson::value ConfengRpcHelper::CeRpcComputePassword(std::string_view password, int algorithm) {
    norvjson::value result;
    CeRpcInvoke(
        "_CE.rpc_api.compute_password",
        [&](norvjson::writer<char>& out) {
            out.writeValue("algorithm", algorithm);
            out.writeValue("password", password);
        },
        &result);
    return result;
}

std::string ConfengRpcHelper::CeRpcGenerateGuid(std::uint64_t transactionId) {
    norvjson::value result;
    CeRpcInvoke("_CE.rpc_api.generate_guid", {}, &result, transactionId);
    return result.is_string() ? std::string(result.get_string().view()) : std::string();
}

ConfengRpcHelper::Transaction ConfengRpcHelper::CeRpcStartPolicyEdit(std::string_view product,
                                                                     std::string_view version,
                                                                     std::string_view policy) {
    norvjson::value result;
    CeRpcInvoke(
        "_CE.rpc_api.start_policy_edit",
        [&](norvjson::writer<char>& out) {
            out.writeValue("product", product);
            if (!version.empty()) {
                out.writeValue("version", version);
            }
            if (!policy.empty()) {
                out.writeValue("policy", policy);
            }
        },
        &result);
    return transactionOf(result);
}

std::string ConfengRpcHelper::CeRpcSavePolicy(std::uint64_t transactionId) {
    norvjson::value result;
    CeRpcInvoke("_CE.rpc_api.save_policy", {}, &result, transactionId);
    return result.is_string() ? std::string(result.get_string().view()) : std::string();
}

std::pair<bool, bool> ConfengRpcHelper::CeRpcVerifyPassword(std::string_view password,
                                                            std::string_view passwordHash) {
    norvjson::value error;
    const bool ok = CeRpcInvoke(
        "_CE.rpc_api.verify_password",
        [&](norvjson::writer<char>& out) {
            out.writeValue("password", password);
            out.writeValue("password_hash", passwordHash);
        },
        nullptr, 0, &error);
    return {ok, ok || error.is_true()};
}

std::string ConfengRpcHelper::CeRpcMergePolicies(std::span<const std::string_view> policies,
                                                 std::uint64_t transactionId) {
    norvjson::value result;
    CeRpcInvoke(
        "_CE.rpc_api.merge_policies",
        [&](norvjson::writer<char>& out) {
            out.beginArray("policies");
            for (const auto policy : policies) {
                out.writeValue(nullptr, policy);
            }
            out.endArray();
        },
        &result, transactionId);
    // get_string would also turn a number or a boolean into its text.
    return result.is_string() ? std::string(result.get_string("").view()) : std::string();
}

ConfengRpcHelper::Transaction ConfengRpcHelper::transactionOf(const norvjson::value& result) {
    // Only a non-negative integer names a transaction: a negative one would wrap to a huge
    // id, and a text or a boolean would read as a number that the engine never gave.
    return Transaction(result.is_uint64() ? result.get_uint64(0) : 0, this);
}

bool writeJsonValue(const norvjson::value& value, norvjson::writer<char>& writer,
                    norvjson::writer<char>::key_type key) {
    bool written = true;
    switch (value.type()) {
        case norvjson::node_undefined:
            return false;
        case norvjson::node_object:
            writer.beginObject(key);
            for (auto it = value.begin(); it != value.end() && written; ++it) {
                written = writeJsonValue(*it, writer, it.key().view());
            }
            writer.endObject();
            break;
        case norvjson::node_array:
            writer.beginArray(key);
            for (auto it = value.begin(); it != value.end() && written; ++it) {
                written = writeJsonValue(*it, writer, nullptr);
            }
            writer.endArray();
            break;
        case norvjson::node_bool:
            writer.writeValue(key, value.get_bool());
            break;
        case norvjson::node_int:
            writer.writeValue(key, value.get_int64());
            break;
        case norvjson::node_uint:
            writer.writeValue(key, value.get_uint64());
            break;
        case norvjson::node_double:
            writer.writeValue(key, value.get_double());
            break;
        case norvjson::node_string:
            writer.writeValue(key, value.get_string().view());
            break;
        default:
            // null as the bare literal, not as a string
            writer.setRaw(true);
            writer.writeValue(key, "null");
            writer.setRaw(false);
            break;
    }
    return written;
}
