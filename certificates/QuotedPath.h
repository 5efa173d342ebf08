#pragma once
// A path in the form its stream operator writes: in double quotes, "&" as the escape character.
// The certificate messages show paths this way.

#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>

inline std::string quotedPath(const boost::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}
