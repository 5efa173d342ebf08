#pragma once
// File writers: a stream writer T held by value, written to standard output until `open`
// moves it onto a file. `flush` writes what T holds and closes the file, so a file writer
// serves one file per `open`; destroying it closes an open file without flushing T.
//
// Each file is a batch of its own: after a flush that reached the file, T starts a new batch.
// What T writes between a flush and the next `open` is kept in memory and goes at the head of
// the next file. A flush that did not reach the file keeps T's batch, so the next file gets it.
//
// FileWriter<T> takes no lock. FileWriterSynced<T> holds one mutex around consume, flush
// (flushFile) and finish, so that an event is never written while the batch is being written and
// the file closed; open, isBinary and defaultExtension take no lock.

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/eventlog/StreamWriter.h"

template <typename T>
class FileWriter : public FileWriterBase {
public:
    // T is built with the sink followed by `args`.
    template <typename... Args>
    explicit FileWriter(IReporting* reporting, Args&&... args)
        : inner_(reporting, std::forward<Args>(args)...), reporting_(reporting) {}

    bool consume(BaseEvent* event) override {
        const bool consumed = inner_.consume(event);
        afterConsume();
        return consumed;
    }

    void flush() override { flushFile(); }

    // True when what T holds reached an open file and the file closed cleanly; nothing is
    // logged here (T logs its own write failures).
    virtual bool flushFile() {
        if (!file_.is_open()) {
            // Before any file, T writes to standard output; between files there is nowhere
            // to write, and the batch waits for the next file.
            if (writesOut()) {
                inner_.flush();
            }
            return false;
        }
        inner_.flush();
        file_.flush();
        const bool written = file_.good();
        file_.close();
        const bool closed = !file_.fail();
        file_.clear();
        // Later events must not go to the closed file, where they would vanish.
        pending_.str(std::string());
        pending_.clear();
        inner_.setOutputStream(&pending_);
        if (written && closed) {
            inner_.startNewBatch();
            return true;
        }
        return false;
    }

    bool isBinary() const override { return inner_.isBinary(); }

    bool open(boost::filesystem::path& path, bool addDefaultExtension) override {
        if (addDefaultExtension && !path.has_extension()) {
            path.replace_extension(defaultExtension());
        }
        // A second open would set the fail state of the file still being written and so
        // lose its batch: an open file is left alone and the call fails.
        if (!file_.is_open()) {
            file_.open(path.string(), isBinary()
                                          ? std::ios::out | std::ios::binary | std::ios::trunc
                                          : std::ios::out | std::ios::trunc);
            if (file_.is_open() && file_.good()) {
                const std::string earlier = pending_.str();
                file_.write(earlier.data(), static_cast<std::streamsize>(earlier.size()));
                pending_.str(std::string());
                inner_.setOutputStream(&file_);
                return true;
            }
        }
        logFormatted(reporting_, ReportingLevelError, "Cannot create \"{}\"", path.string());
        return false;
    }

    T& inner() { return inner_; }
    const T& inner() const { return inner_; }

protected:
    // After every event, under the lock of FileWriterSynced.
    virtual void afterConsume() {}
    // Whether T writes to a stream now: standard output or a file, not the memory it fills
    // between files.
    bool writesOut() const { return inner_.outputStream() != &pending_; }

private:
    T inner_;
    IReporting* reporting_;
    std::ofstream file_;
    std::stringstream pending_;
};

template <typename T>
class FileWriterSynced : public FileWriter<T> {
public:
    using FileWriter<T>::FileWriter;

    bool consume(BaseEvent* event) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return FileWriter<T>::consume(event);
    }
    bool flushFile() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return FileWriter<T>::flushFile();
    }
    bool finish() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return FileWriter<T>::finish();
    }

private:
    std::mutex mutex_;
};
