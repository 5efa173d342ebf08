#pragma once
// RepositoryManifest: the repository's parsed JSON metadata document and its decision tree.
// The tree ("root" / "decision_tree" / "switch") tests condition keys with the typed
// operators of ManifestCaseOperators.h and yields (reference, severity) results, each naming
// a resource section of the same document (ManifestCatalogue.h).
//
// Evaluation walks every matching case of a switch, not only the first; the "else" node is
// taken when nothing matched or when the condition is null. Results are a set ordered by the
// reference's bytes, then by severity; an equal pair is kept once. The tree's "defaults" are
// added to the condition set it is given, for keys that set lacks; callers pass a copy.
//
// The document is parsed once (nesting limit 500, which also bounds the recursion) and never
// changes; a text that does not parse gives version 0, revision 0 and no results. Messages go
// to the borrowed logger (may be null). One thread at a time.

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "legacy/norvjson/Value.h"
#include "update/repository/PackageCondition.h"
#include "update/repository/RepositoryLogger.h"

struct ManifestResult {
    std::string reference;
    std::int64_t severity = 0;

    // Reference bytes first (a prefix before the longer text), then severity.
    auto operator<=>(const ManifestResult&) const = default;
};

class RepositoryManifest {
public:
    RepositoryManifest(const char* text, Repository::ILoggable* logger);
    RepositoryManifest(const std::string& text, Repository::ILoggable* logger);
    RepositoryManifest(norvjson::value root, Repository::ILoggable* logger);

    // "manifest" / "version", 0 when absent.
    std::int64_t readManifestVersion() const;
    // "root" / "decision_tree" / "revision", 0 when absent.
    std::int64_t readContentRevision() const;

    // Adds the tree's defaults to `conditions` and answers the results in order.
    std::vector<ManifestResult> evaluateDecisionTree(PackageCondition& conditions) const;

    const norvjson::value& root() const { return root_; }
    Repository::ILoggable* logger() const { return logger_; }

private:
    using ResultSet = std::set<ManifestResult>;

    void logHeader() const;
    void applyDecisionTreeDefaults(PackageCondition& conditions) const;
    void evaluateSwitchNode(const norvjson::value& node, const PackageCondition& conditions,
                            ResultSet& results) const;
    bool evaluateCaseNode(const std::string& variable, const norvjson::value& caseNode,
                          const norvjson::value& values) const;
    // A matching case's "file" results, then its nested "switch".
    void takeCaseNode(const norvjson::value& caseNode, const PackageCondition& conditions,
                      ResultSet& results) const;
    void addFileNodeResults(const norvjson::value& fileNode, ResultSet& results) const;

    norvjson::value root_;
    Repository::ILoggable* logger_;
};
