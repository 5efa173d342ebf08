#include <iostream>

#include "ETWMonitorCommon/Utility/GlobalLocale.h"
#include "ETWMonitorCommon/agent/AgentDaemon.h"
#include "ETWMonitorCommon/agent/CommandLine.h"
#include "ETWMonitorCommon/agent/RunAgent.h"

namespace {

// The one daemon of the process: made before main, it owns every component of the agent and
// releases what the shutdown left when the process exits.
AgentDaemon agentDaemon;

}  // namespace

int main(int argc, char* argv[]) {
    setupGlobalLocale();
    const auto outcome = agent::handleCommandLine(argc, argv, std::cout, std::cerr);
    if (!outcome.runAgent) {
        if (!std::cout.good()) {
            std::cerr << argv[0] << ": cannot write to standard output\n";
            return 1;
        }
        return outcome.exitCode;
    }
    return agent::runAgentAndShutDown(agentDaemon, agent::AgentAssemblyFunctions());
}
