#include "endpoint/policy/AgentPolicyReaders.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/SplitString.h"

namespace ce_policy {

namespace {

const JsonValue& wrappedValueOf(const JsonValue& object, const std::string& name) {
    return *object.asObject()->get(name)->asObject()->get("ce_value");
}

bool isJsonNumber(const JsonValue& value) {
    return value.isInteger() || value.isUnsigned() || value.isDouble();
}

// A number above the signed 64-bit range would otherwise read as a negative one.
std::int64_t policyNumber(const JsonValue& value) {
    if (value.isUnsigned()) {
        throw JsonParserError(value.line(), "Integer out of range");
    }
    return value.asInt64();
}

// Base 10 from the start: leading white space and one sign, up to the first non-digit.
std::int64_t decimalPrefix(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) {
        throw JsonParserError(std::uint64_t{0}, "Integer conversion failed");
    }
    return value;
}

std::int64_t plainInteger(const JsonValue& object, const std::string& name) {
    const auto value = object.asObject()->get(name);
    if (!isJsonNumber(*value)) {
        throw JsonParserError(value->line(), "The value can not be converted to int type");
    }
    return policyNumber(*value);
}

template <class T, class ReadElement>
void readWrappedList(const JsonValue& object, const std::string& name,
                     std::optional<std::vector<T>>& target, ReadElement readElement) {
    try {
        const auto list = object.asObject()->get(name);
        const JsonObject* members = list->asObject();
        const std::string order = members->get("ce_array_order")->asString();
        std::vector<T> elements;
        for (const auto& piece : utils::splitString(order, ',')) {
            elements.push_back(readElement(*members->get(piece)));
        }
        target = std::move(elements);
    } catch (const JsonParserError&) {
    }
}

template <class T, class ReadElement>
void readPlainList(const JsonValue& object, const std::string& name,
                   std::optional<std::vector<T>>& target, ReadElement readElement) {
    try {
        const auto list = object.asObject()->get(name);
        std::vector<T> elements;
        for (const auto& element : *list->asArray()) {
            elements.push_back(readElement(*element));
        }
        target = std::move(elements);
    } catch (const JsonParserError&) {
    }
}

void readWrappedIntegerMember(const JsonValue& object, const std::string& name,
                              std::optional<std::int64_t>& target) {
    try {
        target = getWrappedInteger(object, name);
    } catch (const JsonParserError&) {
    }
}

void readPlainIntegerMember(const JsonValue& object, const std::string& name,
                            std::optional<std::int64_t>& target) {
    try {
        target = plainInteger(object, name);
    } catch (const JsonParserError&) {
    }
}

// The encodings differ only in how a scalar or a list is spelled; the walk over sections and
// structures below is one for both.
struct WrappedEncoding {
    static void text(const JsonValue& o, const std::string& n, std::optional<std::string>& t) {
        readWrappedString(o, n, t);
    }
    static void integer(const JsonValue& o, const std::string& n, std::optional<std::int64_t>& t) {
        readWrappedIntegerMember(o, n, t);
    }
    static void flag(const JsonValue& o, const std::string& n, std::optional<bool>& t) {
        readWrappedFlag(o, n, t);
    }
    static void textList(const JsonValue& o, const std::string& n, std::optional<TextList>& t) {
        readWrappedTextList(o, n, t);
    }
    static void proxy(const JsonValue& o, const std::string& n, std::optional<ProxyPolicy>& t) {
        readWrappedProxy(o, n, t);
    }
    template <class T, class ReadElement>
    static void list(const JsonValue& o, const std::string& n, std::optional<std::vector<T>>& t,
                     ReadElement readElement) {
        readWrappedList(o, n, t, readElement);
    }
};

struct PlainEncoding {
    static void text(const JsonValue& o, const std::string& n, std::optional<std::string>& t) {
        readPlainString(o, n, t);
    }
    static void integer(const JsonValue& o, const std::string& n, std::optional<std::int64_t>& t) {
        readPlainIntegerMember(o, n, t);
    }
    static void flag(const JsonValue& o, const std::string& n, std::optional<bool>& t) {
        readPlainFlag(o, n, t);
    }
    static void textList(const JsonValue& o, const std::string& n, std::optional<TextList>& t) {
        readPlainTextList(o, n, t);
    }
    static void proxy(const JsonValue& o, const std::string& n, std::optional<ProxyPolicy>& t) {
        readPlainProxy(o, n, t);
    }
    template <class T, class ReadElement>
    static void list(const JsonValue& o, const std::string& n, std::optional<std::vector<T>>& t,
                     ReadElement readElement) {
        readPlainList(o, n, t, readElement);
    }
};

template <class Encoding>
void readProxyMember(const JsonValue& object, const std::string& name,
                     std::optional<ProxyPolicy>& target) {
    try {
        const auto member = object.asObject()->find(name);
        if (!member) {
            return;
        }
        ProxyPolicy proxy;
        if (const JsonObject* parts = member->isObject() ? member->asObject() : nullptr) {
            if (const auto connection = parts->find("connection")) {
                ProxyConnectionPolicy& c = proxy.connection.emplace();
                Encoding::text(*connection, "host", c.host);
                Encoding::integer(*connection, "port", c.port);
            }
            if (const auto credentials = parts->find("credentials")) {
                ProxyCredentialsPolicy& c = proxy.credentials.emplace();
                Encoding::text(*credentials, "name", c.name);
                Encoding::text(*credentials, "password", c.password);
            }
        }
        Encoding::flag(*member, "direct_connection_fallback", proxy.direct_connection_fallback);
        Encoding::flag(*member, "enabled", proxy.enabled);
        target = std::move(proxy);
    } catch (const JsonParserError&) {
    }
}

template <class Encoding>
CertificateAuthorityPolicy readAuthority(const JsonValue& element) {
    CertificateAuthorityPolicy authority;
    Encoding::text(element, "caData", authority.caData);
    Encoding::text(element, "caName", authority.caName);
    return authority;
}

template <class Encoding>
HashSetupPolicy readHashSetup(const JsonValue& element) {
    HashSetupPolicy entry;
    Encoding::text(element, "sha1_hash", entry.sha1_hash);
    Encoding::text(element, "sha256_hash", entry.sha256_hash);
    Encoding::integer(element, "block_status_enum", entry.block_status_enum);
    return entry;
}

// A section that is present replaces what the policy held, even when none of its members
// could be read; an absent one leaves it as it was.
template <class T, class ReadSection>
void readSection(const JsonObject& agent, const char* name, std::optional<T>& target,
                 ReadSection readSection) {
    if (const auto section = agent.find(name)) {
        target = readSection(*section);
    }
}

template <class E>
void readAgentPolicy(const std::shared_ptr<JsonValue>& agentValue, AgentPolicy& policy) {
    if (!agentValue || !agentValue->isObject()) {
        return;
    }
    const JsonObject& agent = *agentValue->asObject();
    readSection(agent, "connection", policy.connection, [](const JsonValue& s) {
        ConnectionPolicy p;
        E::text(s, "IpAddressOrHostname", p.IpAddressOrHostname);
        E::integer(s, "Port", p.Port);
        return p;
    });
    readSection(agent, "cloud", policy.cloud, [](const JsonValue& s) {
        CloudPolicy p;
        if (s.isObject()) {
            readSection(*s.asObject(), "certificate", p.certificate, [](const JsonValue& c) {
                CertificatePolicy certificate;
                E::text(c, "password", certificate.password);
                E::text(c, "blob", certificate.blob);
                return certificate;
            });
        }
        return p;
    });
    E::list(*agentValue, "ca", policy.ca, readAuthority<E>);
    readSection(agent, "performance", policy.performance, [](const JsonValue& s) {
        PerformancePolicy p;
        E::integer(s, "send_events_to_server_interval", p.send_events_to_server_interval);
        return p;
    });
    readSection(agent, "additional_hashes", policy.additional_hashes, [](const JsonValue& s) {
        AdditionalHashesPolicy p;
        E::flag(s, "calculate_md5", p.calculate_md5);
        return p;
    });
    readSection(agent, "logging", policy.logging, [](const JsonValue& s) {
        LoggingPolicy p;
        E::integer(s, "trace_log_verbosity", p.trace_log_verbosity);
        return p;
    });
    readSection(agent, "proxy_configuration", policy.proxy_configuration, [](const JsonValue& s) {
        ProxyConfigurationPolicy p;
        E::integer(s, "type", p.type);
        E::proxy(s, "global", p.global);
        E::proxy(s, "replication", p.replication);
        E::proxy(s, "norv_services", p.norv_services);
        return p;
    });
    E::text(*agentValue, "filters", policy.filters);
    E::flag(*agentValue, "evaluate_detections_on_server", policy.evaluate_detections_on_server);
    readSection(agent, "setup", policy.setup, [](const JsonValue& s) {
        SetupPolicy p;
        E::text(s, "lock_password_public_key", p.lock_password_public_key);
        return p;
    });
    readSection(
        agent, "reputation_exceptions", policy.reputation_exceptions, [](const JsonValue& s) {
            ReputationExceptionsPolicy p;
            E::textList(s, "reputation_exceptions_list", p.reputation_exceptions_list);
            E::textList(s, "reputation_exceptions_linux_list", p.reputation_exceptions_linux_list);
            E::textList(s, "reputation_exceptions_macOS_list", p.reputation_exceptions_macOS_list);
            E::textList(s, "reputation_exceptions_prefixes_macOS_list",
                        p.reputation_exceptions_prefixes_macOS_list);
            E::integer(s, "reputation_trust_level_enum", p.reputation_trust_level_enum);
            E::textList(s, "reputation_signer_name_list", p.reputation_signer_name_list);
            E::integer(s, "reputation_sign_type_enum", p.reputation_sign_type_enum);
            return p;
        });
    readSection(agent, "dlls_processing", policy.dlls_processing, [](const JsonValue& s) {
        DllsProcessingPolicy p;
        E::textList(s, "monitored_dlls_list", p.monitored_dlls_list);
        return p;
    });
    readSection(agent, "blocked_entities", policy.blocked_entities, [](const JsonValue& s) {
        BlockedEntitiesPolicy p;
        E::list(s, "hashes_setup_list", p.hashes_setup_list, readHashSetup<E>);
        return p;
    });
}

// The listing.
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string memberName(const std::string& parent, const char* name) {
    return fmt::format("{}.{}", parent, name);
}

void listValue(Pairs& out, const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        out.emplace_back(name, *value);
    }
}
void listValue(Pairs& out, const std::string& name, const std::optional<std::int64_t>& value) {
    if (value) {
        out.emplace_back(name, std::to_string(*value));
    }
}
void listValue(Pairs& out, const std::string& name, const std::optional<bool>& value) {
    if (value) {
        out.emplace_back(name, *value ? "true" : "false");
    }
}
void listValue(Pairs& out, const std::string& name, const std::optional<TextList>& value) {
    if (value) {
        for (const auto& element : *value) {
            out.emplace_back(name, element);
        }
    }
}

