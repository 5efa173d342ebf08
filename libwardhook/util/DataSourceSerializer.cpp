#include "libwardhook/util/DataSourceSerializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "libwardhook/util/FileUtils.h"

namespace macOS_hips {

DataSourceSerializer::DataSourceSerializer(std::string name, std::size_t max_records,
                                           std::size_t max_bytes)
    : file_name(std::move(name)),
      pid(static_cast<int>(getpid())),
      max_records(max_records),
      max_bytes(max_bytes) {}

namespace {

// Opens the recording for appending, creating it readable by its owner only. Neither a
// symbolic link nor a non-regular file (a FIFO would also block the writer) is accepted.
int open_recording(const std::string& name) {
    return open_regular_file(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
}

// The record as it stands in the document: an element of "events", two levels deep, with
// one space per level as the whole document is indented. A line feed inside the text is
// always a line break of the layout: in strings it is escaped.
std::string record_text(const nlohmann::json& record) {
    // A source may hand over file names in any byte encoding; replacing what is not UTF-8
    // keeps the rest of the recording instead of losing the document.
    const std::string flat = record.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text = "  ";
    text.reserve(flat.size() + flat.size() / 8 + 2);
    for (const char c : flat) {
        text += c;
        if (c == '\n') {
            text += "  ";
        }
    }
    return text;
}

// Writes to a descriptor through a buffer of its own; remembers whether everything that
// was handed over reached the file whole.
class RecordingWriter {
public:
    explicit RecordingWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

    void write(std::string_view text) {
        if (buffer_.size() + text.size() > kBufferSize) {
            flush();
        }
        if (text.size() >= kBufferSize) {
            write_out(text);
        } else {
            buffer_.append(text);
        }
    }
    // True when every byte was written.
    bool flush() {
        write_out(buffer_);
        buffer_.clear();
        return ok_;
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    void write_out(std::string_view text) {
        std::size_t done = 0;
        while (ok_ && done < text.size()) {
            const ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                ok_ = false;  // an error, or no progress: the file takes no more
                return;
            }
            done += static_cast<std::size_t>(written);
        }
    }

    int fd_;
    std::string buffer_;
    bool ok_ = true;
};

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
    dropped = 0;
    return true;
}

bool DataSourceSerializer::is_active() {
    std::lock_guard lock(mutex);
    return active;
}

void DataSourceSerializer::add_event(nlohmann::json record) {
    // The text is made before the mutex is taken, as the record is.
    std::string text = record_text(record);
    bool first_drop = false;
    std::size_t held_records = 0;
    {
        std::lock_guard lock(mutex);
        if (!active) {
            return;
        }
        if (events.size() >= max_records || text.size() > max_bytes - held_bytes) {
            first_drop = dropped++ == 0;
            held_records = events.size();
        } else {
            held_bytes += text.size();
            events.push_back(std::move(text));
        }
    }
    if (first_drop) {
        spdlog::warn(
            "Data-source recording full with {} records held (caps: {} records, {} bytes); "
            "later records of this recording are dropped and counted",
            held_records, max_records, max_bytes);
    }
}

std::size_t DataSourceSerializer::dropped_records() {
    std::lock_guard lock(mutex);
    return dropped;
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
    if (stream < 0) {
        stream = open_recording(file_name);
        if (stream < 0) {
            return false;
        }
    }
    // Where this document starts, to cut a document that was not written whole.
    struct stat before {};
    const bool sized = ::fstat(stream, &before) == 0;

    // The layout of nlohmann's dump with an indent of one space: "events" before "pid".
    RecordingWriter writer(stream);
    writer.write("{\n \"events\": [\n");
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i != 0) {
            writer.write(",\n");
        }
        writer.write(events[i]);
    }
    writer.write("\n ],\n \"pid\": " + std::to_string(pid) + "\n}\n");
    if (!writer.flush()) {
        if (sized) {
            // Ignored when it fails: the file then ends in a part of this document.
            [[maybe_unused]] const int cut = ::ftruncate(stream, before.st_size);
        }
        return false;
    }
    events.clear();
    events.shrink_to_fit();
    held_bytes = 0;
    return true;
}

}  // namespace macOS_hips
