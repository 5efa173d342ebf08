#pragma once
// The agent's resources folder with the pkgid file that names its own socket, and the
// configuration the agent's IPC server reads: what a legacy connector needs of the agent.

#include <filesystem>
#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace test_support {

class LegacyAgentBundle {
public:
    LegacyAgentBundle() {
        writeFile(dir_.path() / "main.ini", "");
        configuration_ = std::make_unique<ConfigurationManager>(
            &reporting_, ApplicationKind::Agent, (dir_.path() / "main.ini").string(),
            (dir_.path() / "policy.ini").string(), &environment_);
        std::filesystem::create_directories(resources());
        writeFile(
            std::filesystem::path(resources()) / "pkgid",
            R"({"paths": {"varrun_dir": ")" + (dir_.path() / "run").string() +
                R"("}, "daemons": {"hvd": {"unix_socks": {"PLUGIN_ID_UHV": {"path": "hv.sock"}}}}})");
    }
    std::string resources() const { return (dir_.path() / "Contents/Resources").string(); }
    ConfigurationManager* configuration() { return configuration_.get(); }

private:
    TempDir dir_;
    DummyIReporting reporting_;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> configuration_;
};

}  // namespace test_support
