#pragma once
// A configuration unit kept in an ini file encoded in UTF-8.
//
// A Main unit reloads the file at sync when its modification time (whole seconds) has
// moved forward; a file that does not parse is logged, leaves the previous values in
// place and is not read again until its time changes. A Policy unit never reloads; at
// sync it writes the whole tree when something changed since the last save. The file is
// replaced atomically (a complete temporary file in the same folder, flushed to disk,
// renamed over it), so a crash during a save leaves either the old or the new policy.
// The destructor syncs once more, so pending policy changes reach the file.

#include <cstdint>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"

class IniFileConfigurationUnit final : public ConfigurationUnit {
public:
    // Reads the file at once; a missing or unreadable file leaves the unit empty.
    IniFileConfigurationUnit(IReporting* reporting, std::string path, Kind kind);
    ~IniFileConfigurationUnit() override;

    void reportConfigPath() const override;
    std::string getConfigFilePath() const override;
    // Throws boost::property_tree::ini_parser_error when a Policy unit's tree cannot be
    // written as ini (values on the root, duplicate keys, nesting below section and key).
    bool sync() override;

protected:
    bool saveConfigImpl(const PropertyTree& tree) override;
    std::optional<PropertyTree> loadConfigImpl() override;

private:
    const std::string path_;
    std::int64_t lastWriteTime_;
};
