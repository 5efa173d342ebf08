#pragma once
// An environment the configuration reads instead of the process's, filled by the test.

#include <map>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/EnvironmentalVariables.h"

class FakeEnvironment : public IEnvironmentalVariables {
public:
    std::string getValue(const std::string& name) const override {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
    std::vector<std::wstring> getSectionValues(const std::wstring& name) const override {
        const auto it = sections.find(name);
        return it == sections.end() ? std::vector<std::wstring>() : it->second;
    }

    std::map<std::string, std::string> values;
    std::map<std::wstring, std::vector<std::wstring>> sections;
};
