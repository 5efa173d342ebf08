#include "update/repository/SupportPolicy.h"

#include <sstream>

namespace {

norvjson::value policyMember(const norvjson::value& node, const char* key) {
    return node[norvjson::value(key)];
}

std::optional<std::int64_t> policyInteger(const norvjson::value& node, const char* key) {
    const norvjson::value member = policyMember(node, key);
    if (member.type() != norvjson::node_int) {
        return std::nullopt;
    }
    return member.get_int64(0);
}

std::optional<std::int32_t> policyInteger32(const norvjson::value& node, const char* key) {
    const std::optional<std::int64_t> number = policyInteger(node, key);
    if (!number) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*number);
}

std::optional<std::string> policyText(const norvjson::value& node, const char* key) {
    const norvjson::value member = policyMember(node, key);
    if (!member.is_string()) {
        return std::nullopt;
    }
    return std::string(member.get_string("").view());
}

SupportPolicyTerms parseSupportPolicyTerms(const norvjson::value& terms) {
    SupportPolicyTerms read;
    read.policy_category_id = policyInteger(terms, "policy_category_id");
    read.policy_category_revision_id = policyInteger(terms, "policy_category_revision_id");
    read.full_support_start_date = policyText(terms, "full_support_start_date");
    read.full_support_minimum_end_date = policyText(terms, "full_support_minimum_end_date");
    read.full_support_end_date = policyText(terms, "full_support_end_date");
    read.limited_support_start_date = policyText(terms, "limited_support_start_date");
    read.limited_support_end_date = policyText(terms, "limited_support_end_date");
    read.extended_support_start_date = policyText(terms, "extended_support_start_date");
    read.extended_support_end_date = policyText(terms, "extended_support_end_date");
    read.end_of_support_end_date = policyText(terms, "end_of_support_end_date");
    const norvjson::value eligible = policyMember(terms, "eligible_for_extended_support");
    if (eligible.is_bool()) {
        read.eligible_for_extended_support = eligible.get_bool(false);
    }
    return read;
}

OsSupportEntry parseOsSupportEntry(const norvjson::value& entry) {
    OsSupportEntry read;
    if (!entry.is_object()) {
        return read;
    }
    read.family_id = policyInteger32(entry, "family_id");
    read.edition_id = policyInteger32(entry, "edition_id");
    read.distribution_id = policyInteger32(entry, "distribution_id");
    read.bitness = policyInteger(entry, "bitness");
    const norvjson::value versions = policyMember(entry, "versions");
    if (versions.is_object()) {
        read.versions =
            OsSupportVersions{policyInteger(policyMember(versions, "start"), "version_id"),
                              policyInteger(policyMember(versions, "end"), "version_id")};
    }
    return read;
}

// An absent field leaves its label alone on the line.
template <typename T>
void writePolicyLine(std::ostream& stream, const char* label, const std::optional<T>& field) {
    stream << label;
    if (field) {
        if constexpr (std::is_same_v<T, bool>) {
            stream << (*field ? 1 : 0);
        } else {
            stream << *field;
        }
    }
    stream << '\n';
}

void writeVersionBound(std::ostream& stream, const char* label,
                       const std::optional<std::int64_t>& bound) {
    stream << label;
    if (bound) {
        stream << "{ version_id: " << *bound << " }";
    }
    stream << '\n';
}

}  // namespace

std::vector<SupportPolicy> parseSupportPolicies(const char* text, std::size_t length) {
    std::vector<SupportPolicy> policies;
    const norvjson::value root = norvjson::value::from_string(text, length, 0, 500);
    const norvjson::value list = policyMember(root, "support_policies");
    if (!list.is_array()) {
        return policies;
    }
    for (const norvjson::value& policy : list) {
        if (policy.is_object()) {
            policies.push_back(parseSupportPolicy(policy));
        }
    }
    return policies;
}

