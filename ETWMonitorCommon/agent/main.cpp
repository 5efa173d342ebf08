#include <iostream>

#include "ETWMonitorCommon/Utility/GlobalLocale.h"
#include "ETWMonitorCommon/agent/CommandLine.h"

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
    std::cerr << argv[0] << ": running the agent is not available in this build\n";
    return 1;
}
