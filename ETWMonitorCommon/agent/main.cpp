#include <iostream>

#include "ETWMonitorCommon/Utility/GlobalLocale.h"
#include "ETWMonitorCommon/agent/CommandLine.h"

int main(int argc, char* argv[]) {
    setupGlobalLocale();
    const auto outcome = agent::handleCommandLine(argc, argv, std::cout, std::cerr);
    if (!outcome.runAgent) {
        return std::cout.good() ? outcome.exitCode : 1;
    }
    std::cerr << argv[0] << ": running the agent is not available in this build\n";
    return 1;
}
