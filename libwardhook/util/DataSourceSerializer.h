#pragma once
// Records, on the host's request, a JSON description of every raw message an event source
// handles, and appends each recording to a file as one pretty-printed JSON document
// ({"events": [...], "pid": <pid>}) and a line feed.
//
// The file is named at the first start (the given name, "_" and the process id; a relative
// name lands in the current directory) and stays open from the first write on, so every
// later recording goes to that same file. It holds every process's arguments, so it is
// created readable by its owner only, and a symbolic link or anything but a regular file
// in its place is refused. Records offered while not recording are dropped.
//
// Memory is bounded: the records held (each kept as its JSON text, made when it is added)
// are capped at `max_records` records and `max_bytes` bytes of text (by default 65,536
// and 64 MiB). A record beyond either cap is dropped and counted (dropped_records); the
// first drop of a recording logs one warning through spdlog, whose level the library
// turns off (libwardhook/interface/macOS_hips.cpp), so a host sees it only when it turns
// logging back on. The document is written straight to the file, record by record, never
// built whole.
//
// A recording that cannot be written is kept for the next serialize: the file cannot be
// opened, or a write fails or falls short (a full disk, the file size limit). A failed
// write cuts the file back to its length before the document, so the file holds only
// whole documents. Text that is not valid UTF-8 is written with U+FFFD in place of the
// bad bytes rather than failing the whole document.
//
// Thread-safe: sources call add_event from their handler threads while the host starts
// and stops the recording from its own.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace macOS_hips {

class DataSourceSerializer {
public:
    static constexpr std::size_t kDefaultMaxRecords = 65536;
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;

    explicit DataSourceSerializer(std::string name, std::size_t max_records = kDefaultMaxRecords,
                                  std::size_t max_bytes = kDefaultMaxBytes);
    ~DataSourceSerializer();

    DataSourceSerializer(const DataSourceSerializer&) = delete;
    DataSourceSerializer& operator=(const DataSourceSerializer&) = delete;

    bool start();
    // Whether records are being collected: lets a source skip building them.
    bool is_active();
    void add_event(nlohmann::json record);
    // Records dropped beyond the caps since the last start.
    std::size_t dropped_records();
    // Ends the recording and writes it: false when nothing was recorded, the file cannot
    // be opened or the document was not written whole.
    bool stop();
    bool serialize();

private:
    std::string file_name;
    int stream = -1;  // the file, append-only; -1 until the first write
    // The records collected since start, each as its JSON text indented for its place in
    // the document, and the bytes of that text.
    std::vector<std::string> events;
    std::size_t held_bytes = 0;
    std::mutex mutex;
    bool active = false;
    int pid;
    std::size_t max_records;
    std::size_t max_bytes;
    std::size_t dropped = 0;
};

}  // namespace macOS_hips
