#pragma once
// A configuration manager over a main settings file and a policy file of the test's own, for
// the control-channel handlers.

#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"

namespace control_test {

class SettingsFiles {
public:
    std::unique_ptr<ConfigurationManager> make(const std::string& mainText,
                                               IReporting* reporting = nullptr) {
        test_support::writeFile(mainPath(), mainText);
        return std::make_unique<ConfigurationManager>(reporting, ApplicationKind::Agent, mainPath(),
                                                      policyPath(), &environment_);
    }
    std::string mainPath() const { return (dir_.path() / "main.ini").string(); }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::string policyPath() const { return (dir_.path() / "policy.ini").string(); }

private:
    test_support::TempDir dir_;
    FakeEnvironment environment_;
};

// Every setting of a settings file as python's configparser reads it, one "Section.Key=value"
// line each, sorted.
inline std::string settingsInFile(const std::string& path) {
    return test_support::runPython(
        "import configparser\n"
        "parser = configparser.ConfigParser(interpolation=None)\n"
        "parser.optionxform = str\n"
        "parser.read('" +
        path +
        "')\n"
        "for section in sorted(parser.sections()):\n"
        "    for key in sorted(parser[section]):\n"
        "        print(f'{section}.{key}={parser[section][key]}')\n");
}

}  // namespace control_test
