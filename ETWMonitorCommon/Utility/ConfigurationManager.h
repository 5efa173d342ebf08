#pragma once
// The one front end through which every component reads its settings.
//
// Each value is looked up in a fixed order of sources: the policy unit (the writable
// policy file), the environment override "HV_<section>_<key>", the main unit (the
// read-only main settings file), and finally the caller's default. The data folder
// setting, whole sections and the uncommon-parameters test have rules of their own,
// noted at their functions.
//
// Typed getters count a source only when its text converts (booleans: 0, 1, "true",
// "false"; numbers: the classic stream conversion of the type, white space around it
// allowed), so a malformed value falls through to the next source. Narrow-text getters
// count only non-empty values; `getString` counts a key present in a file even with an
// empty value.
//
// Thread safety: getters may run on any thread; each unit is read under its own shared
// lock, held for one lookup only, so a reload is seen wholly before or after a read.
// Listeners are told under the listeners' lock: `onConfigurationChanged` must not call
// `addListener` or `sync` of the same manager.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "ETWMonitorCommon/Utility/EnvironmentalVariables.h"
#include "ETWMonitorCommon/Utility/PathOrInlineData.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"

class ConfigurationUnit;
class IniFileConfigurationUnit;
class IPeriodicScheduler;
class IReporting;

class ConfigurationManager {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void setManager(ConfigurationManager* manager) { manager_ = manager; }
        virtual void onConfigurationChanged() = 0;

