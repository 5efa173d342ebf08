#pragma once
// One store of settings: a tree of sections and keys with wide-string values, loaded
// from and saved to its own storage. A Main unit is read-only for the program and
// reloads when its storage changes; a Policy unit is written by the program, records
// which setting paths changed and saves them at its next sync.
//
// Keys compare without regard to the case of ASCII letters; a setting path walks the
// tree with "." as separator (Agent.LogToFile: section Agent, key LogToFile).
//
// Locking: readers take the tree lock shared for one lookup; every change takes it
// exclusively. The save lock serialises sync, save and import and is always taken
// before the tree lock. Storage is read and written without the tree lock, so readers
// never wait for file input or output (except during importText).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/property_tree/ptree.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

class IReporting;

class IConfigurationUnit {
public:
    virtual ~IConfigurationUnit() = default;
};

class ConfigurationUnit : public IConfigurationUnit {
public:
    enum class Kind : std::uint8_t { Main = 0, Policy = 1 };
    using PropertyTree =
        boost::property_tree::basic_ptree<std::wstring, std::wstring,
                                          boost::property_tree::detail::less_nocase<std::wstring>>;
    // Setting paths as their callers spelled them, in UTF-8.
    using ModifiedKeys = std::unordered_set<std::string>;
    using ValueCallback = std::function<bool(const std::wstring& path, const std::wstring& value)>;

    // A null sink logs nothing.
    ConfigurationUnit(IReporting* reporting, Kind kind);
    ~ConfigurationUnit() override = default;
    ConfigurationUnit(const ConfigurationUnit&) = delete;
    ConfigurationUnit& operator=(const ConfigurationUnit&) = delete;

    // Logs where the unit keeps its data.
    virtual void reportConfigPath() const = 0;
    virtual std::string getConfigFilePath() const = 0;
    // True when the tree was reloaded or the storage written.
    virtual bool sync() = 0;

    // Reads the storage and installs the tree; false (tree kept) when nothing was read.
    bool loadConfig();

    // Present when the node exists, also with an empty value.
    std::optional<std::wstring> getOptionalValue(const std::wstring& path) const;
    bool hasPath(const std::wstring& path) const;
    // Some direct child of the root has a key containing `text` (case-sensitive).
    bool hasSectionContaining(const std::wstring& text) const;
    std::size_t getChildCount(const std::wstring& path) const;
    // A copy of the node at `path`, with its children.
    std::optional<PropertyTree> getSubtree(const std::wstring& path) const;
    // The value as a time of day ("h:m:s"); `fallback`, with a Debug message, when it
    // is absent, empty or malformed.
    utils::Duration getTime(const std::wstring& path, utils::Duration fallback) const;

    // A path the ini file keeps as it is: "Section.Key", both names without blanks at their
    // ends, controls or any of "[]=;#.".
    static bool isStorablePath(std::wstring_view path);
    // A value without CR, LF or NUL, so that it stays on its own line.
    static bool isStorableValue(std::wstring_view value);
    // A value as the ini file gives it back: without the blanks at its ends, which the reader
    // drops. Texts are stored in this form, so the running agent sees what the next start will.
    static std::wstring_view storedForm(std::wstring_view value);

    // Policy units only (a Main unit refuses with false, as it does a path or value that is
    // not storable). Stores "true"/"false" or the
    // decimal number, creating a missing section and key at the end of their parents.
    bool setValue(const std::wstring& path, bool value);
    bool setValue(const std::wstring& path, std::uint32_t value);
    // The text in its stored form. The pointer form exists so that a literal does not quietly
    // pick the bool overload.
    bool setValue(const std::wstring& path, const std::wstring& value);
    bool setValue(const std::wstring& path, const wchar_t* value) {
        return setValue(path, std::wstring(value));
    }
    // Removes every key K of section S (S is a setting path; empty is the root) and S
    // itself when nothing is left in it. False when nothing was removed.
    bool removeValue(const std::wstring& section, const std::wstring& key);
    // False for an empty name or a section that does not exist.
    bool removeSection(const std::wstring& section);

    // Replaces the tree by the parsed ini text, forgets recorded changes and saves the
    // tree to the storage. Throws boost::property_tree::ini_parser_error for text that
    // does not parse, leaving the tree as it was.
    void importText(const std::wstring& text);
    // The tree as ini text; if the writer refuses the tree, what was written until then.
    std::wstring toIniString() const;

    void setReporting(IReporting* reporting);
    IReporting* getReporting() const;

    // Calls `callback` for each leaf with a non-empty value, depth first, with its path
    // joined by "."; stops with false at the first false.
    static bool forEachValue(const PropertyTree& tree, const ValueCallback& callback);
    // Brings the changes recorded in `keys` from `source` into `target`: values present
    // in `source` are stored, absent ones removed. A key beyond ASCII replaces or removes
    // its starred form in `target` too, the form in which a database-kept unit stores it.
    static void applyModifiedKeys(PropertyTree& target, const PropertyTree& source,
                                  const ModifiedKeys& keys);

    static const char* kindName(Kind kind) { return kind == Kind::Main ? "Main" : "Policy"; }

protected:
    // The storage hooks: write a copy of the tree; read a new tree (absent: nothing read).
    virtual bool saveConfigImpl(const PropertyTree& tree) = 0;
    virtual std::optional<PropertyTree> loadConfigImpl() = 0;

    // Never null: the dummy sink stands in for a missing one.
    IReporting* reporting() const;
    // Saves the recorded changes of a Policy unit (caller holds the save lock). False
    // when there were none or the save failed; a failed or throwing save keeps them recorded.
    bool saveModified();

    const Kind kind_;
    PropertyTree tree_;
    mutable std::shared_mutex treeMutex_;
    std::mutex saveMutex_;
    ModifiedKeys modifiedKeys_;

private:
    template <typename T>
    bool storeValue(const std::wstring& path, const T& value);
    void recordChange(const std::wstring& path);

    IReporting* reporting_;
};
