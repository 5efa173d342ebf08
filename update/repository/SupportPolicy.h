#pragma once
// The product support policies of the repository's metadata document ("support_policies"):
// per major version, or major and minor, the support category, its dates and the supported
// operating systems. Every field is optional: a member of another JSON kind than expected
// leaves it absent. Dates are kept as the document's texts, neither validated nor compared.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "legacy/norvjson/Value.h"
#include "update/repository/RepositoryLogger.h"

struct SupportPolicyTerms {
    std::optional<std::int64_t> policy_category_id;
    std::optional<std::int64_t> policy_category_revision_id;
    std::optional<std::string> full_support_start_date;
    std::optional<std::string> full_support_minimum_end_date;
    std::optional<std::string> full_support_end_date;
    std::optional<std::string> limited_support_start_date;
    std::optional<std::string> limited_support_end_date;
    std::optional<std::string> extended_support_start_date;
    std::optional<std::string> extended_support_end_date;
    std::optional<std::string> end_of_support_end_date;
    std::optional<bool> eligible_for_extended_support;

    bool operator==(const SupportPolicyTerms&) const = default;
};

// "versions": each bound is present when its "version_id" is an integer.
struct OsSupportVersions {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;

    bool operator==(const OsSupportVersions&) const = default;
};

struct OsSupportEntry {
    std::optional<std::int32_t> family_id;
    std::optional<std::int32_t> edition_id;
    std::optional<std::int32_t> distribution_id;
    std::optional<std::int64_t> bitness;
    std::optional<OsSupportVersions> versions;

    bool operator==(const OsSupportEntry&) const = default;
};

struct SupportPolicy {
    std::optional<std::int64_t> major;
    std::optional<std::int64_t> minor;
    std::optional<SupportPolicyTerms> norv_support;
    std::vector<OsSupportEntry> os_support;

    bool operator==(const SupportPolicy&) const = default;
};

// The object elements of the top-level "support_policies" array, in document order; empty
// when the text (`length` characters, 0: up to its terminator) does not parse.
std::vector<SupportPolicy> parseSupportPolicies(const char* text, std::size_t length);
SupportPolicy parseSupportPolicy(const norvjson::value& policy);

// The first policy with both major and minor equal, else the first with that major and no
// minor; nothing otherwise. Logs at level 2.
std::optional<SupportPolicy> GetSupportPolicy(const std::vector<SupportPolicy>& policies,
                                              Repository::ILoggable* logger, std::int16_t major,
                                              std::int16_t minor);

// The multi-line form of the log messages.
std::string formatSupportPolicy(const SupportPolicy& policy);
