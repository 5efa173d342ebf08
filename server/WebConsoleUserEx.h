#pragma once
// A user of the management console as the data layer reads it.

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace da {

struct WebConsoleUserEx {
    boost::uuids::uuid uuid{};
    std::string name;  // UTF-8
    // 0 an ordinary user, 1 the reserved built-in user, 2 another reserved or system user.
    std::int32_t userSystemClass = 0;
};

}  // namespace da