void listProxy(Pairs& out, const std::string& name, const std::optional<ProxyPolicy>& proxy) {
    if (!proxy) {
        return;
    }
    if (proxy->connection) {
        const std::string connection = memberName(name, "connection");
        listValue(out, memberName(connection, "host"), proxy->connection->host);
        listValue(out, memberName(connection, "port"), proxy->connection->port);
    }
    if (proxy->credentials) {
        listValue(out, memberName(memberName(name, "credentials"), "name"),
                  proxy->credentials->name);
    }
    listValue(out, memberName(name, "direct_connection_fallback"),
              proxy->direct_connection_fallback);
    listValue(out, memberName(name, "enabled"), proxy->enabled);
}

}  // namespace

std::string getWrappedString(const JsonValue& object, const std::string& name) {
    return wrappedValueOf(object, name).asString();
}

std::int64_t getWrappedInteger(const JsonValue& object, const std::string& name) {
    const JsonValue& value = wrappedValueOf(object, name);
    if (value.isString()) {
        return decimalPrefix(value.text());
    }
    const std::int64_t number = policyNumber(value);
    // Cutting to 32 bits would turn 4294967297 into 1: a port or interval that silently
    // changes. Such a number is refused instead, and the member stays unset.
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        throw JsonParserError(value.line(), "Integer out of range");
    }
    return number;
}

