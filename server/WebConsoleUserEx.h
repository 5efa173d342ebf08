#pragma once
// A user of the management console as the data layer reads it. Its JSON writer is with the
// incident records (server/records/IncidentRecords.h).

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace da {

struct WebConsoleUserEx {
    boost::uuids::uuid uuid{};
    std::string name;  // UTF-8
    // 0 an ordinary user, 1 the reserved built-in user, 2 another reserved or system user.
    std::int32_t userSystemClass = 0;

    friend bool operator==(const WebConsoleUserEx&, const WebConsoleUserEx&) = default;
};

}  // namespace da
