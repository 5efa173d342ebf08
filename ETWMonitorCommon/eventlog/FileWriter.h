#pragma once
// File writers: a stream writer T held by value, written to standard output until `open`
// moves it onto a file. `flush` writes what T holds and closes the file, so a file writer
// serves one file per `open`; destroying it closes an open file without flushing T.
//
// FileWriter<T> takes no lock. FileWriterSynced<T> holds one mutex around consume, flush
// and finish, so that an event is never written while the batch is being written and the
// file closed; open, isBinary and defaultExtension take no lock.

#include <fstream>
#include <mutex>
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

    bool consume(BaseEvent* event) override { return inner_.consume(event); }

    // The close sets the file stream's fail state when nothing was open or the close
    // failed; nothing is logged.
    void flush() override {
        inner_.flush();
        file_.close();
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
                inner_.setOutputStream(&file_);
                return true;
            }
        }
        logFormatted(reporting_, ReportingLevelError, "Cannot create \"{}\"", path.string());
        return false;
    }

    T& inner() { return inner_; }
    const T& inner() const { return inner_; }

private:
    T inner_;
    IReporting* reporting_;
    std::ofstream file_;
};

template <typename T>
class FileWriterSynced : public FileWriter<T> {
public:
    using FileWriter<T>::FileWriter;

    bool consume(BaseEvent* event) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return FileWriter<T>::consume(event);
    }
    void flush() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        FileWriter<T>::flush();
    }
    bool finish() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        return FileWriter<T>::finish();
    }

private:
    std::mutex mutex_;
};