SupportPolicy parseSupportPolicy(const norvjson::value& policy) {
    SupportPolicy read;
    read.major = policyInteger(policy, "major_version");
    read.minor = policyInteger(policy, "minor_version");
    const norvjson::value terms = policyMember(policy, "norv_support");
    if (terms.is_object()) {
        read.norv_support = parseSupportPolicyTerms(terms);
    }
    const norvjson::value entries = policyMember(policy, "os_support");
    if (entries.is_array()) {
        for (const norvjson::value& entry : entries) {
            read.os_support.push_back(parseOsSupportEntry(entry));
        }
    }
    return read;
}

std::optional<SupportPolicy> GetSupportPolicy(const std::vector<SupportPolicy>& policies,
                                              Repository::ILoggable* logger, std::int16_t major,
                                              std::int16_t minor) {
    Repository::logTo(logger, 2, "GetSupportPolicy: App version %d.%d", major, minor);
    for (const SupportPolicy& policy : policies) {
        if (policy.major == std::int64_t{major} && policy.minor == std::int64_t{minor}) {
            if (logger != nullptr) {
                Repository::logTo(logger, 2,
                                  "Found matching support policy by major & minor. Policy:\n%s",
                                  formatSupportPolicy(policy).c_str());
            }
            return policy;
        }
    }
    for (const SupportPolicy& policy : policies) {
        if (policy.major == std::int64_t{major} && !policy.minor) {
            if (logger != nullptr) {
                Repository::logTo(logger, 2,
                                  "Found matching support policy by major only. Policy:\n%s",
                                  formatSupportPolicy(policy).c_str());
            }
            return policy;
        }
    }
    Repository::logTo(logger, 2, "Could not find matching support policy.");
    return std::nullopt;
}

std::string formatSupportPolicy(const SupportPolicy& policy) {
    std::ostringstream stream;
    stream << "{\n";
    writePolicyLine(stream, "major: ", policy.major);
    writePolicyLine(stream, "minor: ", policy.minor);
    stream << "norv_support: ";
    if (const auto& terms = policy.norv_support) {
        stream << "{\n";
        writePolicyLine(stream, "policy_category_id: ", terms->policy_category_id);
        writePolicyLine(stream,
                        "policy_category_revision_id: ", terms->policy_category_revision_id);
        writePolicyLine(stream, "full_support_start_date: ", terms->full_support_start_date);
        writePolicyLine(stream,
                        "full_support_minimum_end_date: ", terms->full_support_minimum_end_date);
        writePolicyLine(stream, "full_support_end_date: ", terms->full_support_end_date);
        writePolicyLine(stream, "limited_support_start_date: ", terms->limited_support_start_date);
        writePolicyLine(stream, "limited_support_end_date: ", terms->limited_support_end_date);
        writePolicyLine(stream,
                        "extended_support_start_date: ", terms->extended_support_start_date);
        writePolicyLine(stream, "extended_support_end_date: ", terms->extended_support_end_date);
        writePolicyLine(stream, "end_of_support_end_date: ", terms->end_of_support_end_date);
        writePolicyLine(stream,
                        "eligible_for_extended_support: ", terms->eligible_for_extended_support);
        stream << '}';
    }
    stream << "\nos_support: [";
    bool first = true;
    for (const OsSupportEntry& entry : policy.os_support) {
        stream << (first ? "{\n" : ",{\n");
        first = false;
        writePolicyLine(stream, "family_id: ", entry.family_id);
        writePolicyLine(stream, "edition_id: ", entry.edition_id);
        writePolicyLine(stream, "distribution_id: ", entry.distribution_id);
        writePolicyLine(stream, "bitness: ", entry.bitness);
        stream << "versions: ";
        if (entry.versions) {
            stream << "{\n";
            writeVersionBound(stream, "start: ", entry.versions->start);
            writeVersionBound(stream, "end: ", entry.versions->end);
            stream << '}';
        }
        stream << "\n}";
    }
    stream << "]\n}\n";
    return stream.str();
}
