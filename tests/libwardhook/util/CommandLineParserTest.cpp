#include "libwardhook/util/CommandLineParser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace macOS_hips {
namespace {

using Options = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

TEST(CommandLineParser, OptionsAndPositionals) {
    struct Case {
        Strings arguments;
        Options options;
        Strings positionals;
    };
    const Case cases[] = {
        // A valueless option takes the next argument, which still counts on its own.
        {{"-v", "--out=file", "--name", "x", "y"},
         {{"v", "--out=file"}, {"out", "file"}, {"name", "x"}},
         {"x", "y"}},
        {{"--flag"}, {{"flag", ""}}, {}},
        {{"", "-", "--", "plain"}, {}, {"-", "--", "plain"}},
        {{"--a=1=2", "---b=", "--a=3"}, {{"a", "3"}, {"b", ""}}, {}},
    };
    for (const auto& c : cases) {
        const CommandLineParser parser(c.arguments);
        EXPECT_EQ(parser.options(), c.options);
        EXPECT_EQ(parser.positionals(), c.positionals);
    }
}

}  // namespace
}  // namespace macOS_hips
