#pragma once
// The writing end of the event pipeline: a consumer that writes the events it is lent to an
// output stream, and the file writers that put such a writer's output into a file.
//
// StreamWriter writes to standard output until setOutputStream names another stream; the
// caller keeps ownership of that stream and keeps it alive while the writer uses it. A
// stream writer takes no lock and is used by one thread at a time. Failures are reported
// through the bool results and the writer's log, never by throwing.

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class StreamWriter : public IEventsConsumer {
public:
    StreamWriter();

    // Flushes the output stream; the events held are not written.
    bool finish() override;
    // True when the output is binary, so that a file for it is opened in binary mode.
    virtual bool isBinary() const { return false; }

    void setOutputStream(std::ostream* stream);
    std::ostream* outputStream() const { return output; }
    // Forgets what was written, so that the next output holds only what comes after; for a
    // writer that writes each event as it comes there is nothing to forget.
    virtual void startNewBatch() {}

protected:
    // Counts the streams given so far. A file writer reopens one stream object on each new
    // file, so the stream's address alone cannot tell a writer that its output is new.
    std::uint64_t outputGeneration() const { return outputGeneration_; }

    std::ostream* output;

private:
    std::uint64_t outputGeneration_ = 0;
};

// A stream writer that can be pointed at a file of its own.
class FileWriterBase : public StreamWriter {
public:
    // Opens the file for writing (creating or emptying it) and moves the writer onto it.
    // With addDefaultExtension, a path without extension gets defaultExtension, and the
    // caller's path is changed to match. False, logged as "Cannot create", when the file
    // cannot be created or a file is already open; the writer's stream is then unchanged.
    virtual bool open(boost::filesystem::path& path, bool addDefaultExtension) = 0;
    // Without the dot: "pbd", "txt".
    virtual std::string defaultExtension() const = 0;
};
