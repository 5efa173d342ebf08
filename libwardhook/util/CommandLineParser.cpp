#include "libwardhook/util/CommandLineParser.h"

namespace macOS_hips {

CommandLineParser::CommandLineParser(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty()) {
            continue;
        }
        const std::size_t nameStart = argument.find_first_not_of('-');
        // Index 0 means there is no leading dash; npos means there is nothing but dashes.
        if (nameStart == 0 || nameStart == std::string::npos) {
            positionals_.push_back(argument);
            continue;
        }
        // Only the first '=' after the name splits, so "--a=b=c" gives `a` the value "b=c".
        const std::size_t equals = argument.find('=', nameStart);
        if (equals == std::string::npos) {
            // The index does not move past the value: "-v file" sets `v` to "file" and then also
            // records "file" as a positional.
            options_[argument.substr(nameStart)] = i + 1 < arguments.size() ? arguments[i + 1] : "";
        } else {
            options_[argument.substr(nameStart, equals - nameStart)] = argument.substr(equals + 1);
        }
    }
}

}  // namespace macOS_hips