void readWrappedString(const JsonValue& object, const std::string& name,
                       std::optional<std::string>& target) {
    try {
        target = getWrappedString(object, name);
    } catch (const JsonParserError&) {
    }
}

void readWrappedFlag(const JsonValue& object, const std::string& name,
                     std::optional<bool>& target) {
    try {
        target = getWrappedInteger(object, name) != 0;
    } catch (const JsonParserError&) {
    }
}

void readWrappedTextList(const JsonValue& object, const std::string& name,
                         std::optional<TextList>& target) {
    readWrappedList(object, name, target, [](const JsonValue& element) {
        return element.asObject()->get("ce_value")->asString();
    });
}

void readWrappedProxy(const JsonValue& object, const std::string& name,
                      std::optional<ProxyPolicy>& target) {
    readProxyMember<WrappedEncoding>(object, name, target);
}

void readPlainString(const JsonValue& object, const std::string& name,
                     std::optional<std::string>& target) {
    try {
        target = object.asObject()->get(name)->asString();
    } catch (const JsonParserError&) {
    }
}

void readPlainFlag(const JsonValue& object, const std::string& name, std::optional<bool>& target) {
    try {
        target = plainInteger(object, name) != 0;
    } catch (const JsonParserError&) {
    }
}

void readPlainTextList(const JsonValue& object, const std::string& name,
                       std::optional<TextList>& target) {
    readPlainList(object, name, target,
                  [](const JsonValue& element) { return element.asString(); });
}

