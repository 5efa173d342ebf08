#pragma once
// The sequence text writer: every event becomes one human-readable line, its values
// separated by ", " and opened by the name of the event's kind, optionally after one header
// block that names the columns of every kind. Header lines start with '#', data lines never
// do.
//
// The writer keeps no lock and is used by one thread at a time (SequenceWriter adds the
// lock; the in-memory users own one writer per call). It never looks at its stream's state:
// a failing stream loses the text. A line never changes its event.

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/eventlog/FileWriter.h"
#include "ETWMonitorCommon/eventlog/StreamWriter.h"

class SequenceStreamWriter : public StreamWriter {
public:
    // The sink is accepted like that of the other stream writers; nothing is reported.
    SequenceStreamWriter(IReporting* reporting, bool printTimestamps, bool printStartKeys,
                         bool printHeader = false, bool printRuleActionHeaders = false);

    // Writes the header block when it is still pending, then the event's line. False, with
    // no line, for the kinds that have none (module references, shutdown, reboot, processing
    // state, incident attachments, disposed zombies).
    bool consume(BaseEvent* event) override;

private:
    void writeHeaderBlock();

    bool printTimestamps_;
    bool printStartKeys_;
    bool printHeader_;
    bool printRuleActionHeaders_;
};

// Sequence text to standard output, or to a file after `open`; times and process start keys
// on every line as the caller chooses, never a header block.
class SequenceWriter : public FileWriterSynced<SequenceStreamWriter> {
public:
    SequenceWriter(IReporting* reporting, bool printTimestamps, bool printStartKeys)
        : FileWriterSynced<SequenceStreamWriter>(reporting, printTimestamps, printStartKeys, false,
                                                 false) {}

    std::string defaultExtension() const override { return "txt"; }
};

namespace sequence_events_names {

// The name that opens the event's lines; "DefaultEvent" for the kinds without a name of their
// own. Never null; keeps no state, so any thread may call it.
const char* getName(const BaseEvent& event);

}  // namespace sequence_events_names
