#include "server/config/IniDbConfigurationUnit.h"

#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/IDataAccess.h"
#include "server/sql/TemporaryTable.h"

namespace {

using DbPropertyTree = ConfigurationUnit::PropertyTree;

// Stored keys compare as setting paths do: without regard to ASCII case.
std::string storedKeyIdentity(const std::string& key) {
    std::string lowered = key;
    boost::algorithm::to_lower(lowered, std::locale::classic());
    return lowered;
}

// The stored forms of every node path of the tree, leaves and sections alike.
void collectStoredNodeKeys(const DbPropertyTree& node, const std::wstring& prefix,
                           std::unordered_set<std::string>& keys) {
    for (const auto& [name, child] : node) {
        const std::wstring path = prefix.empty() ? name : prefix + L"." + name;
        keys.insert(storedKeyIdentity(utils::toAsciiWithStars(path)));
        collectStoredNodeKeys(child, path, keys);
    }
}

}  // namespace

IniDbConfigurationUnit::IniDbConfigurationUnit(IReporting* reporting,
                                               dbc::IConnectionManager* connections,
                                               ISqlStatementsHandler* statements, Kind kind,
                                               DataAccessMaker makeDataAccess)
    : ConfigurationUnit(reporting, kind),
      connections_(connections),
      statements_(statements),
      makeDataAccess_(std::move(makeDataAccess)),
      stepReporting_(ConfigurationUnit::reporting()) {
    loadConfig();
}

IniDbConfigurationUnit::~IniDbConfigurationUnit() {
    refreshStepReporting();
    try {
        sync();
    } catch (const std::exception& e) {
        logFormatted(reporting(), e, ReportingLevelError, "{} configuration not saved to database",
                     kindName(kind_));
    }
}

std::optional<bool> IniDbConfigurationUnit::runStep(
    const std::function<bool(da::IDataAccess&)>& operation) const {
    try {
        const std::unique_ptr<da::IDataAccess> access =
            makeDataAccess_(stepReporting(), connections_, statements_, kAttemptLimit);
        if (access == nullptr) {
            return std::nullopt;
        }
        return operation(*access);
    } catch (const dbc::SQLException& error) {
        reportSqlException(stepReporting(), error);
        return std::nullopt;
    }
}

std::optional<std::string> IniDbConfigurationUnit::temporaryDirectory() const {
    refreshStepReporting();
    std::string name;
    std::string directory;
    const std::optional<bool> answer = runStep(
        [&](da::IDataAccess& access) { return access.getDbTemporaryDirectory(&name, &directory); });
    if (answer.value_or(false)) {
        return directory;
    }
    return std::nullopt;
}

void IniDbConfigurationUnit::reportConfigPath() const {
    const std::optional<std::string> directory = temporaryDirectory();
    logFormatted(reporting(), ReportingLevelDebug, "{} ini path: '{}'", kindName(kind_),
                 directory ? *directory : std::string("nonlocal database"));
}

std::string IniDbConfigurationUnit::getConfigFilePath() const {
    return temporaryDirectory().value_or(std::string());
}

std::optional<ConfigurationUnit::PropertyTree> IniDbConfigurationUnit::loadConfigImpl() {
    std::unordered_map<std::string, std::string> stored;
    if (!runStep([&](da::IDataAccess& access) { return access.getPolicyConfig(&stored); })) {
        return std::nullopt;
    }
    PropertyTree tree;
    for (const auto& [key, value] : stored) {
        try {
            tree.put(PropertyTree::path_type(utils::utf8ToWide(key), L'.'),
                     utils::utf8ToWide(value));
        } catch (const std::exception& e) {
            logFormatted(stepReporting(), e, ReportingLevelError,
                         "Stored configuration value '{}' skipped", key);
        }
    }
    return tree;
}

bool IniDbConfigurationUnit::saveConfigImpl(const PropertyTree& tree) {
    if (tree.empty()) {
        return true;
    }
    std::unordered_map<std::string, std::string> stored;
    if (!runStep([&](da::IDataAccess& access) { return access.getPolicyConfig(&stored); })) {
        return false;
    }
    // A stored key stays when the tree has its node, also when the key was stored with stars.
    std::unordered_set<std::string> kept;
    collectStoredNodeKeys(tree, std::wstring(), kept);
    for (const auto& entry : stored) {
        const std::string& key = entry.first;
        if (kept.count(storedKeyIdentity(key)) != 0 ||
            tree.get_child_optional(PropertyTree::path_type(utils::utf8ToWide(key), L'.'))) {
            continue;
        }
        if (!runStep(
                [&](da::IDataAccess& access) { return access.removeConfigValue(key, true); })) {
            return false;
        }
    }
    // Stored key -> the path that claimed it first.
    std::map<std::string, std::wstring> claimed;
    return forEachValue(tree, [&](const std::wstring& path, const std::wstring& value) {
        const std::string key = utils::toAsciiWithStars(path);
        const auto [owner, isNew] = claimed.emplace(storedKeyIdentity(key), path);
        if (!isNew) {
            logFormatted(stepReporting(), ReportingLevelError,
                         "Configuration key '{}' not stored: its stored key '{}' is that of '{}'",
                         utils::wideToUtf8(path), key, utils::wideToUtf8(owner->second));
            return true;
        }
        const std::string text = utils::wideToUtf8(value);
        return runStep(
                   [&](da::IDataAccess& access) { return access.setConfigValue(key, text, true); })
            .has_value();
    });
}

bool IniDbConfigurationUnit::sync() {
    refreshStepReporting();
    std::lock_guard saveLock(saveMutex_);
    if (kind_ == Kind::Policy) {
        return saveWithMerging();
    }
    return loadConfig();
}

bool IniDbConfigurationUnit::saveWithMerging() {
    std::optional<PropertyTree> merged = loadConfigImpl();
    if (!merged) {
        return false;
    }
    std::optional<PropertyTree> toSave;
    ModifiedKeys taken;
    {
        std::unique_lock lock(treeMutex_);
        taken.swap(modifiedKeys_);
        if (!taken.empty()) {
            applyModifiedKeys(*merged, tree_, taken);
            toSave = *merged;
        }
        tree_.swap(*merged);
    }
    if (!toSave) {
        return true;
    }
    bool saved = false;
    try {
        saved = saveConfigImpl(*toSave);
    } catch (...) {
        // The changes are still only in memory; forgetting them would lose them for good.
        std::unique_lock lock(treeMutex_);
        modifiedKeys_.merge(taken);
        throw;
    }
    if (!saved) {
        std::unique_lock lock(treeMutex_);
        modifiedKeys_.merge(taken);
    }
    return saved;
}
