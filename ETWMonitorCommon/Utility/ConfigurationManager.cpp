#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

#include <array>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"
#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/PathUtils.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/SettingTranslators.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::wstring_view kInlinePrefix = L"base64:";
constexpr std::int64_t kDefaultSyncInterval = 60000000;
constexpr std::int64_t kDefaultMaxQueryExecutionHintTime = 300000000;

constexpr std::array<const wchar_t*, 10> kUncommonSections = {
    L"StatementsReporting",
    L"ScriptInterpreters",
    L"Nimbra",
    L"MimeTypes",
    L"MockUsers",
    L"DownloadModule",
    L"RemoteClientConfiguration",
    L"SearchTask",
    L"RuleMatchingTask",
    L"StatementsStatistics",
};

constexpr std::array<const wchar_t*, 51> kUncommonKeys = {
    L"Common.DumpTelemetry",
    L"Common.DebugTelemetry",
    L"Common.TelemetryCallbackTimeSec",
    L"Common.TelemetrySendingClientsThreshold",
    L"Common.TelemetryVantorIndex",
    L"Common.StatementsRoot",
    L"Common.HipsFilesDirectoryPath",
    L"Agent.DumpRawPackets",
    L"Agent.ModuleInfoCacheSize",
    L"Agent.ForwardErrorsToServer",
    L"Agent.ETW",
    L"Server.TelemetryCallbackFrontendTimeSec",
    L"Server.useUnsecureConnection",
    L"Server.PerfMonProcesses",
    L"Server.IsBackingUpUsed",
    L"Server.SaveCorruptedPackages",
    L"Server.AdSynchEnabled",
    L"Server.AdSynchFrequency",
    L"Server.AdInfoUpdateFrequency",
    L"Server.SQLServerTriesWaitTime",
    L"Server.MaximumBundlesProcessedOnce",
    L"Server.MaxDurationBetweenDeletingOldBackupsInHours",
    L"Server.MaxDurationOfKeepingBackupsInHours",
    L"Server.ScopedSessions",
    L"Server.ReceivedEventsTresholdPercentage",
    L"Server.InternalRuleEditionEnabled",
    L"Server.SqlReaderPerformanceLogs",
    L"Server.discFreeSpaceRequiredPercentage",
    L"Server.unprocessedBundlesMaxSize",
    L"Server.JGSessionExpirationTime",
    L"Server.RemediationTimeout",
    L"Server.ShellAutoLogoutTime",
    L"Server.ZoaGroups",
    L"Server.ZoaLogs",
    L"Server.ZoaUsers",
    L"Server.TemporaryBulksDirectory",
    L"Server.CheckForDuplicateAlarms",
    L"Database.DBPurgeOff",
    L"MySql.DBPurgeOff",
    L"MySql.UploadThreshold",
    L"MySql.UploadInterval",
    L"ZoaServer.UpdateInterval",
    L"ServerMultiplier.Instances",
    L"ServerMultiplier_0.ServerAddress",
    L"ServerMultiplier_0.ServerDataPort",
    L"ServerMultiplier_0.DataMultiplier",
    L"Offline.MaxBatches",
    L"Offline.MaxFailure",
    L"Offline.MaxUploadTimeout",
    L"Offline.DebugServerUploadsDelay",
    L"Offline.MaxOfflineStorageSize",
};

// The settings or policy file: the explicit path (relative ones against the working
// folder) or the default, normalised, and made canonical when something is there.
std::string resolveFilePath(const std::optional<std::string>& explicitPath,
                            const fs::path& defaultPath) {
    boost::system::error_code ec;
    fs::path path = defaultPath;
    if (explicitPath) {
        path = fs::path(*explicitPath);
        if (!path.has_root_directory()) {
            path = fs::current_path(ec) / path;
        }
    }
    path = path.lexically_normal();
    if (fs::exists(path, ec)) {
        const fs::path cwd = fs::current_path(ec);
        if (!ec) {
            fs::path canonical = fs::canonical(path, cwd, ec);
            if (!ec) {
                path = std::move(canonical);
            }
        }
    }
    return path.string();
}

