#include "update/repository/RepositoryManifest.h"

#include "update/repository/ManifestCaseOperators.h"
#include "update/repository/ManifestRenderings.h"

namespace {

constexpr unsigned kManifestDepthLimit = 500;

norvjson::value manifestMember(const norvjson::value& node, const char* key) {
    return node[norvjson::value(key)];
}

// A string member's text; empty for any other kind.
std::string manifestText(const norvjson::value& node, const char* key) {
    const norvjson::value member = manifestMember(node, key);
    return member.is_string() ? std::string(member.get_string("").view()) : std::string();
}

norvjson::value decisionTree(const norvjson::value& root) {
    return manifestMember(manifestMember(root, "root"), "decision_tree");
}

}  // namespace

RepositoryManifest::RepositoryManifest(const char* text, Repository::ILoggable* logger)
    : root_(norvjson::value::from_string(text, 0, 0, kManifestDepthLimit)), logger_(logger) {
    logHeader();
}

RepositoryManifest::RepositoryManifest(const std::string& text, Repository::ILoggable* logger)
    : root_(norvjson::value::from_string(text.c_str(), text.size(), 0, kManifestDepthLimit)),
      logger_(logger) {
    logHeader();
}

RepositoryManifest::RepositoryManifest(norvjson::value root, Repository::ILoggable* logger)
    : root_(std::move(root)), logger_(logger) {
    logHeader();
}

void RepositoryManifest::logHeader() const {
    Repository::logTo(logger_, 2, "Manifest version: %lld\n",
                      static_cast<long long>(readManifestVersion()));
    Repository::logTo(logger_, 2, "Content revision: %lld\n",
                      static_cast<long long>(readContentRevision()));
}

std::int64_t RepositoryManifest::readManifestVersion() const {
    return manifestMember(manifestMember(root_, "manifest"), "version").get_int64(0);
}

std::int64_t RepositoryManifest::readContentRevision() const {
    return manifestMember(decisionTree(root_), "revision").get_int64(0);
}

std::vector<ManifestResult> RepositoryManifest::evaluateDecisionTree(
    PackageCondition& conditions) const {
    applyDecisionTreeDefaults(conditions);
    ResultSet results;
    evaluateSwitchNode(manifestMember(decisionTree(root_), "switch"), conditions, results);
    return {results.begin(), results.end()};
}

void RepositoryManifest::applyDecisionTreeDefaults(PackageCondition& conditions) const {
    const norvjson::value defaults = manifestMember(decisionTree(root_), "defaults");
    if (!defaults.is_object()) {
        return;
    }
    for (auto member = defaults.begin(); member != defaults.end(); ++member) {
        const std::string key(member.key().view());
        if (conditions.contains(key.c_str())) {
            continue;
        }
        switch (member->type()) {
            case norvjson::node_string:
                conditions.setString(key.c_str(), member->get_string("").c_str(""));
                break;
            case norvjson::node_int:
                conditions.setInteger(key.c_str(), member->get_int64(0));
                break;
            case norvjson::node_double:
                conditions.setDouble(key.c_str(), member->get_double(0.0));
                break;
            case norvjson::node_bool:
                conditions.setBool(key.c_str(), member->get_bool(false));
                break;
            case norvjson::node_null:
                conditions.setString(key.c_str(), nullptr);
                break;
            default:
                continue;
        }
        if (logger_ != nullptr) {
            Repository::logTo(logger_, 2,
                              "Adding default value to package condition, key = %s, value = %s\n",
                              key.c_str(), jsonLogText(conditions.get(key.c_str())).c_str());
        }
    }
}

void RepositoryManifest::evaluateSwitchNode(const norvjson::value& node,
                                            const PackageCondition& conditions,
                                            ResultSet& results) const {
    if (node.is_undefined() || node.is_null()) {
        Repository::logTo(logger_, 1, "Switch node: leaf node reached\n");
        return;
    }
    const std::string variable = manifestText(node, "var");
    const norvjson::value values = conditions.get(variable.c_str());
    Repository::logTo(logger_, 2, "Switch node: variableId = %s\n", variable.c_str());
    const bool conditionIsNull = values.at(0).is_null();

    bool matched = false;
    for (const norvjson::value& caseNode : manifestMember(node, "cases")) {
        if (evaluateCaseNode(variable, caseNode, values)) {
            takeCaseNode(caseNode, conditions, results);
            matched = true;
        }
    }
    if (!matched || conditionIsNull) {
        Repository::logTo(logger_, 2, "Switch node: parsing else node for variableId = %s\n",
                          variable.c_str());
        const norvjson::value elseNode = manifestMember(node, "else");
        if (!elseNode.is_undefined() && evaluateCaseNode(variable, elseNode, values)) {
            takeCaseNode(elseNode, conditions, results);
        }
    }
}

bool RepositoryManifest::evaluateCaseNode(const std::string& variable,
                                          const norvjson::value& caseNode,
                                          const norvjson::value& values) const {
    const std::string_view op = findCaseOperator(caseNode);
    bool matched = op.empty();
    if (!matched) {
        for (const norvjson::value& element : values) {
            if (evaluateCaseOperator(element, caseNode, op)) {
                matched = true;
                break;
            }
        }
    }
    if (logger_ != nullptr) {
        Repository::logTo(logger_, 2,
                          "Case node: variableId = %s, case = %s, values = %s, evaluated as %d\n",
                          variable.c_str(), jsonLogText(caseNode).c_str(),
                          jsonLogText(values).c_str(), matched ? 1 : 0);
    }
    return matched;
}

void RepositoryManifest::takeCaseNode(const norvjson::value& caseNode,
                                      const PackageCondition& conditions,
                                      ResultSet& results) const {
    addFileNodeResults(manifestMember(caseNode, "file"), results);
    evaluateSwitchNode(manifestMember(caseNode, "switch"), conditions, results);
}

void RepositoryManifest::addFileNodeResults(const norvjson::value& fileNode,
                                            ResultSet& results) const {
    for (const norvjson::value& file : fileNode) {
        const norvjson::value severity = manifestMember(file, "severity");
        // A 32-bit field: the low half of the integer; 1 when absent or not a number.
        const std::int32_t level =
            severity.is_undefined() ? 1 : static_cast<std::int32_t>(severity.get_int64(1));
        std::string reference = manifestText(file, "reference");
        Repository::logTo(logger_, 2, "File node: adding result, reference = %s, severity = %d\n",
                          reference.c_str(), level);
        results.insert(ManifestResult{std::move(reference), level});
    }
}
