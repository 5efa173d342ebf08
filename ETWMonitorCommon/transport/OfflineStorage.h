#pragma once
// The offline folder: one file per batch not yet delivered to every upload target, named by
// its batch number and the batch extension ("17.pbd"), holding the batch's bytes unchanged.
// A higher number is a younger batch.
//
// A batch file is written under a temporary name, flushed to the disk and renamed, so a crash
// at any point leaves either the whole batch or no batch file (a stale temporary, which the
// next scan removes). A batch is only taken as stored once writeBatchFile returned true.
//
// No lock of its own: the batch uploader calls it under its mutex. Failures are logged
// through the reporting sink, never thrown, except by listBatchFiles.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

class IReporting;
struct OfflineConfig;

// Batch bytes held in memory by the uploader.
struct BatchStringTag {};
using BatchString = std::basic_string<char, std::char_traits<char>,
                                      hvalloc::track::LoggingAllocator<char, BatchStringTag>>;

struct BatchFileEntry {
    std::string path;
    std::uint32_t number = 0;
    std::uint64_t size = 0;
};

// One queued batch: the number of its file, or its bytes while it is only in memory; and per
// debug server how many copies went out and when the next one may.
struct DebugCopyState {
    std::uint32_t copiesSent = 0;
    std::int64_t notBefore = 0;  // steady-clock microseconds
};

struct QueuedBatch {
    std::variant<std::uint32_t, BatchString> content;
    std::vector<DebugCopyState> debugProgress;

    bool isStored() const { return content.index() == 0; }
    std::uint32_t number() const { return std::get<0>(content); }
};

// A batch opened for sending. `missing` is set when a stored batch's file does not exist:
// such a batch has nothing to send. A file that exists but did not open is not readable and
// may be later. An empty body must never go out in place of either.
struct BatchSource {
    std::unique_ptr<std::istream> stream;
    std::string name;
    bool missing = false;

    bool readable() const { return !missing && stream && !stream->fail(); }
};

class OfflineStorage {
public:
    // Creates the folder (with its parents); a failure is logged and later writes fail.
    OfflineStorage(const OfflineConfig* config, IReporting* reporting);

    boost::filesystem::path batchFilePath(std::uint32_t number) const;

    // Batch files in directory order. Throws boost::filesystem::filesystem_error naming the
    // failing path when the folder cannot be read.
    std::vector<BatchFileEntry> listBatchFiles() const;

    // True once the batch is durably stored under `number`; an existing file of that number
    // is replaced whole. On false nothing of the batch is left behind.
    bool writeBatchFile(std::string_view bytes, std::uint32_t number);
    void removeBatchFile(std::uint32_t number);

    // Lists the folder, deletes the oldest files while the stored size is at or above 90 % of
    // the limit (every file with `purgeAll`) and returns the remaining numbers, ascending.
    // Empty when the folder could not be processed.
    std::optional<std::vector<std::uint32_t>> scanAndPurge(bool purgeAll);

    std::uint64_t totalBytes() const { return totalBytes_; }
    // 90 % of the configured maximum; a maximum of 0 sets no limit.
    std::uint64_t purgeThreshold() const;

private:
    const OfflineConfig* config_;
    IReporting* reporting_;
    std::uint64_t totalBytes_ = 0;
};

BatchSource openBatch(const OfflineStorage& storage, const QueuedBatch& item);
