#pragma once
// Writes the dump records into a directory of rotating files "log_<n>.rp", bounded by age
// and by total size.
//
// `open` creates the directory when missing (mode 0700, see OsEnv), goes on from the
// largest number found there plus one (0 in an empty directory; only names that are
// exactly "log_<decimal number>.rp" with a number that fits 64 bits count, other entries
// are never touched), and opens that file. `process` writes the packet to the current
// file; once the file is older than the swap duration it opens the file with the next
// number, so the packet that triggers a rotation is the old file's last. After each
// rotation the oldest dump files go, as many as needed to bring the directory within the
// size limit, and every one last written at least the preserve duration ago, unless that
// would be every file.
//
// Settings (section Agent): DumpFilesHistorySizeLimitInMB (default 1024; 0 is corrected
// to the default), DurationToPreserveDumpPackets (default 48 hours),
// DurationToSwapDumpPacketsFile (default 1 hour; 0 or more than half the preserve duration
// is corrected to half of it). Corrections are logged at Error.
//
// File-system trouble is logged at Error and makes `open` or `process` return false. A
// rotation that cannot open its file is tried again with the next number at the next
// packet. The disk and the clock are reached only through the OsEnv. No lock of its own.

#include <cstdint>
#include <memory>
#include <optional>

#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/RawPacketsWriter.h"

class ConfigurationManager;

class MultifilePacketsWriter final : public RawPacketsWriter {
public:
    // Writes through its own SingleFilePacketsWriter and OsEnv. `reporting` is borrowed;
    // the settings are read here, once.
    MultifilePacketsWriter(IReporting* reporting, const ConfigurationManager* configuration);
    MultifilePacketsWriter(IReporting* reporting, const ConfigurationManager* configuration,
                           std::unique_ptr<RawPacketsWriter> writer,
                           std::unique_ptr<OsEnv> environment);
    ~MultifilePacketsWriter() override;

    using RawPacketsWriter::process;
    bool open(const boost::filesystem::path& directory) override;
    bool process(const CRawPacket& packet) override;

    // The settings in force, after correction.
    std::uint64_t sizeLimit() const { return sizeLimit_; }
    std::int64_t preserveDuration() const { return preserveDuration_; }
    std::int64_t swapDuration() const { return swapDuration_; }

    // The number of a dump file's name, or nothing for any other name.
    static std::optional<std::uint64_t> dumpFileNumber(const boost::filesystem::path& entry);

private:
    void scanDirectory();
    void cleanUp();
    boost::filesystem::path dumpFilePath(std::uint64_t index) const;

    std::uint64_t sizeLimit_ = 0;
    std::int64_t preserveDuration_ = 0;
    std::unique_ptr<RawPacketsWriter> writer_;
    std::unique_ptr<OsEnv> environment_;
    std::int64_t swapDuration_ = 0;
    std::uint64_t fileIndex_ = 0;
    OsEnv::TimePoint fileStart_{};
    boost::filesystem::path directory_;
};
