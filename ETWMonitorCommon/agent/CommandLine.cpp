#include "ETWMonitorCommon/agent/CommandLine.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "ETWMonitorCommon/Utility/BuildInfo.h"

namespace po = boost::program_options;

namespace agent {

po::options_description makeOptionsDescription() {
    po::options_description description("Norv Tarvik Rozereded",
                                        po::options_description::m_default_line_length,
                                        po::options_description::m_default_line_length / 2);
    description.add_options()("help,h", "produce help message")("version,v", "display version")(
        "dump_probes", po::value<std::string>()->value_name("path")->implicit_value("."),
        "dump HIPS probes to specified location")(
        "config,c", po::value<std::string>()->value_name("path"), "apply config from file");
    return description;
}

CommandLineOutcome handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
    const auto description = makeOptionsDescription();
    po::variables_map options;
    try {
        po::store(po::parse_command_line(argc, argv, description), options);
        po::notify(options);
    } catch (const po::error& e) {
        fmt::print(err, "{}: {}\n", argc > 0 ? argv[0] : "norvs_hva", e.what());
        return {false, 2};
    }

    if (options.empty()) {
        return {true, 0};
    }
    if (options.count("help") != 0) {
        fmt::print(out, "{}", fmt::streamed(description));
    } else if (options.count("version") != 0) {
        fmt::print(out, "{} (norvs_hva) {}\n", argc > 0 ? argv[0] : "",
                   build_info::versionString());
    }
    // "config" and "dump_probes" alone are accepted, so that a command line naming them is
    // not refused, and end the program at once without starting anything.
    out.flush();
    return {false, 0};
}

}  // namespace agent
