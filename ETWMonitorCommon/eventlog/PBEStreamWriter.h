#pragma once
// The event-log writer: turns the events it is lent into one event-log batch (a single
// pbEvents.EventLog message) held in memory as its wire bytes, and writes it to its output
// stream on flush.
//
// Records refer to texts, paths and processes by ids defined once per batch, and carry
// neither time nor process themselves: context records (time, process, alarm) stand before
// them. Every record is built completely before it is appended, so a failure while building
// one (memory exhausted) leaves the batch readable and without a partial record.
//
// flush writes on each stream only what that stream has not yet received: the first flush
// after setOutputStream writes the whole batch, a later flush on the same stream writes the
// records added since, which a reader merges into the same batch, and nothing when there
// are none. The batch is emptied only by startNewBatch (a file writer does so after each
// file); otherwise a writer holds one batch for its whole life, in memory unless
// releaseWritten lets go of what a stream has received.
//
// No lock: one thread at a time (PBEWriter adds the lock).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/eventlog/FileWriter.h"
#include "ETWMonitorCommon/eventlog/StreamWriter.h"

class ProcessInfo;

class PBEStreamWriter : public StreamWriter {
public:
    // `base64XorKey` scrambles script contents (the setting Common.Base64XorKey); readers
    // of the batch must use the same key.
    explicit PBEStreamWriter(IReporting* reporting, std::string databaseId = std::string(),
                             std::string base64XorKey = std::string(utils::kDefaultBase64XorKey));
    PBEStreamWriter(const PBEStreamWriter&) = delete;
    PBEStreamWriter& operator=(const PBEStreamWriter&) = delete;
    ~PBEStreamWriter() override;

    // Appends the records of one event. False for the event kinds the log keeps nothing
    // of, and after a failed allocation ("out of memory" is logged).
    bool consume(BaseEvent* event) override;
    // Stamps the batch header and writes what the output stream has not yet received. A
    // failing stream logs "Error while writing to output!", a failed allocation "out of memory"
    // before anything is written; nothing is thrown.
    void flush() override;
    bool isBinary() const override { return true; }
    // An empty batch in place of the one held; the hidden command lines stay.
    void startNewBatch() override;
    // The batch will go out piece by piece (writePiece): from now on the writer also notes,
    // without keeping them alive, which processes it defined, so that a piece can forget those
    // that no later event can name.
    void writeInPieces();
    // Writes what the output stream lacks, but for an open file read or write and what waits
    // behind it, which a repeat may still merge into (a later piece or flush writes them), and
    // lets go of what went out (releaseWritten). False when writing failed (logged as flush
    // logs it) or nothing could be let go; the batch is then kept.
    bool writePiece();
    // Lets go of the part of the batch that the output stream holds, and of the text and path
    // tables: records from now on define their texts and paths again, under ids that go on from
    // those written, so that the stream still reads as one batch while the writer holds only
    // what came since. Everything else that later records are written against goes on as in a
    // batch held whole, and the stream reads back as that batch would: the current time and
    // process, the processes defined (each once in the stream), the module records written,
    // the open file read or write. Processes that nothing holds any longer are forgotten
    // (after writeInPieces), and the module records kept are bounded. False, with nothing let
    // go, while the stream lacks more than the open read or write.
    bool releaseWritten();

    // Running estimate of the batch's serialized size, exact after every append; a merged
    // repeat of a file read or write is counted at the next flush.
    std::uint64_t batchSize() const;
    // Computed from the whole message.
    std::uint64_t exactBatchSize() const;
    // At least what the next flush writes on a stream that has received nothing: the batch
    // with the header that flush stamps.
    std::uint64_t flushSizeBound() const;
    // Module metadata and cloud-data records left out because the batch held them already.
    std::uint64_t skippedRecordCount() const;

    // Process records written from now on leave out the command line of the processes for
    // which `hidden` is true. The process record itself is shared with other threads and is
    // never changed for this.
    using CommandLineHidden = std::function<bool(const ProcessInfo&)>;
    void setCommandLineHidden(CommandLineHidden hidden);

    class Writer;
    struct State;

private:
    friend std::string serializeEventToPbe(BaseEvent* event);
    // A writer of one event, with the default key and small tables.
    struct OneEvent {};
    PBEStreamWriter(IReporting* reporting, OneEvent);
    // Whether the output stream holds the whole batch as it stands, a record still merging
    // repeats of a file read or write included.
    bool streamHoldsBatch() const;
    // Whether it holds all but the open read or write and what waits behind it.
    bool streamHoldsAllButOpen() const;
    // Writes what the stream lacks; `endOpen` false leaves the open read or write out. False
    // when nothing was written.
    bool writeOut(bool endOpen);

    IReporting* reporting_;
    std::string databaseId_;
    std::unique_ptr<State> state_;
};

// Writes event-log batches to standard output, or to a file after `open`.
//
// The batch goes out as it grows: once what the stream lacks of it passes kPieceBytes, or
// kPieceInterval after it last went out, at the next event, the writer writes it and lets go
// of it (PBEStreamWriter::writePiece), so that a reader of the stream sees the log grow and
// the writer's memory stays that of one piece, while the stream still reads as the one batch
// that the same events written whole give.
// A write that fails is tried again kPieceInterval later, the batch kept meanwhile.
// Between files (after a flush, before the next `open`) nothing goes out.
class PBEWriter : public FileWriterSynced<PBEStreamWriter> {
public:
    static constexpr std::uint64_t kPieceBytes = 1 << 20;
    static constexpr std::chrono::steady_clock::duration kPieceInterval = std::chrono::seconds(1);

    explicit PBEWriter(IReporting* reporting,
                       std::string base64XorKey = std::string(utils::kDefaultBase64XorKey))
        : FileWriterSynced<PBEStreamWriter>(reporting, std::string(), std::move(base64XorKey)) {
        inner().writeInPieces();
    }

    std::string defaultExtension() const override { return "pbd"; }

    // Pieces of other limits, or none (0 bytes and a zero interval: the batch goes out only at
    // flush, as written by a plain file writer). Not while events are consumed.
    void setPieceLimits(std::uint64_t bytes, std::chrono::steady_clock::duration interval) {
        pieceBytes_ = bytes;
        pieceInterval_ = interval;
    }

protected:
    void afterConsume() override;

private:
    std::uint64_t pieceBytes_ = kPieceBytes;
    std::chrono::steady_clock::duration pieceInterval_ = kPieceInterval;
    std::chrono::steady_clock::time_point lastPiece_ = std::chrono::steady_clock::now();
    bool lastPieceFailed_ = false;
};

// The bytes of a complete event log holding the one event (and the records it needs), with
// an empty database id and a new bundle uuid: two calls never give the same bytes.
std::string serializeEventToPbe(BaseEvent* event);
