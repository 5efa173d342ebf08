#pragma once
// Writes the dump records of every packet into one file, buffered: records reach the disk
// when the buffer fills and when the file is closed (at the next `open` and at
// destruction), never one by one.
//
// `open` closes the current file and creates or truncates the file at the path with mode
// 0600, whatever the umask: dumps hold command lines and URLs. A packet without bytes is
// skipped, as its record "0" would run into the digits of the next one. The first write
// error (a full disk, say) is logged once at Error; from then on the file takes nothing
// more (its last record may be cut short) and `process` returns false until the next
// `open`.

#include <cstdio>

#include "ETWMonitorCommon/acquisition/RawPacketsWriter.h"

class SingleFilePacketsWriter final : public RawPacketsWriter {
public:
    // `reporting` is borrowed and must outlive the writer.
    explicit SingleFilePacketsWriter(IReporting* reporting);
    ~SingleFilePacketsWriter() override;

    using RawPacketsWriter::process;
    bool open(const boost::filesystem::path& path) override;
    bool process(const CRawPacket& packet) override;

private:
    void close();
    void reportWriteError(int errorNumber);

    std::FILE* file_ = nullptr;
    boost::filesystem::path path_;
    bool failed_ = false;
};
