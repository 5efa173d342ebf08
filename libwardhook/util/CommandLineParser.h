#pragma once
// Splits an argument list into named options and positionals.
//
// "--name=value" and "-name=value" give the option `name` with the value after the first
// '='. "--name" without '=' takes the next argument as its value (that argument is still
// read on its own in its turn) or the empty text when it is the last. Arguments that do not
// begin with '-' or are dashes only are positionals; empty arguments are ignored. A later
// option replaces an earlier one of the same name.

#include <map>
#include <string>
#include <vector>

namespace macOS_hips {

class CommandLineParser {
public:
    explicit CommandLineParser(const std::vector<std::string>& arguments);

    const std::map<std::string, std::string>& options() const { return options_; }
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::map<std::string, std::string> options_;
    std::vector<std::string> positionals_;
};

}  // namespace macOS_hips
