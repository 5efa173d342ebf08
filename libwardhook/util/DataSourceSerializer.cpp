#include "libwardhook/util/DataSourceSerializer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "libwardhook/util/FileUtils.h"

namespace macOS_hips {

DataSourceSerializer::DataSourceSerializer(std::string name)
    : file_name(std::move(name)), pid(static_cast<int>(getpid())) {}

namespace {

// Opens the recording for appending, creating it readable by its owner only. Neither a
// symbolic link nor a non-regular file (a FIFO would also block the writer) is accepted.
int open_recording(const std::string& name) {
    return open_regular_file(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
}

// Write errors are not reported: the recording counts as written once handed over.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

DataSourceSerializer::~DataSourceSerializer() {
    serialize();
    if (stream >= 0) {
        ::close(stream);
    }
}

bool DataSourceSerializer::start() {
    std::lock_guard lock(mutex);
    // Every start appends the suffix again; it only matters until the file is open.
    file_name += "_" + std::to_string(pid);
    active = true;
    return true;
}

bool DataSourceSerializer::is_active() {
    std::lock_guard lock(mutex);
    return active;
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
    if (stream < 0) {
        stream = open_recording(file_name);
        if (stream < 0) {
            return false;
        }
    }
    // A source may hand over file names in any byte encoding; replacing what is not UTF-8
    // keeps the rest of the recording instead of losing the document.
    write_all(stream,
              document.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n');
    document = nullptr;
    events = nlohmann::json::array();
    return true;
}

}  // namespace macOS_hips
