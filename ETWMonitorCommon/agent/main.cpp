#include <iostream>
#include <optional>

#include "ETWMonitorCommon/Utility/GlobalLocale.h"
#include "ETWMonitorCommon/agent/AgentDaemon.h"
#include "ETWMonitorCommon/agent/CommandLine.h"
#include "ETWMonitorCommon/agent/RunAgent.h"

namespace {

// The one daemon of the process: made before main, it owns every component of the agent.
// main releases what the shutdown left before it returns, not at exit: the members' threads
// use process-wide objects (clocks, sinks) that were made after the daemon and so would be
// destroyed before it.
std::optional<AgentDaemon> agentDaemon{std::in_place};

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
    const int exitCode = agent::runAgentAndShutDown(*agentDaemon, agent::AgentAssemblyFunctions());
    agentDaemon.reset();
    return exitCode;
}
