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
    std::string policyPath() const { return (dir_.path() / "policy.ini").string(); }

private:
    test_support::TempDir dir_;
    FakeEnvironment environment_;
};

}  // namespace control_test
