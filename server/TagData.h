#pragma once
// A tag attached to a stored object: its name and, when the database has one, its translation
// into the data layer's current language.

#include <string>

#include <boost/optional.hpp>

namespace da {

struct TagData {
    std::string name;
    boost::optional<std::string> localizedName;
};

}  // namespace da