    protected:
        ConfigurationManager* manager_ = nullptr;
    };

    // Reads the main settings file (`mainPath`, else the installation's default) and
    // the policy file (`policyPath`, else the policy file name in the data folder,
    // which is created). Missing files leave their units empty. A null environment is
    // the process's.
    ConfigurationManager(IReporting* reporting, ApplicationKind kind,
                         const std::optional<std::string>& mainPath = std::nullopt,
                         const std::optional<std::string>& policyPath = std::nullopt,
                         IEnvironmentalVariables* environment = nullptr);
    // Takes over a ready policy unit (may be null) and moves an existing policy file into
    // it: the file's settings replace the unit's and the file is deleted. Throws
    // boost::filesystem::filesystem_error when the file cannot be deleted.
    ConfigurationManager(IReporting* reporting, const std::optional<std::string>& mainPath,
                         ApplicationKind kind, std::unique_ptr<ConfigurationUnit> policyUnit,
                         const std::optional<std::string>& policyPath);
    ~ConfigurationManager();
    ConfigurationManager(const ConfigurationManager&) = delete;
    ConfigurationManager& operator=(const ConfigurationManager&) = delete;

    // Any type a stream reads: policy, environment, main, default.
    template <typename T>
    T getValue(const std::wstring& path, T defaultValue) const;

    bool getBool(const std::wstring& path, bool defaultValue) const;
    bool getBool(const std::wstring& section, const std::wstring& key, bool defaultValue) const;
    std::int32_t getInt(const std::wstring& path, std::int32_t defaultValue) const;
    std::int32_t getInt(const std::wstring& section, const std::wstring& key,
                        std::int32_t defaultValue) const;
    // The integer getInt would read, from the same sources in the same order; none when no
    // source holds one, so that a caller can tell a setting that is absent from any value.
    std::optional<std::int32_t> findInt(const std::wstring& path) const;
    std::uint32_t getUnsigned(const std::wstring& path, std::uint32_t defaultValue) const;
    std::uint32_t getUnsigned(const std::wstring& section, const std::wstring& key,
                              std::uint32_t defaultValue) const;
    // A plain number (1024 gives 1024).
    std::uint64_t getUnsigned64(const std::wstring& path, std::uint64_t defaultValue) const;
    std::uint64_t getUnsigned64(const std::wstring& section, const std::wstring& key,
                                std::uint64_t defaultValue) const;
    // A floating-point number ("0.2", "1e30").
    double getDouble(const std::wstring& path, double defaultValue) const;
    double getDouble(const std::wstring& section, const std::wstring& key,
                     double defaultValue) const;
    // A duration with a unit ("30s"), in microseconds. Only the first non-empty text is
    // read; when it is not a duration (1024 is not) the default is returned.
    std::uint64_t getUInt64(const std::wstring& path, std::uint64_t defaultValue) const;
    std::uint64_t getUInt64(const std::wstring& section, const std::wstring& key,
                            std::uint64_t defaultValue) const;
    // A periodic task's interval, read as getUInt64 reads a duration. No task can run at an
    // interval of zero or less: such a value gives `defaultValue`, with an Error line.
    utils::Duration getInterval(const std::wstring& path, utils::Duration defaultValue) const;
    std::int64_t getInt64(const std::wstring& section, const std::wstring& key,
                          std::int64_t defaultValue) const;

    // (name, value) pairs of a setting written as a name or as its number.
    using EnumTable = std::span<const std::pair<std::wstring_view, std::int32_t>>;
    // The value of the first pair whose name equals the setting's text ignoring case (global
    // locale); else the text's leading decimal number, read as std::stoi reads it, when some
    // pair has that value; else, and when the setting is absent, none.
    std::optional<std::int32_t> getEnum(const std::wstring& path, EnumTable table) const;
    std::int32_t getEnum(const std::wstring& section, const std::wstring& key,
                         std::int32_t defaultValue, EnumTable table) const;

    std::wstring getString(const std::wstring& path, const std::wstring& defaultValue) const;
    std::optional<std::wstring> getOptionalString(const std::wstring& path) const;

    // The first non-empty value as UTF-8 (environment values unchanged).
    std::optional<std::string> findProperty(const std::wstring& path) const;
    std::optional<std::string> findProperty(const std::wstring& section,
                                            const std::wstring& key) const;
    boost::filesystem::path getPath(const std::wstring& path,
                                    const boost::filesystem::path& defaultValue) const;
    // The values of prefix1, prefix2, ... in `section`, up to the first number without a
    // non-empty value.
    std::vector<std::string> getIndexedValues(const std::wstring& section,
                                              const std::wstring& prefix) const;

    ApplicationKind getApplicationKind() const { return kind_; }
    // "Agent", "Server" or "Common".
    const wchar_t* getApplicationSection() const;

    // The main file's AppDataDir of the kind's section (policy and environment are not
    // asked), else the default data folder; the folder is created.
    std::string getAppDataDir() const;

    // "base64:..." values unchanged; anything else is a path resolved against the main
    // settings file's folder.
    std::optional<std::wstring> getPathOrInlineData(const std::wstring& path) const;
    std::wstring getPathOrInlineData(const std::wstring& path, const wchar_t* defaultValue) const;
    // "base64:..." decoded into inline data (neither data nor path when it does not
    // decode); anything else a path relative to the main settings file's folder.
    std::optional<PathOrInlineData> readPathOrInlineData(const std::wstring& path) const;
    std::optional<PathOrInlineData> readPathOrInlineData(const std::wstring& section,
                                                         const std::wstring& key) const;

    // The section's keys and values from the main file, else from the policy file, else
    // from the environment source.
    std::vector<std::pair<std::wstring, std::wstring>> getSectionEntries(
        const std::wstring& section) const;

    // Whether either file holds settings that end users do not normally have; computed
    // once, at construction.
    bool hasUncommonParameters() const { return uncommonParameters_; }

    IReporting* getReporting() const;
    void setReporting(IReporting* reporting);
    void reportConfigPaths() const;
    // The main settings file this manager reads (whether or not it exists).
    std::string getMainConfigFilePath() const;

    // False without a policy unit or when the unit refused the change.
    bool setPolicyValue(const std::wstring& path, bool value);
    bool setPolicyValue(const std::wstring& path, std::uint32_t value);
    // The decimal number, with a minus sign when negative.
    bool setPolicyValue(const std::wstring& path, std::int64_t value);
    bool setPolicyValue(const std::wstring& path, const std::wstring& value);
    bool setPolicyValue(const std::wstring& path, const wchar_t* value) {
        return setPolicyValue(path, std::wstring(value));
    }
    bool removePolicyValue(const std::wstring& section, const std::wstring& key);
    // The path's first component is the section and its last the key (A.B.C: key C of A).
    bool removePolicyValue(const std::wstring& path);

    // Reloads a changed main file and saves policy changes; tells the listeners when
    // either did something.
    void sync();
    // Schedules `sync` every Agent.SyncConfigurationInterval (default 60 s), first after
    // one interval.
    void setupSyncTask(IPeriodicScheduler* scheduler);
    // Sets the manager and tells the listener once at once; then keeps a weak reference.
    void addListener(std::weak_ptr<Listener> listener);
    void notifyListeners();

    unsigned getFilterOutDatabaseEvents() const;
    bool setFilterOutDatabaseEvents(unsigned value);
    int getCountAdditionalHashes() const;
    void setCountAdditionalHashes(int value);
    utils::Duration getMaxQueryExecutionHintTime() const;
    bool getCloud() const;

    std::optional<std::wstring> getHvUuid() const;
    std::optional<std::wstring> getZoaServerUuid() const;
    bool getExcludeRemovedMachinesObjects() const;
    bool getIncidentMigratorEnabled() const;

    // The key of the "base64-with-xor" text form (Common.Base64XorKey), else the built-in
    // utils::kDefaultBase64XorKey. The form is an encoding agreed with the server and the
    // other writers of event logs, not a protection, so its key is ordinary configuration:
    // a deployment whose server uses another key sets it here. An empty value counts as
    // unset, since an empty key encodes nothing.
    std::string getBase64XorKey() const;

private:
    // Asks the sources in order; `accept` turns a wide value into a result, or refuses it.
    template <typename Accept>
    auto lookup(const std::wstring& path, Accept accept) const -> decltype(accept(std::wstring()));
    std::wstring sectionKey(const std::wstring& key) const;
    bool computeUncommonParameters() const;
    std::wstring resolveAgainstMainFile(std::wstring path) const;
    std::string defaultPolicyFilePath() const;

    const ApplicationKind kind_;
    // Held by pointer so that this header does not carry the property tree's headers.
    std::unique_ptr<IniFileConfigurationUnit> mainUnit_;
    std::unique_ptr<ConfigurationUnit> policyUnit_;
    IEnvironmentalVariables* environment_;
    bool uncommonParameters_ = false;
    std::mutex listenersMutex_;
    std::vector<std::weak_ptr<Listener>> listeners_;
};