// The classic stream conversion of T, white space around the value allowed. A bool is
// read as 0 or 1 first and, when that fails, as the word "true" or "false".
template <typename T>
std::optional<T> convert(const std::wstring& text) {
    std::wistringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if constexpr (std::is_same_v<T, bool>) {
        if (in.fail()) {
            in.clear();
            in.setf(std::ios_base::boolalpha);
            in >> value;
        }
    }
    if (!in.eof()) {
        in >> std::ws;
    }
    if (in.fail() || in.get() != std::char_traits<wchar_t>::eof()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

ConfigurationManager::ConfigurationManager(IReporting* reporting, ApplicationKind kind,
                                           const std::optional<std::string>& mainPath,
                                           const std::optional<std::string>& policyPath,
                                           IEnvironmentalVariables* environment)
    : kind_(kind),
      mainUnit_(std::make_unique<IniFileConfigurationUnit>(
          reporting,
          resolveFilePath(mainPath,
                          ApplicationFileLocations::instance().getDefaultConfigFilePath()),
          ConfigurationUnit::Kind::Main)),
      policyUnit_(std::make_unique<IniFileConfigurationUnit>(
          reporting, resolveFilePath(policyPath, defaultPolicyFilePath()),
          ConfigurationUnit::Kind::Policy)),
      environment_(environment != nullptr ? environment : processEnvironmentalVariables()) {
    uncommonParameters_ = computeUncommonParameters();
}

ConfigurationManager::ConfigurationManager(IReporting* reporting,
                                           const std::optional<std::string>& mainPath,
                                           ApplicationKind kind,
                                           std::unique_ptr<ConfigurationUnit> policyUnit,
                                           const std::optional<std::string>& policyPath)
    : kind_(kind),
      mainUnit_(std::make_unique<IniFileConfigurationUnit>(
          reporting,
          resolveFilePath(mainPath,
                          ApplicationFileLocations::instance().getDefaultConfigFilePath()),
          ConfigurationUnit::Kind::Main)),
      policyUnit_(std::move(policyUnit)),
      environment_(processEnvironmentalVariables()) {
    uncommonParameters_ = computeUncommonParameters();
    const std::string path = resolveFilePath(policyPath, defaultPolicyFilePath());
    boost::system::error_code ec;
    if (policyUnit_ && fs::exists(fs::path(path), ec)) {
        std::wstring text;
        {
            IniFileConfigurationUnit file(reporting, path, ConfigurationUnit::Kind::Policy);
            text = file.toIniString();
        }
        policyUnit_->importText(text);
        fs::remove(fs::path(path));
    }
}

ConfigurationManager::~ConfigurationManager() = default;

std::string ConfigurationManager::defaultPolicyFilePath() const {
    return (fs::path(getAppDataDir()) /
            utils::wideToUtf8(ApplicationFileLocations::getPolicyFileName(kind_)))
        .string();
}

bool ConfigurationManager::computeUncommonParameters() const {
    for (const ConfigurationUnit* unit :
         {static_cast<const ConfigurationUnit*>(mainUnit_.get()),
          static_cast<const ConfigurationUnit*>(policyUnit_.get())}) {
        if (unit == nullptr) {
            continue;
        }
        for (const wchar_t* section : kUncommonSections) {
            if (unit->hasPath(section)) {
                return true;
            }
        }
        if (unit->hasSectionContaining(L"_")) {
            return true;
        }
        for (const wchar_t* key : kUncommonKeys) {
            if (unit->hasPath(key)) {
                return true;
            }
        }
    }
    return false;
}

template <typename Accept>
auto ConfigurationManager::lookup(const std::wstring& path, Accept accept) const
    -> decltype(accept(std::wstring())) {
    if (policyUnit_) {
        if (auto value = policyUnit_->getOptionalValue(path)) {
            if (auto result = accept(*value)) {
                return result;
            }
        }
    }
    if (auto value = EnvironmentalVariables::getOverride(*environment_, path)) {
        if (auto result = accept(utils::utf8ToWide(*value))) {
            return result;
        }
    }
    if (auto value = mainUnit_->getOptionalValue(path)) {
        if (auto result = accept(*value)) {
            return result;
        }
    }
    return std::nullopt;
}

template <typename T>
T ConfigurationManager::getValue(const std::wstring& path, T defaultValue) const {
    return lookup(path, convert<T>).value_or(defaultValue);
}

// The value types the program reads.
template bool ConfigurationManager::getValue<bool>(const std::wstring&, bool) const;
template std::int32_t ConfigurationManager::getValue<std::int32_t>(const std::wstring&,
                                                                   std::int32_t) const;
template std::uint32_t ConfigurationManager::getValue<std::uint32_t>(const std::wstring&,
                                                                     std::uint32_t) const;
template std::uint16_t ConfigurationManager::getValue<std::uint16_t>(const std::wstring&,
                                                                     std::uint16_t) const;
template std::int64_t ConfigurationManager::getValue<std::int64_t>(const std::wstring&,
                                                                   std::int64_t) const;
template std::uint64_t ConfigurationManager::getValue<std::uint64_t>(const std::wstring&,
                                                                     std::uint64_t) const;
template double ConfigurationManager::getValue<double>(const std::wstring&, double) const;

std::wstring ConfigurationManager::sectionKey(const std::wstring& key) const {
    return std::wstring(getApplicationSection()) + L"." + key;
}

bool ConfigurationManager::getBool(const std::wstring& path, bool defaultValue) const {
    return getValue(path, defaultValue);
}
bool ConfigurationManager::getBool(const std::wstring& section, const std::wstring& key,
                                   bool defaultValue) const {
    return getValue(section + L"." + key, defaultValue);
}
std::int32_t ConfigurationManager::getInt(const std::wstring& path,
                                          std::int32_t defaultValue) const {
    return getValue(path, defaultValue);
}
std::int32_t ConfigurationManager::getInt(const std::wstring& section, const std::wstring& key,
                                          std::int32_t defaultValue) const {
    return getValue(section + L"." + key, defaultValue);
}
std::optional<std::int32_t> ConfigurationManager::findInt(const std::wstring& path) const {
    return lookup(path, convert<std::int32_t>);
}
std::uint32_t ConfigurationManager::getUnsigned(const std::wstring& path,
                                                std::uint32_t defaultValue) const {
    return getValue(path, defaultValue);
}
std::uint32_t ConfigurationManager::getUnsigned(const std::wstring& section,
                                                const std::wstring& key,
                                                std::uint32_t defaultValue) const {
    return getValue(section + L"." + key, defaultValue);
}
std::uint64_t ConfigurationManager::getUnsigned64(const std::wstring& path,
                                                  std::uint64_t defaultValue) const {
    return getValue(path, defaultValue);
}
std::uint64_t ConfigurationManager::getUnsigned64(const std::wstring& section,
                                                  const std::wstring& key,
                                                  std::uint64_t defaultValue) const {
    return getValue(section + L"." + key, defaultValue);
}
double ConfigurationManager::getDouble(const std::wstring& path, double defaultValue) const {
    return getValue(path, defaultValue);
}
double ConfigurationManager::getDouble(const std::wstring& section, const std::wstring& key,
                                       double defaultValue) const {
    return getValue(section + L"." + key, defaultValue);
}
std::int64_t ConfigurationManager::getInt64(const std::wstring& section, const std::wstring& key,
                                            std::int64_t defaultValue) const {
    return getValue(section + L"." + key, defaultValue);
}

std::uint64_t ConfigurationManager::getUInt64(const std::wstring& path,
                                              std::uint64_t defaultValue) const {
    const utils::Duration fallback(static_cast<std::int64_t>(defaultValue));
    return static_cast<std::uint64_t>(utils::toDurationOr(findProperty(path), fallback).count());
}
std::uint64_t ConfigurationManager::getUInt64(const std::wstring& section, const std::wstring& key,
                                              std::uint64_t defaultValue) const {
    return getUInt64(section + L"." + key, defaultValue);
}

std::wstring ConfigurationManager::getString(const std::wstring& path,
                                             const std::wstring& defaultValue) const {
    return getOptionalString(path).value_or(defaultValue);
}

std::optional<std::wstring> ConfigurationManager::getOptionalString(
    const std::wstring& path) const {
    return lookup(path,
                  [](const std::wstring& value) { return std::optional<std::wstring>(value); });
}

std::optional<std::int32_t> ConfigurationManager::getEnum(const std::wstring& path,
                                                          EnumTable table) const {
    const std::optional<std::wstring> text = getOptionalString(path);
    if (!text) {
        return std::nullopt;
    }
    for (const auto& [name, value] : table) {
        if (boost::algorithm::iequals(*text, name, std::locale())) {
            return value;
        }
    }
    int number = 0;
    try {
        number = std::stoi(*text);
    } catch (const std::logic_error&) {  // no digits, or out of range
        return std::nullopt;
    }
    for (const auto& entry : table) {
        if (entry.second == number) {
            return number;
        }
    }
    return std::nullopt;
}

std::int32_t ConfigurationManager::getEnum(const std::wstring& section, const std::wstring& key,
                                           std::int32_t defaultValue, EnumTable table) const {
    return getEnum(section + L"." + key, table).value_or(defaultValue);
}

std::optional<std::string> ConfigurationManager::findProperty(const std::wstring& path) const {
    if (policyUnit_) {
        if (auto value = policyUnit_->getOptionalValue(path)) {
            if (auto text = translators::toUtf8Text(*value)) {
                return text;
            }
        }
    }
    // The environment already holds UTF-8: handed out as it is.
    if (auto value = EnvironmentalVariables::getOverride(*environment_, path)) {
        return value;
    }
    if (auto value = mainUnit_->getOptionalValue(path)) {
        return translators::toUtf8Text(*value);
    }
    return std::nullopt;
}

std::optional<std::string> ConfigurationManager::findProperty(const std::wstring& section,
                                                              const std::wstring& key) const {
    return findProperty(section + L"." + key);
}

fs::path ConfigurationManager::getPath(const std::wstring& path,
                                       const fs::path& defaultValue) const {
    if (auto text = findProperty(path)) {
        return fs::path(*text);
    }
    return defaultValue;
}

std::vector<std::string> ConfigurationManager::getIndexedValues(const std::wstring& section,
                                                                const std::wstring& prefix) const {
    std::vector<std::string> values;
    for (unsigned n = 1;; ++n) {
        auto value = findProperty(fmt::format(L"{}.{}{}", section, prefix, n));
        if (!value) {
            return values;
        }
        values.push_back(std::move(*value));
    }
}

const wchar_t* ConfigurationManager::getApplicationSection() const {
    switch (kind_) {
        case ApplicationKind::Agent:
            return L"Agent";
        case ApplicationKind::Server:
            return L"Server";
        default:
            return L"Common";
    }
}

std::string ConfigurationManager::getAppDataDir() const {
    std::optional<fs::path> configured;
    if (auto value = mainUnit_->getOptionalValue(sectionKey(L"AppDataDir"))) {
        configured = translators::toFileSystemPath(*value);
    }
    return utils::appDataDirectory(configured, kind_);
}

std::wstring ConfigurationManager::resolveAgainstMainFile(std::wstring path) const {
    utils::resolvePath(path, fs::path(mainUnit_->getConfigFilePath()).parent_path());
    return path;
}

std::optional<std::wstring> ConfigurationManager::getPathOrInlineData(
    const std::wstring& path) const {
    std::optional<std::wstring> value = getOptionalString(path);
    if (!value || value->starts_with(kInlinePrefix)) {
        return value;
    }
    return resolveAgainstMainFile(std::move(*value));
}

std::wstring ConfigurationManager::getPathOrInlineData(const std::wstring& path,
                                                       const wchar_t* defaultValue) const {
    if (auto value = getPathOrInlineData(path)) {
        return std::move(*value);
    }
    return resolveAgainstMainFile(defaultValue);
}

std::optional<PathOrInlineData> ConfigurationManager::readPathOrInlineData(
    const std::wstring& path) const {
    const std::optional<std::wstring> value = getOptionalString(path);
    if (!value) {
        return std::nullopt;
    }
    if (value->starts_with(kInlinePrefix)) {
        const std::string encoded = utils::wideToUtf8(value->substr(kInlinePrefix.size()));
        try {
            return PathOrInlineData(base64::decode(encoded.data(), encoded.size()));
        } catch (const base64::decode_error&) {
            return PathOrInlineData();
        }
    }
    return PathOrInlineData(utils::wideToUtf8(*value),
                            fs::path(mainUnit_->getConfigFilePath()).parent_path().string());
}

std::optional<PathOrInlineData> ConfigurationManager::readPathOrInlineData(
    const std::wstring& section, const std::wstring& key) const {
    return readPathOrInlineData(section + L"." + key);
}

std::vector<std::pair<std::wstring, std::wstring>> ConfigurationManager::getSectionEntries(
    const std::wstring& section) const {
    std::optional<ConfigurationUnit::PropertyTree> copy = mainUnit_->getSubtree(section);
    if (!copy && policyUnit_) {
        copy = policyUnit_->getSubtree(section);
    }
    if (!copy) {
        return EnvironmentalVariables::getSectionOverrides(*environment_, section);
    }
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& child : *copy) {
        entries.emplace_back(child.first, child.second.data());
    }
    return entries;
}

IReporting* ConfigurationManager::getReporting() const {
    return mainUnit_->getReporting();
}

void ConfigurationManager::setReporting(IReporting* reporting) {
    if (policyUnit_) {
        policyUnit_->setReporting(reporting);
    }
    mainUnit_->setReporting(reporting);
}

std::string ConfigurationManager::getMainConfigFilePath() const {
    return mainUnit_->getConfigFilePath();
}

void ConfigurationManager::reportConfigPaths() const {
    mainUnit_->reportConfigPath();
    if (policyUnit_) {
        policyUnit_->reportConfigPath();
    }
}

bool ConfigurationManager::setPolicyValue(const std::wstring& path, bool value) {
    return policyUnit_ && policyUnit_->setValue(path, value);
}

bool ConfigurationManager::setPolicyValue(const std::wstring& path, std::uint32_t value) {
    return policyUnit_ && policyUnit_->setValue(path, value);
}

bool ConfigurationManager::setPolicyValue(const std::wstring& path, std::int64_t value) {
    return policyUnit_ && policyUnit_->setValue(path, std::to_wstring(value));
}

bool ConfigurationManager::setPolicyValue(const std::wstring& path, const std::wstring& value) {
    return policyUnit_ && policyUnit_->setValue(path, value);
}

bool ConfigurationManager::removePolicyValue(const std::wstring& section, const std::wstring& key) {
    return policyUnit_ && policyUnit_->removeValue(section, key);
}

bool ConfigurationManager::removePolicyValue(const std::wstring& path) {
    const std::vector<std::wstring> parts = utils::splitString(path, L'.');
    return removePolicyValue(parts.front(), parts.back());
}

void ConfigurationManager::sync() {
    const bool mainChanged = mainUnit_->sync();
    const bool policyChanged = policyUnit_ && policyUnit_->sync();
    if (mainChanged || policyChanged) {
        notifyListeners();
    }
}

utils::Duration ConfigurationManager::getInterval(const std::wstring& path,
                                                  utils::Duration defaultValue) const {
    const std::optional<std::string> text = findProperty(path);
    const utils::Duration interval = utils::toDurationOr(text, defaultValue);
    if (interval > utils::Duration::zero()) {
        return interval;
    }
    // The scheduler refuses such a task, and the start would end with it.
    IReporting* reporting = getReporting();
    logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelError,
                 "ConfigurationManager: {} {} is no interval, using the default of {}",
                 utils::wideToUtf8(path), text.value_or(""),
                 utils::formatDurationUnit(defaultValue));
    return defaultValue;
}

