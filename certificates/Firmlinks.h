#pragma once
// The system's firmlinks: paths of the root volume (/Applications, /Users, ...) that lead to
// folders of the data volume below "/System/Volumes/Data", read from "/usr/share/firmlinks"
// (one "<firmlink path>\t<path relative to the data volume>" per line). Paths translate both
// ways; a path that lies under no entry translates to empty and the caller keeps its own.
//
// The process-wide table is loaded once, by the first caller of instance(), and only read
// afterwards, so it may be used from any thread. Problems of the file never throw: the load
// keeps what it could accept and records a code (0 none, 11 file not found, 86 cannot be
// opened, 7 a content problem) with a text, also as the calling thread's last error of the
// OS layer.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class Firmlinks {
public:
    enum class Side { Firmlink, DataVolume };

    static Firmlinks& instance();

    Firmlinks() = default;
    virtual ~Firmlinks() = default;
    Firmlinks(const Firmlinks&) = delete;
    Firmlinks& operator=(const Firmlinks&) = delete;

    // The table's file; a test double names its own.
    virtual std::string filePath() const;

    // Reads the file afresh.
    void load();
    void clear();
    std::pair<std::int32_t, std::string> lastError() const;

    // Side::DataVolume translates a firmlinked path to the data volume, Side::Firmlink the way
    // back; empty when no entry covers the path.
    std::string translate(const std::string& path, Side to) const;
    // Whether some key of the side's map is the path or lies below it.
    bool hasEntriesUnder(const std::string& path, Side side) const;
    std::vector<std::string> valuesUnder(const std::string& path, Side side) const;
    std::vector<std::string> keys(Side side) const;
    static bool isUnderDataVolume(const std::string& path);

private:
    using PathMap = std::map<std::string, std::string>;
    const PathMap& keysOf(Side side) const;
    void recordError(std::int32_t code, const std::string& message, bool append);
    void addEntry(const std::string& firmlink, const std::string& relative);
    void removeNested(PathMap& map, const char* what);

    std::int32_t lastErrorCode_ = 0;
    std::string lastErrorText_;
    PathMap toDataVolume_;
    PathMap toFirmlink_;
};

// Gives the platform layer's final-path queries (legacy/platform/OsFinalPath.h) what this
// library knows of paths: the process-wide table's firmlinked form of a path and the target
// of an alias file. Called once by the program before its threads start.
void InstallFinalPathHooks();
