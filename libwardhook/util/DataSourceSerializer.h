#pragma once
// Records, on the host's request, a JSON description of every raw message an event source
// handles, and appends each recording to a file as one pretty-printed JSON document
// ({"events": [...], "pid": <pid>}) and a line feed.
//
// The file is named at the first start (the given name, "_" and the process id; a relative
// name lands in the current directory) and stays open from the first write on, so every
// later recording goes to that same file. Records offered while not recording are dropped.
// A recording that cannot be written (the file cannot be opened) is kept for the next
// serialize. Text that is not valid UTF-8 is written with U+FFFD in place of the bad
// bytes rather than failing the whole document.
//
// Thread-safe: sources call add_event from their handler threads while the host starts
// and stops the recording from its own.

#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace macOS_hips {

class DataSourceSerializer {
public:
    explicit DataSourceSerializer(std::string name);
    ~DataSourceSerializer();

    DataSourceSerializer(const DataSourceSerializer&) = delete;
    DataSourceSerializer& operator=(const DataSourceSerializer&) = delete;

    bool start();
    void add_event(nlohmann::json record);
    // Ends the recording and writes it: false when nothing was recorded or the file cannot
    // be opened.
    bool stop();
    bool serialize();

private:
    std::string file_name;
    std::ofstream stream;
    nlohmann::json document;
    nlohmann::json events = nlohmann::json::array();
    std::mutex mutex;
    bool active = false;
    int pid;
};

}  // namespace macOS_hips
