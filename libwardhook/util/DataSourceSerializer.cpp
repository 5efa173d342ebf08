#include "libwardhook/util/DataSourceSerializer.h"

#include <unistd.h>

#include <utility>

namespace macOS_hips {

DataSourceSerializer::DataSourceSerializer(std::string name)
    : file_name(std::move(name)), pid(static_cast<int>(getpid())) {}

DataSourceSerializer::~DataSourceSerializer() {
    serialize();
    stream.close();
}

bool DataSourceSerializer::start() {
    std::lock_guard lock(mutex);
    // Every start appends the suffix again; it only matters until the file is open.
    file_name += "_" + std::to_string(pid);
    active = true;
    return true;
}

void DataSourceSerializer::add_event(nlohmann::json record) {
    std::lock_guard lock(mutex);
    if (active) {
        events.push_back(std::move(record));
    }
}

bool DataSourceSerializer::stop() {
    return serialize();
}

bool DataSourceSerializer::serialize() {
    std::lock_guard lock(mutex);
    active = false;
    if (events.empty()) {
        return false;
    }
    document = nlohmann::json::object({{"pid", pid}, {"events", events}});
    if (!stream.is_open()) {
        stream.open(file_name, std::ios::out | std::ios::app);
        if (!stream.is_open()) {
            return false;
        }
    }
    // A source may hand over file names in any byte encoding; replacing what is not UTF-8
    // keeps the rest of the recording instead of losing the document.
    stream << document.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    stream.flush();
    document = nullptr;
    events = nlohmann::json::array();
    return true;
}

}  // namespace macOS_hips
