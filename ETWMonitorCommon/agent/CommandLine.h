#pragma once
// The agent's command line: the options it accepts and what the informational
// ones answer. A run without options starts the agent; anything else is
// answered (or accepted silently) and ends the program.

#include <ostream>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace agent {

boost::program_options::options_description makeOptionsDescription();

struct CommandLineOutcome {
    bool runAgent = false;  // true only when no option was given
    int exitCode = 0;       // meaningful when runAgent is false
};

// Parses argv and answers "help" and "version" on `out`. The other accepted
// options, "config" and "dump_probes", end the program without a word. Each of
// these has exit code 0. A command line the parser rejects is reported on `err`
// and yields exit code 2.
CommandLineOutcome handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

}  // namespace agent