void readPlainProxy(const JsonValue& object, const std::string& name,
                    std::optional<ProxyPolicy>& target) {
    readProxyMember<PlainEncoding>(object, name, target);
}

void readWrappedAgentPolicy(const std::shared_ptr<JsonValue>& agent, AgentPolicy& policy) {
    readAgentPolicy<WrappedEncoding>(agent, policy);
}

void readPlainAgentPolicy(const std::shared_ptr<JsonValue>& agent, AgentPolicy& policy) {
    readAgentPolicy<PlainEncoding>(agent, policy);
}

std::vector<std::pair<std::string, std::string>> listAgentPolicy(
    const std::optional<AgentPolicy>& policy, const std::string& prefix) {
    Pairs out;
    if (!policy) {
        return out;
    }
    const AgentPolicy& p = *policy;
    if (p.connection) {
        const std::string name = memberName(prefix, "connection");
        listValue(out, memberName(name, "IpAddressOrHostname"), p.connection->IpAddressOrHostname);
        listValue(out, memberName(name, "Port"), p.connection->Port);
    }
    if (p.cloud && p.cloud->certificate) {
        listValue(out, memberName(memberName(memberName(prefix, "cloud"), "certificate"), "blob"),
                  p.cloud->certificate->blob);
    }
    if (p.ca) {
        const std::string name = memberName(prefix, "ca");
        for (const auto& authority : *p.ca) {
            listValue(out, memberName(name, "caData"), authority.caData);
            listValue(out, memberName(name, "caName"), authority.caName);
        }
    }
    if (p.performance) {
        listValue(out,
                  memberName(memberName(prefix, "performance"), "send_events_to_server_interval"),
                  p.performance->send_events_to_server_interval);
    }
    if (p.additional_hashes) {
        listValue(out, memberName(memberName(prefix, "additional_hashes"), "calculate_md5"),
                  p.additional_hashes->calculate_md5);
    }
    if (p.logging) {
        listValue(out, memberName(memberName(prefix, "logging"), "trace_log_verbosity"),
                  p.logging->trace_log_verbosity);
    }
    if (p.proxy_configuration) {
        const std::string name = memberName(prefix, "proxy_configuration");
        listValue(out, memberName(name, "type"), p.proxy_configuration->type);
        listProxy(out, memberName(name, "global"), p.proxy_configuration->global);
        listProxy(out, memberName(name, "replication"), p.proxy_configuration->replication);
        listProxy(out, memberName(name, "norv_services"), p.proxy_configuration->norv_services);
    }
    listValue(out, memberName(prefix, "filters"), p.filters);
    listValue(out, memberName(prefix, "evaluate_detections_on_server"),
              p.evaluate_detections_on_server);
    if (p.setup) {
        listValue(out, memberName(memberName(prefix, "setup"), "lock_password_public_key"),
                  p.setup->lock_password_public_key);
    }
    if (p.reputation_exceptions) {
        const auto& r = *p.reputation_exceptions;
        const std::string name = memberName(prefix, "reputation_exceptions");
        listValue(out, memberName(name, "reputation_exceptions_list"),
                  r.reputation_exceptions_list);
        listValue(out, memberName(name, "reputation_exceptions_linux_list"),
                  r.reputation_exceptions_linux_list);
        listValue(out, memberName(name, "reputation_exceptions_macOS_list"),
                  r.reputation_exceptions_macOS_list);
        listValue(out, memberName(name, "reputation_exceptions_prefixes_macOS_list"),
                  r.reputation_exceptions_prefixes_macOS_list);
        listValue(out, memberName(name, "reputation_trust_level_enum"),
                  r.reputation_trust_level_enum);
        listValue(out, memberName(name, "reputation_signer_name_list"),
                  r.reputation_signer_name_list);
        listValue(out, memberName(name, "reputation_sign_type_enum"), r.reputation_sign_type_enum);
    }
    if (p.dlls_processing) {
        listValue(out, memberName(memberName(prefix, "dlls_processing"), "monitored_dlls_list"),
                  p.dlls_processing->monitored_dlls_list);
    }
    if (p.blocked_entities && p.blocked_entities->hashes_setup_list) {
        const std::string name =
            memberName(memberName(prefix, "blocked_entities"), "hashes_setup_list");
        for (const auto& entry : *p.blocked_entities->hashes_setup_list) {
            listValue(out, memberName(name, "sha1_hash"), entry.sha1_hash);
            listValue(out, memberName(name, "sha256_hash"), entry.sha256_hash);
            listValue(out, memberName(name, "block_status_enum"), entry.block_status_enum);
        }
    }
    return out;
}

}  // namespace ce_policy