void ConfigurationManager::setupSyncTask(IPeriodicScheduler* scheduler) {
    const utils::Duration interval = getInterval(sectionKey(L"SyncConfigurationInterval"),
                                                 utils::Duration(kDefaultSyncInterval));
    IReporting* reporting = getReporting();
    scheduler->addTask(std::make_unique<PeriodicTask>(
        [this] { sync(); }, reporting != nullptr ? reporting : dummyReporting(),
        "SyncConfiguration", PeriodicTask::Action(), interval, utils::systemNow() + interval));
}

void ConfigurationManager::addListener(std::weak_ptr<Listener> listener) {
    if (const std::shared_ptr<Listener> live = listener.lock()) {
        live->setManager(this);
        live->onConfigurationChanged();
    }
    std::lock_guard lock(listenersMutex_);
    std::erase_if(listeners_, [](const std::weak_ptr<Listener>& entry) { return entry.expired(); });
    listeners_.push_back(std::move(listener));
}

void ConfigurationManager::notifyListeners() {
    std::lock_guard lock(listenersMutex_);
    for (const std::weak_ptr<Listener>& entry : listeners_) {
        if (const std::shared_ptr<Listener> live = entry.lock()) {
            live->onConfigurationChanged();
        }
    }
}

unsigned ConfigurationManager::getFilterOutDatabaseEvents() const {
    return getUnsigned(L"Server.filterOutDatabaseEvents", 0);
}

