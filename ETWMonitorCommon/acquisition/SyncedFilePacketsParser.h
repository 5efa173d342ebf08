#pragma once
// Lets any thread use one dump writer: `open` and `process` run one at a time under a
// mutex of its own, never the parser's. Owns the writer it guards.

#include <memory>
#include <mutex>

#include "ETWMonitorCommon/acquisition/RawPacketsWriter.h"

class SyncedFilePacketsParser final : public RawPacketsWriter {
public:
    SyncedFilePacketsParser(std::unique_ptr<RawPacketsWriter> writer, IReporting* reporting)
        : RawPacketsWriter(reporting), writer_(std::move(writer)) {}

    using RawPacketsWriter::process;
    bool open(const boost::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        return writer_->open(path);
    }
    bool process(const CRawPacket& packet) override {
        std::lock_guard lock(mutex_);
        return writer_->process(packet);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<RawPacketsWriter> writer_;
};
