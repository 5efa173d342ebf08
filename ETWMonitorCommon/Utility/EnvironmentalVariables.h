#pragma once
// Environment overrides of settings: the setting path Agent.LogToFile is overridden by
// the variable HV_Agent_LogToFile. Letter case is kept as the caller wrote the path, so
// unlike the ini files the environment is case-sensitive. A variable that is unset or
// empty overrides nothing.
//
// `IEnvironmentalVariables` is the source the configuration manager asks, so that a
// test can give it another one. The process's source reads getenv at every lookup,
// without caching or locking, and offers no whole-section values.

#include <optional>
#include <string>
#include <utility>
#include <vector>

class IEnvironmentalVariables {
public:
    virtual ~IEnvironmentalVariables() = default;
    // The variable's value; empty when it is not set.
    virtual std::string getValue(const std::string& name) const = 0;
    // Entries "key=value" of the section variable `name`.
    virtual std::vector<std::wstring> getSectionValues(const std::wstring& name) const = 0;
};

class EnvironmentalVariables final : public IEnvironmentalVariables {
public:
    constexpr EnvironmentalVariables() = default;

    std::string getValue(const std::string& name) const override;
    // Always empty.
    std::vector<std::wstring> getSectionValues(const std::wstring& name) const override;

    // "HV_" + the path, each character from 128 on as "*" and each "." as "_".
    static std::string makeVariableName(const std::wstring& settingPath);
    // The non-empty value of the path's variable, unchanged (UTF-8); else absent.
    static std::optional<std::string> getOverride(const IEnvironmentalVariables& source,
                                                  const std::wstring& settingPath);
    // The (key, value) pairs of the entries that hold exactly one "=".
    static std::vector<std::pair<std::wstring, std::wstring>> getSectionOverrides(
        const IEnvironmentalVariables& source, const std::wstring& sectionPath);
};

// The process-wide source; lives from program start to program end.
IEnvironmentalVariables* processEnvironmentalVariables();
