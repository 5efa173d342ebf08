#pragma once
// Shared by the transport tests: a configuration whose values come from an environment the
// test fills ("HV_<section>_<key>"), over settings files that do not exist.

#include <map>
#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"

namespace transport_test {

class TestConfiguration {
public:
    std::unique_ptr<ConfigurationManager> make(ApplicationKind kind,
                                               const std::map<std::string, std::string>& values) {
        environment_.values.clear();
        for (const auto& [path, value] : values) {
            std::string name = "HV_" + path;
            for (auto& c : name) {
                c = c == '.' ? '_' : c;
            }
            environment_.values[name] = value;
        }
        return std::make_unique<ConfigurationManager>(
            nullptr, kind, (dir_.path() / "main.ini").string(),
            (dir_.path() / "policy.ini").string(), &environment_);
    }

private:
    test_support::TempDir dir_;
    FakeEnvironment environment_;
};

}  // namespace transport_test