bool ConfigurationManager::setFilterOutDatabaseEvents(unsigned value) {
    return setPolicyValue(L"Server.filterOutDatabaseEvents", std::uint32_t{value});
}

int ConfigurationManager::getCountAdditionalHashes() const {
    return getInt(L"Agent.CountAdditionalHashes", 0);
}

void ConfigurationManager::setCountAdditionalHashes(int value) {
    setPolicyValue(L"Agent.CountAdditionalHashes", static_cast<std::uint32_t>(value));
}

utils::Duration ConfigurationManager::getMaxQueryExecutionHintTime() const {
    return utils::toDurationOr(findProperty(L"Server.MaxQueryExecutionHintTime"),
                               utils::Duration(kDefaultMaxQueryExecutionHintTime));
}

bool ConfigurationManager::getCloud() const {
    return getBool(L"Server.Cloud", false);
}

std::optional<std::wstring> ConfigurationManager::getHvUuid() const {
    if (auto uuid = getOptionalString(L"ZoaServer.HvUuid")) {
        return uuid;
    }
    return getOptionalString(L"Server.DatabaseId");
}

std::optional<std::wstring> ConfigurationManager::getZoaServerUuid() const {
    return getOptionalString(L"ZoaServer.Uuid");
}

bool ConfigurationManager::getExcludeRemovedMachinesObjects() const {
    return getBool(L"Server", L"ExcludeRemovedMachinesObjects", true);
}

bool ConfigurationManager::getIncidentMigratorEnabled() const {
    return getBool(L"Server", L"IncidentMigratorEnabled", false);
}

std::string ConfigurationManager::getBase64XorKey() const {
    return findProperty(L"Common", L"Base64XorKey")
        .value_or(std::string(utils::kDefaultBase64XorKey));
}
