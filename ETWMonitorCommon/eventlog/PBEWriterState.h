#pragma once
// What a PBEStreamWriter holds for its batch, and the operations its record visitor builds
// records with. Private to the event-log writer's sources: it brings in the schema's
// generated header and boost.multi_index.
//
// Every append goes through SizeTrackedEventLog, which keeps the running size estimate in
// step with the wire format. Records are built as standalone messages and appended only when
// complete; the interning tables are updated only after their element is in the log, so a
// failure in between leaves an unused element rather than an id that points nowhere.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <boost/container_hash/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "pbEvents/pbEvents.pb.h"

class AlarmEvent;
class BaseEvent;
class Path;
class UserLogonActivityEvent;
struct IpEndpoint;
struct EventsEvaluatedWith;

// Appends a new element to a repeated field. protobuf's own add counts the element before
// creating it, so a failed allocation there leaves a field that crashes when destroyed; here
// the element exists before the field takes it.
// A field on an arena takes an element made on the same arena.
template <typename Element>
Element* addElement(google::protobuf::RepeatedPtrField<Element>* field) {
    if (google::protobuf::Arena* arena = field->GetArena()) {
        Element* element = nullptr;
        if constexpr (std::is_base_of_v<google::protobuf::MessageLite, Element>) {
            element = google::protobuf::Arena::CreateMessage<Element>(arena);
        } else {
            element = google::protobuf::Arena::Create<Element>(arena);
        }
        field->UnsafeArenaAddAllocated(element);
        return element;
    }
    auto element = std::make_unique<Element>();
    field->AddAllocated(element.get());
    return element.release();
}

// Marks the functions that the writers run for nearly every event (the records of process
// starts and ends, file reads and writes, connections, traffic sums and library loads, with
// their context records, texts and paths), which the compiler then places side by side, apart
// from the writer's other records, and lays out for speed. Spread among the records of some
// hundred event classes, they were fetched afresh into the first-level instruction cache with
// every event on the delivering thread, where the parser's code evicts them, together with
// the lines of the rare code around them. Callgrind with its cache model,
// BM_AgentEventPath/ecs:1 (2,000 processes, 14,017 events): the two writers' first-level
// instruction misses 721 k to 598 k (the delivering thread's writer 524 k to 472 k), the whole
// path's 4.89 M to 4.71 M; the writers' instructions 18.24 M to 18.37 M, as the compiler
// unrolls and inlines more in such functions.
#define NORVS_PBE_HOT [[gnu::hot]]

namespace eventlog_detail {

// Wire size of a field's tag. Inline, as the batch's size estimate asks for it with every
// record.
inline std::uint64_t tagSize(std::uint32_t fieldNumber) {
    return google::protobuf::io::CodedOutputStream::VarintSize32(fieldNumber << 3);
}

// The bytes of an Event record written without a message: the context records and a process's
// start or end, a third of all records of a batch. Made as a message on the scratch arena,
// sized and serialised, each took about 1,200 instructions, nearly all of it protobuf's
// generic walk over a record of two or three scalars. Callgrind, BM_AgentEventPath/ecs:1 over
// 400 processes: the two event-log writers (the agent's and the server batches') 20.56 M to
// 17.74 M instructions, their 2,418 timestamp records 2.96 M to 1.18 M; the delivering thread
// 48.32 M to 46.96 M, the whole path 145.5 M to 143.0 M.
class SmallEventBytes {
public:
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_ + start_), static_cast<std::size_t>(size_)};
    }
    // The Event as an element of the log's events: the view behind the field's tag and length,
    // which stand in the two bytes before it.
    std::string_view entry() const {
        return {reinterpret_cast<const char*>(bytes_ + start_ - 2),
                static_cast<std::size_t>(size_ + 2)};
    }
    // The entry is the first entrySize() of these bytes.
    const std::uint8_t (&entryBytes() const)[32] { return bytes_; }
    std::size_t entrySize() const { return static_cast<std::size_t>(size_ + 2); }

    // An Event whose eventType is a SetTimestampRecord with `time` as its timestamp.
    static SmallEventBytes timestamp(utils::TimePoint time);
    // An Event whose eventType is a SetProcessIdRecord.
    static SmallEventBytes processId(std::uint32_t pid, std::int64_t uniqueIdentifier);
    // An Event whose eventType, field `recordField`, is a record of one uint32 `opcode`.
    static SmallEventBytes opcodeRecord(std::uint32_t recordField, std::uint32_t opcode);

private:
    SmallEventBytes() = default;

    // The longest: two tags and lengths around a timestamp of two ten-byte varints. The bytes
    // are those from start_ on, the third on, behind the log's tag and length for its events:
    // a timestamp's fields begin at the seventh.
    void frameEntry();
    std::uint8_t bytes_[32];
    std::uint8_t start_ = 0;
    std::uint8_t size_ = 0;
};
// Narrows `text` into `out` as utils::wideToUtf8 narrows ASCII; false, the bytes at `out` then
// not its UTF-8 form, when a character lies beyond ASCII. One test for the whole text, its
// characters' bits gathered as they are narrowed (callgrind, BM_AgentEventPath/ecs:1 over 400
// processes: the 863 new strings' narrowing 75 k instructions to 53 k, the 1,078 lookups 399 k
// to 375 k; the two writers 4.86 M to 4.84 M).
inline bool narrowAscii(std::wstring_view text, char* out) {
    std::uint32_t bits = 0;
    const wchar_t* const wide = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bits |= static_cast<std::uint32_t>(wide[i]);
        out[i] = static_cast<char>(wide[i]);
    }
    return bits < 0x80;
}
// Copies `bytes` to `at`, returning the end. A copy of chars into bytes is not a memmove to
// std::copy, which copied them one by one: four to five instructions a byte of the process
// records' uuids and users (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 801
// process records 0.95 M instructions to 0.88 M, the two writers 4.26 M to 4.16 M; the whole
// path 54.84 M to 54.75 M).
inline std::uint8_t* copyBytes(std::string_view bytes, std::uint8_t* at) {
    if (!bytes.empty()) {
        std::memcpy(at, bytes.data(), bytes.size());
    }
    return at + bytes.size();
}

// Writes fields into a fixed buffer; the callers' records are bounded well within it.
class FieldWriter {
public:
    explicit FieldWriter(std::uint8_t* at) : start_(at), at_(at) {}

    void varint(std::uint32_t field, std::uint64_t value) {
        at_ = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3, at_);
        at_ = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, at_);
    }
    void fixed64(std::uint32_t field, std::uint64_t value) {
        at_ = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3 | 1, at_);
        at_ = google::protobuf::io::CodedOutputStream::WriteLittleEndian64ToArray(value, at_);
    }
    // The tag and length of a length-delimited field of `length` bytes, which follow.
    void frame(std::uint32_t field, std::size_t length) {
        at_ = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3 | 2, at_);
        at_ = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
            static_cast<std::uint32_t>(length), at_);
    }
    // A message field whose bytes are `inner`.
    void message(std::uint32_t field, std::string_view inner) {
        frame(field, inner.size());
        at_ = copyBytes(inner, at_);
    }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(start_), static_cast<std::size_t>(at_ - start_)};
    }

private:
    std::uint8_t* start_;
    std::uint8_t* at_;
};

// Tag, length and payload of a length-delimited field.
inline std::uint64_t lengthDelimitedSize(std::uint32_t fieldNumber, std::uint64_t length) {
    return tagSize(fieldNumber) + google::protobuf::io::CodedOutputStream::VarintSize64(length) +
           length;
}

// Fields written over a text in the order they are given; a record's fields must come in the
// order of their numbers, as protobuf writes them. They gather in a buffer of its own, which
// goes into the text only when full: finish hands out the buffer itself for a record that fits
// in it, as nearly all do. Appended to the text one by one, each field cost a string append,
// and the record was copied once more into its Event before the batch took it (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: the two writers' 801 process records 2.42 M to
// 2.07 M with their appends, the writers 9.55 M to 8.66 M, the whole path 130.92 M to
// 130.11 M). With the scalar fields written inline and the buffer handed out rather than copied
// into the text (callgrind as above: the scalar fields 0.49 M to 0.15 M, the 3,200 records'
// appends 0.99 M to 0.70 M; with the context records framed as they are made and an open read
// or write ended without the scratch text, the event-log writers 6.75 M to 6.16 M, the whole
// path 76.99 M to 76.86 M).
class FieldAppender {
public:
    explicit FieldAppender(std::string& out) : out_(out) { out_.clear(); }
    FieldAppender(const FieldAppender&) = delete;
    FieldAppender& operator=(const FieldAppender&) = delete;

    // One body for every record's scalar fields, called rather than inlined: a process record
    // has some fifteen, and the copies inlined in each record's code were fetched afresh with
    // every event on the delivering thread. Costs a call a field, saves more in cache misses
    // (callgrind with its cache model, BM_AgentEventPath/ecs:1, 2,000 processes: the two
    // writers' instructions 18.24 M to 18.94 M, their first-level instruction misses 601 k to
    // 508 k, the delivering thread's writer 467 k to 410 k; its 2,000 process starts 204 k to
    // 183 k).
    [[gnu::noinline]] void varint(std::uint32_t field, std::uint64_t value) {
        std::uint8_t* at = room(kScalarRoom);
        at = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3, at);
        at_ = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, at);
    }
    void fixed64(std::uint32_t field, std::uint64_t value) {
        std::uint8_t* at = room(kScalarRoom);
        at = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3 | 1, at);
        at_ = google::protobuf::io::CodedOutputStream::WriteLittleEndian64ToArray(value, at);
    }
    // A bytes or message field. Those of a one-byte length inline: the record's user and uuid.
    void lengthDelimited(std::uint32_t field, std::string_view bytes) {
        if (bytes.size() >= 128) {
            lengthDelimitedLong(field, bytes);
            return;
        }
        std::uint8_t* at = room(kScalarRoom + bytes.size());
        at = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3 | 2, at);
        *at++ = static_cast<std::uint8_t>(bytes.size());
        at_ = copyBytes(bytes, at);
    }
    // A SetTimestampRecord of `time`.
    void timestampRecord(std::uint32_t field, utils::TimePoint time);
    // A UniqueModuleIdentifier with the hashes that are valid.
    void moduleIdentifier(std::uint32_t field, const UniqueModuleIdentifier& id);
    // Every field given so far; valid until the appender or its text changes.
    std::string_view finish() {
        if (out_.empty()) {
            return {reinterpret_cast<const char*>(buffer_),
                    static_cast<std::size_t>(at_ - buffer_)};
        }
        flush();
        return out_;
    }

private:
    // A tag and a ten-byte varint, or a tag and eight bytes.
    static constexpr std::size_t kScalarRoom = 16;
    // A tag, three one-byte frames and a Timestamp of two varints.
    static constexpr std::size_t kTimestampRoom = 32;

    // Room for `count` more bytes in the buffer.
    std::uint8_t* room(std::size_t count) {
        if (static_cast<std::size_t>(buffer_ + sizeof buffer_ - at_) < count) {
            flush();
        }
        return at_;
    }
    void flush();
    void lengthDelimitedLong(std::uint32_t field, std::string_view bytes);

    std::string& out_;
    std::uint8_t buffer_[256];
    std::uint8_t* at_ = buffer_;
};

// Bytes appended in order, held in blocks that never move. One buffer grown by doubling would
// for a moment hold its old and its new copy, and a writer on standard output keeps its batch
// for the agent's whole life.
class WireBytes {
public:
    WireBytes() = default;
    WireBytes(const WireBytes&) = delete;
    WireBytes& operator=(const WireBytes&) = delete;

    std::uint64_t size() const { return size_; }
    // Room for `count` more bytes, so that appends within it allocate nothing. A failed
    // allocation leaves the bytes as they were.
    void reserve(std::size_t count) {
        if (count > static_cast<std::size_t>(end_ - at_) + laterRoom_) {
            addRoom(count);
        }
    }
    // Within reserved room only. Bytes that fit in the block being filled are copied inline:
    // a call for each of the 17,835 appends of a run cost 70 instructions besides the copy
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: with the size estimate's sizes
    // inline too, the two writers 8.66 M to 7.78 M, the whole path 130.11 M to 129.25 M).
    void append(std::string_view bytes) noexcept {
        if (bytes.size() < static_cast<std::size_t>(end_ - at_)) {
            std::memcpy(at_, bytes.data(), bytes.size());
            at_ += bytes.size();
            size_ += bytes.size();
            return;
        }
        appendAcrossBlocks(bytes);
    }
    // Both, one after the other, within reserved room; one check for the two where they fit
    // in the block being filled.
    void append(std::string_view first, std::string_view second) noexcept {
        const std::size_t count = first.size() + second.size();
        if (count < static_cast<std::size_t>(end_ - at_)) {
            std::memcpy(at_, first.data(), first.size());
            std::memcpy(at_ + first.size(), second.data(), second.size());
            at_ += count;
            size_ += count;
            return;
        }
        appendAcrossBlocks(first);
        appendAcrossBlocks(second);
    }
    // The first `count` bytes of the 32 at `bytes`, then `more`, within reserved room. Where the
    // block being filled has room for all 32 and `more`, the 32 are copied as one fixed run,
    // inline, the bytes past `count` overwritten or left beyond the end: a copy call for each of
    // the short frames and context records of a batch cost 15 instructions (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the two writers 4.78-4.92 M to 4.62-4.72 M
    // over two and three runs, the copies' own instructions 2.28 M to 2.22 M; the whole path
    // 62.28-62.78 M to 62.48-62.61 M, with how the serializer cut its batches).
    void appendShort(const std::uint8_t (&bytes)[32], std::size_t count,
                     std::string_view more = {}) noexcept {
        if (sizeof bytes + more.size() < static_cast<std::size_t>(end_ - at_)) {
            copyShort(bytes, count, more);
            return;
        }
        appendAcrossBlocks({reinterpret_cast<const char*>(bytes), count});
        appendAcrossBlocks(more);
    }
    // Where `count` bytes written in place go in the block being filled; null when it lacks the
    // room. They count once committed.
    char* roomInBlock(std::size_t count) noexcept {
        return count < static_cast<std::size_t>(end_ - at_) ? at_ : nullptr;
    }
    // The first `count` bytes at roomInBlock(count) or more.
    void commit(std::size_t count) noexcept {
        at_ += count;
        size_ += count;
    }
    // Whether appendShort of `moreSize` bytes behind the 32 copies within the block being filled.
    bool fitsShort(std::size_t moreSize) const noexcept {
        return 32 + moreSize < static_cast<std::size_t>(end_ - at_);
    }
    // appendShort where fitsShort.
    void appendShortFitting(const std::uint8_t (&bytes)[32], std::size_t count,
                            std::string_view more) noexcept {
        copyShort(bytes, count, more);
    }
    // appendShort of bytes that need no room reserved first: one check of the block being
    // filled for both, the room made only when it lacks it. A failed allocation leaves the bytes
    // as they were. Against a reserve before each append, with the block's place, its room and
    // the batch's room each a count to update (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the two writers 4.07 M instructions to 3.80 M, their internPath 1.20 M to
    // 0.98 M; the whole path 45.04 M to 44.83 M).
    void appendShortMakingRoom(const std::uint8_t (&bytes)[32], std::size_t count,
                               std::string_view more = {}) {
        if (sizeof bytes + more.size() < static_cast<std::size_t>(end_ - at_)) {
            copyShort(bytes, count, more);
            return;
        }
        reserve(count + more.size());
        appendAcrossBlocks({reinterpret_cast<const char*>(bytes), count});
        appendAcrossBlocks(more);
    }
    // The bytes from `from` on.
    void writeTo(std::ostream& out, std::uint64_t from) const;
    void appendTo(std::string& out) const;

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    // Within the block being filled, with room for all 32 and `more` behind them.
    void copyShort(const std::uint8_t (&bytes)[32], std::size_t count,
                   std::string_view more) noexcept {
        std::memcpy(at_, bytes, sizeof bytes);
        if (!more.empty()) {
            std::memcpy(at_ + count, more.data(), more.size());
        }
        const std::size_t total = count + more.size();
        at_ += total;
        size_ += total;
    }
    void addRoom(std::size_t count);
    // Moves the cursor to the start of blocks_[fill_].
    void startBlock() noexcept;
    void appendAcrossBlocks(std::string_view bytes) noexcept;

    std::vector<Block> blocks_;
    // The block being filled: blocks before it are full, those after it empty. Past the last
    // block when every block is full, and then at_ and end_ are null.
    std::size_t fill_ = 0;
    char* at_ = nullptr;
    char* end_ = nullptr;
    // The room of the empty blocks after the one being filled.
    std::size_t laterRoom_ = 0;
    std::uint64_t size_ = 0;
};

// Texts kept for a batch's life at places that never move, in blocks: the keys of its string
// table. A text of its own for each key cost an allocation for nearly every string the table
// took, and its release with the batch (callgrind, BM_AgentEventPath/ecs:1 over 400 processes:
// the 1,123 string lookups with their 890 new strings 615 k instructions to 488 k, the two
// server batches' writers' release 144 k to 64 k; the two event-log writers 5.38 M to
// 5.24-5.41 M over three runs, the allocator's own work moving between them).
class KeptTexts {
public:
    KeptTexts() = default;
    KeptTexts(const KeptTexts&) = delete;
    KeptTexts& operator=(const KeptTexts&) = delete;

    // A failed allocation leaves the texts as they were.
    std::wstring_view keep(std::wstring_view text) {
        if (text.size() > room_) {
            addBlock(text.size());
        }
        wchar_t* const at = next_;
        std::copy(text.begin(), text.end(), at);
        next_ += text.size();
        room_ -= text.size();
        return {at, text.size()};
    }

private:
    void addBlock(std::size_t atLeast);

    std::vector<std::unique_ptr<wchar_t[]>> blocks_;
    std::size_t lastBlock_ = 0;
    wchar_t* next_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace eventlog_detail

// One EventLog batch, with a running estimate of its serialized size.
//
// Complete records are held as their wire bytes, one run of bytes per repeated field of the
// log, and the header's scalars as a message of their own: the batch is written as the
// repeated fields in field-number order followed by the header, which is byte for byte what
// protobuf's serializer writes for the whole message. Held as messages on an arena, the batch
// took eight times its wire size (massif, BM_AgentEventPath/ecs:1 over 6,000 processes: 13.5 MB
// of arena before, 2.1 MB of bytes after, for 1.7 MB written; peak RSS at a million packets
// 410.7 MiB before, 314.4 MiB after, against 256.7 MiB for BM_ReplayThroughParser/0; see
// bench/AgentEventPathBench.cpp).
//
// Only the last file read or write stays a message (pending) until a later marked record or a
// flush ends it, as a repeat of the same operation raises its count; records not marked that
// come after it wait as bytes behind it. Records are built on a scratch arena that
// releaseRecords empties, between events, once it holds a quarter of a megabyte.
class SizeTrackedEventLog {
public:
    // What a stream holds of each repeated field, in bytes.
    struct Offsets {
        std::uint64_t pathEntries = 0;
        std::uint64_t strings = 0;
        std::uint64_t events = 0;
    };

    SizeTrackedEventLog();
    // A log of one event: its few records need no scratch block of their own, whose making and
    // release were a third of such a log's cost.
    struct OneEvent {};
    explicit SizeTrackedEventLog(OneEvent);
    SizeTrackedEventLog(const SizeTrackedEventLog&) = delete;
    SizeTrackedEventLog& operator=(const SizeTrackedEventLog&) = delete;
    ~SizeTrackedEventLog();

    // An empty record on the scratch arena, for addEvent; valid until releaseRecords.
    pbEvents::Event& newEvent() {
        recordsMade_ = true;
        return *google::protobuf::Arena::CreateMessage<pbEvents::Event>(&records_);
    }
    // Frees the records of newEvent once they fill a few blocks. Only between events: no
    // record may be half built.
    void releaseRecords();
    // `mark`: the record ends the open file read or write, which a later repeat can no longer
    // merge into. A failed allocation leaves the record out and the batch as it was.
    void addEvent(pbEvents::Event&& event, bool mark);
    // The fields of the record of a file read or write, the one record a later one can still
    // change: a repeat of the same operation raises its count.
    struct ReadWrite {
        std::uint32_t opcode = 0;
        std::uint32_t pathId = 0;
        // Absent for one operation.
        std::optional<std::uint32_t> count;
    };
    // Ends the open read or write and opens this one. A failed allocation leaves the batch as
    // it was.
    void addReadWrite(std::uint32_t opcode, std::uint32_t pathId);
    // addEvent, marked, of a record given as its wire bytes.
    void addEventBytes(std::string_view record);
    // addEventBytes of the Event whose field `eventField` holds `record`.
    void addEventBytes(std::uint32_t eventField, std::string_view record);
    // addEventBytes of the event's view, framed already: its bytes go in as the frames of an
    // Event whose record is empty, through the one body every Event takes.
    // One run of bytes: copied as the frames and the record of the others, with the frames
    // empty, each of the 4,817 context records of a run cost a copy call more (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: with the frame written inline, the 2,417
    // timestamps 461 k instructions to 431 k, the two event-log writers 5.24 M to 5.17 M).
    void addEventBytes(const eventlog_detail::SmallEventBytes& event) {
        // An empty record that still points somewhere: a copy is never given a null source.
        appendEventBytes(event.entryBytes(), event.entrySize(),
                         std::string_view(reinterpret_cast<const char*>(event.entryBytes()), 0));
    }
    void addString(std::string_view utf8);
    // addString of the text's UTF-8 form where it is ASCII, narrowed straight into the strings;
    // false, with nothing added, where it is not or the block being filled lacks the room.
    bool addNarrowString(std::wstring_view text);
    void addPathEntry(std::uint32_t parentId, std::uint32_t stringId);
    void setEventsEvaluatedWith(const EventsEvaluatedWith& versions);
    void setMinPathId(std::int32_t value);
    void setBuildNumber(std::int32_t value);
    void setDatabaseId(const std::string& value);
    void setBundleUuid(std::string&& value);
    void setUseProcessUniqueIdentifier(bool value);

    // Takes up where `written`, whose bytes a stream holds but for its open read or write,
    // ends: its counts and its smallest path id go on here, so that what this log adds reads as
    // more of the same batch.
    void continueAfter(const SizeTrackedEventLog& written);
    // Takes over the open read or write of `written` and the records waiting behind it, which
    // then belong to this log alone: a repeat still merges into it, and it goes out with this
    // log's bytes.
    void takeOpenReadWrite(SizeTrackedEventLog& written) noexcept;

    int pathEntryCount() const { return pathEntryCount_; }
    int stringCount() const { return stringCount_; }
    int eventCount() const { return eventCount_; }
    bool hasMinPathId() const { return header_.has_minpathid(); }

    std::uint64_t exactSize() const;
    void syncSize() { estimatedSize_ = exactSize(); }
    std::uint64_t estimatedSize() const { return estimatedSize_; }
    // The open read or write; null once a marked record or a write ended it.
    ReadWrite* openReadWrite() { return pending_ ? &*pending_ : nullptr; }
    bool hasOpenReadWrite() const { return pending_.has_value(); }
    // The events no write has taken yet because a repeat may still change them: the open read
    // or write and the records behind it.
    int openEventCount() const { return pending_ ? 1 + behindPendingCount_ : 0; }

    // What a write adds to the held bytes, made before anything is written: the pending
    // record and what waits behind it, with room made to keep them after the write, and the
    // header.
    struct Closing {
        std::string pending;
        std::string header;
    };
    // `endOpen` false leaves the open read or write and what waits behind it out of the write.
    Closing prepareWrite(bool endOpen = true);
    // The fields from `from` on, the pending bytes after the events, then the header. Allocates
    // nothing; false when the stream fails.
    bool writeTo(std::ostream& out, const Offsets& from, const Closing& closing) const;
    // Ends a run of merged repeats once their record is written out: it must not change.
    void endPending(const Closing& closing) noexcept;
    // What a write leaves out of the open read or write is not in these.
    Offsets ends() const { return {pathEntries_.size(), strings_.size(), events_.size()}; }

    // The whole batch as protobuf would serialize it, and read back: for checks and tests.
    std::string bytes() const;
    pbEvents::EventLog message() const;

private:
    // The pending record and what waits behind it, framed as they go into the events.
    void appendPending(std::string& out) const;
    // The pending record's Event framed as an element of the events, written into `bytes`.
    std::string_view framedPendingEvent(std::uint8_t (&bytes)[32]) const;
    // Appends, marked, the Event that `frames` (from the log's tag on) and `record` make.
    // One body, called, for every Event appended as bytes (the context records and the records
    // written as bytes), where a copy of it was inlined at each of their places and fetched
    // afresh with every event on the delivering thread; its usual case, no read or write open
    // and room in the block being filled, saves no registers, the rest stands apart. Callgrind
    // with its cache model, BM_AgentEventPath/ecs:1 (2,000 processes), two runs: the delivering
    // thread's writer's first-level instruction misses 435 k to 415-417 k (8 ways) and 408 k to
    // 368-370 k (64 ways), for its instructions 9.17-9.26 M to 9.34-9.51 M. Inline, it had
    // saved a sixth of the appends' instructions (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 2,417 timestamps 555 k instructions to 456 k), which the misses outweigh.
    void appendEventBytes(const std::uint8_t (&frames)[32], std::size_t frameSize,
                          std::string_view record);
    // appendEventBytes ending the open read or write, or making room.
    void appendEventBytesSlowly(const std::uint8_t (&frames)[32], std::size_t frameSize,
                                std::string_view record);
    // Appends the pending record, what waits behind it and then `frames` and `record`.
    void appendEndingPending(std::string_view frames, std::string_view record);

    std::unique_ptr<char[]> recordsBlock_;
    google::protobuf::Arena records_;
    // Whether newEvent was called since the last releaseRecords: most records are written as
    // bytes, and asking the arena its size after every event cost 24 instructions (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 5,657 releases 246 k to 22 k; with the
    // timestamps written in place, the two writers 7.61 M to 7.29 M).
    bool recordsMade_ = false;
    eventlog_detail::WireBytes pathEntries_;
    eventlog_detail::WireBytes strings_;
    eventlog_detail::WireBytes events_;
    // Fields 4 and up only.
    pbEvents::EventLog header_;
    std::optional<ReadWrite> pending_;
    std::string behindPending_;
    // The events in behindPending_.
    int behindPendingCount_ = 0;
    std::string scratch_;
    int pathEntryCount_ = 0;
    int stringCount_ = 0;
    int eventCount_ = 0;
    std::uint64_t estimatedSize_ = 0;
};

// Module records already in the batch, found by either hash: an entry is reachable under
// its SHA-1 key (its SHA-1, else its SHA-256) and its SHA-256 key (its SHA-256, else its
// SHA-1), each an identifier reduced to that one part. A module first seen with one hash and
// later with both ends as one entry that either hash finds.
template <typename Payload>
class ModuleKeyedTable {
public:
    struct Entry {
        UniqueModuleIdentifier identifier;
        mutable Payload payload;

        UniqueModuleIdentifier sha1Key() const { return reduce(identifier, true); }
        UniqueModuleIdentifier sha256Key() const { return reduce(identifier, false); }
    };

    // The entry found by the identifier's hashes; two entries found one by each merge into
    // the one of the SHA-1, which takes the identifier when it has both parts.
    const Entry* findMerging(const UniqueModuleIdentifier& id) {
        auto& bySha1 = entries_.template get<0>();
        auto& bySha256 = entries_.template get<1>();
        auto b = bySha256.end();
        if (id.sha256().isValid()) {
            b = bySha256.find(reduce(id, false));
        }
        auto a = bySha1.end();
        if (id.sha1().isValid()) {
            a = bySha1.find(reduce(id, true));
        }
        if (a != bySha1.end() && b != bySha256.end() && &*a != &*b) {
            bySha256.erase(b);
            b = bySha256.end();
        }
        const Entry* found = nullptr;
        if (a != bySha1.end()) {
            found = &*a;
        } else if (b != bySha256.end()) {
            found = &*b;
        }
        if (found != nullptr && id.sha1().isValid() && id.sha256().isValid()) {
            auto it = entries_.template project<0>(entries_.template get<0>().iterator_to(*found));
            bySha1.modify(it, [&id](Entry& e) { e.identifier = id; });
        }
        return found;
    }

    std::pair<const Entry*, bool> findOrInsert(const UniqueModuleIdentifier& id,
                                               const Payload& payload) {
        if (const Entry* found = findMerging(id)) {
            return {found, false};
        }
        auto inserted = entries_.insert(Entry{id, payload});
        return {&*inserted.first, inserted.second};
    }

    std::size_t size() const { return entries_.size(); }
    void clear() noexcept { entries_.clear(); }
    void swap(ModuleKeyedTable& other) noexcept { entries_.swap(other.entries_); }

private:
    // The identifier reduced to one part: the preferred one when present, else the other.
    static UniqueModuleIdentifier reduce(const UniqueModuleIdentifier& id, bool preferSha1) {
        const bool useSha1 = preferSha1 ? id.sha1().isValid() : !id.sha256().isValid();
        return useSha1 ? UniqueModuleIdentifier(id.sha1(), Sha256Hash())
                       : UniqueModuleIdentifier(Sha1Hash(), id.sha256());
    }

    using Container = boost::multi_index_container<
        Entry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<
                boost::multi_index::const_mem_fun<Entry, UniqueModuleIdentifier, &Entry::sha1Key>,
                std::hash<UniqueModuleIdentifier>>,
            boost::multi_index::hashed_unique<
                boost::multi_index::const_mem_fun<Entry, UniqueModuleIdentifier, &Entry::sha256Key>,
                std::hash<UniqueModuleIdentifier>>>>;
    Container entries_;
};

struct PBEStreamWriter::State {
    // A batch's tables start with room for the texts and paths of a few hundred events: grown
    // from empty, each was rehashed five or six times, every text hashed again each time
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the two writers 7.07 M
    // instructions to 6.68 M, the whole path 93.04 M to 92.27 M). A writer of one event keeps
    // them small and has no recent paths: the room cost each of the module store's records
    // some 7,000 instructions, and the slots' making and release 18,000 more (callgrind as
    // above: the 16 records' writers 0.53 M to 0.24 M; the whole path 92.27 M to 91.97 M).
    explicit State(std::string base64XorKey, bool batch = true)
        : recentPaths(batch ? kRecentPathSlots : 0),
          eventLog(batch ? SizeTrackedEventLog()
                         : SizeTrackedEventLog(SizeTrackedEventLog::OneEvent{})),
          base64XorKey(std::move(base64XorKey)),
          batch(batch) {
        if (batch) {
            stringIds.reserve(kBatchTableRoom);
            pathIds.reserve(kBatchTableRoom);
            firstPathEntries.reserve(kBatchTableRoom);
            writtenProcesses.reserve(kBatchTableRoom);
        }
    }
    static constexpr std::size_t kBatchTableRoom = 512;

    pbEvents::Event& newRecord() { return eventLog.newEvent(); }
    void appendEvent(pbEvents::Event&& event) { eventLog.addEvent(std::move(event), true); }

    void writeEventPreamble(const BaseEvent& event);
    // Only the time part of the preamble.
    void writeTimeContext(utils::TimePoint time);
    void writeTimestampRecord(utils::TimePoint time);
    static void setTimestamp(utils::TimePoint time, pbEvents::SetTimestampRecord* record);
    static void setTimestamp(std::int64_t microseconds, pbEvents::SetTimestampRecord* record);
    // The records of the process and its ancestors not yet in the batch.
    void writeProcessRecords(const std::shared_ptr<ProcessInfo>& process);
    void writeProcessChain(const std::shared_ptr<ProcessInfo>& process);
    // The record of a process the batch has just counted as written.
    void writeProcessRecord(const ProcessInfo& process);
    std::uint32_t internString(std::wstring_view text);
    // internString of a text without trailing NULs whose stringHash is `hash`.
    std::uint32_t internHashedString(std::wstring_view text, std::uint32_t hash);
    std::uint32_t internUtf8(std::string_view text);
    std::uint32_t internPath(const Path& path);
    // internPath without the recent paths.
    // `remainderHash`, when given, is WideTextHash of the path's remainder.
    std::uint32_t internPathEntries(const Path& path,
                                    std::optional<std::uint64_t> remainderHash = std::nullopt);
    // The id of the entry of `stringId` under `parent`, added when new.
    std::uint32_t internPathEntry(std::uint32_t parent, std::uint32_t stringId);
    // Slots in firstPathEntries up to `slot` at least.
    void growFirstPathEntries(std::uint32_t slot);
    std::optional<std::uint32_t> optionalStringId(const std::optional<std::wstring>& text);
    void fillUserInfo(const UserInfo& user, pbEvents::UserInfoRecord* record);
    static void fillModuleIdentifier(const UniqueModuleIdentifier& id,
                                     pbEvents::UniqueModuleIdentifier* record);
    static void fillIpAddress(const IpEndpoint& endpoint, pbEvents::IpAddress* record);
    void fillUserLogon(const UserLogonActivityEvent& event, pbEvents::UserLogonRecord* record);
    static void setRegistryBinaryValue(pbEvents::RegistryRecord* record, const void* bytes,
                                       std::size_t length);
    void writeAlarmUuidRecord(const AlarmEvent& event);
    // Appends, marked, the Event whose field `eventField` is the record written by `record`.
    void appendRecordBytes(std::uint32_t eventField, eventlog_detail::FieldAppender& record);

    static std::int64_t uniqueIdentifier(const ProcessInfo& process) {
        return static_cast<std::int64_t>(process.startKey);
    }

    // The string and path tables are only ever searched and added to, never walked, so
    // hashing them changes no output. Ordered, each string lookup compared some ten texts
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: internPath 8.14 M to 5.22 M
    // instructions over 9,728 paths, the strings among it 5.20 M to 3.02 M; the whole path
    // 216.3 M to 214.8 M).
    // Two characters a step: boost's hash_range mixes each character on its own (the map's
    // own mixing spreads the result). Callgrind as above: the 9,732 string lookups 2.92 M to
    // 2.11 M instructions, the two writers 17.74 M to 16.66 M, the whole path 143.0 M to
    // 142.1 M.
    // Four characters a step, the second pair by a multiplier of its own folded in beside the
    // first. Callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the hashes of the recent
    // paths' slots and of the string lookups 314 k instructions to 256 k, internPath with its
    // walks 1.46 M to 1.37 M; the two writers 4.98 M to 4.86 M, the whole path 64.91 M to
    // 64.44 M.
    struct WideTextHash {
        using is_transparent = void;
        std::size_t operator()(std::wstring_view text) const {
            static_assert(sizeof(wchar_t) == 4);
            constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
            constexpr std::uint64_t kSecondMultiplier = 0xC2B2AE3D27D4EB4Full;
            std::uint64_t hash = text.size();
            const wchar_t* at = text.data();
            std::size_t left = text.size();
            for (; left >= 4; left -= 4, at += 4) {
                std::uint64_t pairs[2];
                std::memcpy(pairs, at, sizeof pairs);
                hash = ((hash ^ pairs[0]) * kMultiplier) ^ (pairs[1] * kSecondMultiplier);
                hash ^= hash >> 32;
            }
            if (left >= 2) {
                std::uint64_t pair = 0;
                std::memcpy(&pair, at, sizeof pair);
                hash = (hash ^ pair) * kMultiplier;
                hash ^= hash >> 32;
                left -= 2;
                at += 2;
            }
            if (left != 0) {
                hash = (hash ^ static_cast<std::uint32_t>(*at)) * kMultiplier;
                hash ^= hash >> 32;
            }
            return static_cast<std::size_t>(hash);
        }
    };
    struct PathEntryHash {
        std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& entry) const {
            return boost::hash_value(std::uint64_t{entry.first} << 32 | entry.second);
        }
    };

    // The paths interned last, by their text's hash: an event's paths are mostly its process's
    // and the files it touched just before, and walking the tables component by component was
    // most of a path's cost. Callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the two
    // writers' 4,851 paths 4.36 M instructions to 2.91 M with 256 slots (1,324 walked), to
    // 2.54 M with 1,024 (904 walked); the writers 16.64 M to 14.86 M. Ids never change within
    // a batch, so a slot holding the same text holds its id.
    //
    // The slots' texts stand one after the other in recentTexts, which is emptied with every
    // slot once it would outgrow kRecentTextsRoom: a text of its own in each slot cost an
    // allocation for nearly every path not found, and its release with the batch (callgrind as
    // above: the 4,832 paths 1.75 M to 1.65 M, the two server batches' writers' release 205 k
    // to 144 k; the two writers 5.48 M to 5.38 M, the whole path 75.50 M to 75.28 M). The room
    // holds the texts of a batch of 400 processes, as their slots did.
    struct RecentPath {
        std::uint32_t knownPathId = 0;
        std::uint32_t pathId = 0;
        // The remainder's place in recentTexts.
        std::uint32_t textAt = 0;
        std::uint32_t textLength = 0;
        bool used = false;
    };
    static constexpr std::size_t kRecentPathSlots = 1024;
    static constexpr std::size_t kRecentTextsRoom = 64 * 1024;
    // Empty for a writer of one event.
    std::vector<RecentPath> recentPaths;
    std::wstring recentTexts;

    SizeTrackedEventLog eventLog;
    // A record written as bytes; kept so that its room is made once. One record at a time: a
    // record's appender is made only once the context records before it are written.
    std::string recordBytes;
    // A module record's nested parts and its tags' ids, kept as recordBytes is.
    std::string nestedBytes;
    std::string nestedInnerBytes;
    std::vector<std::uint32_t> nestedIds;
    // A new string's UTF-8 form; kept so that its room is made once.
    std::string utf8Text;
    // A string table's key: its text in keptTexts, which is destroyed after the table. A new
    // key is made with the caller's text and pointed at its kept copy once that is made, so that
    // a new string is hashed and placed once: found first and then added, each of the 890 new
    // strings of a run was hashed and placed twice (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 1,123 string lookups 470 k instructions to 406 k; with the path entries
    // placed once too, the 885 paths walked 869 k to 775 k, the two event-log writers 5.17 M
    // to 5.07-5.14 M over two runs).
    //
    // Each entry keeps its text's hash, which a path of one component shares with its recent
    // paths' slot: a new file name was hashed for its slot and again for its string, and walked
    // as components (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: internPath 1.00 M
    // instructions to 0.85 M, the 886 paths walked 0.64 M to 0.48 M; the delivering thread's
    // writer 1.91 M to 1.84 M). The id beside the key keeps an entry the size of the key and id
    // it replaced.
    struct StringEntry {
        mutable std::wstring_view text;
        std::uint32_t hash = 0;
        mutable std::uint32_t id = 0;
    };
    struct StringEntryHash {
        std::size_t operator()(const StringEntry& entry) const { return entry.hash; }
    };
    struct StringEntryEqual {
        bool operator()(const StringEntry& a, const StringEntry& b) const {
            return a.hash == b.hash && a.text == b.text;
        }
    };
    static std::uint32_t stringHash(std::wstring_view text) {
        return static_cast<std::uint32_t>(WideTextHash{}(text));
    }
    eventlog_detail::KeptTexts keptTexts;
    boost::unordered_flat_set<StringEntry, StringEntryHash, StringEntryEqual> stringIds;
    std::uint32_t stringCount = 0;
    // The path entries of a string other than its first; the first is in firstPathEntries.
    boost::unordered_flat_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PathEntryHash>
        pathIds;
    // The first path entry made of each string, by the string's id (a path id of 0 for none).
    // Nearly every string names one component under one parent, so its entry is found, or known
    // to be new, without hashing the pair and probing the table, whose code and slots were walked
    // for every new file name. Callgrind with its cache model, BM_AgentEventPath/ecs:1, 2,000
    // processes: the 4,927 entry lookups 0.79 M instructions and 34 k first-level instruction
    // misses to 0.44 M and 24 k (64-way: 30 k to 22 k), the paths walked 2.31 M to 1.97 M, the
    // delivering thread's writer 10.52 M to 10.30 M.
    struct FirstPathEntry {
        std::uint32_t parent = 0;
        std::uint32_t pathId = 0;
    };
    std::vector<FirstPathEntry> firstPathEntries;
    // The ids up to this one belong to strings an earlier part of the batch defined, which the
    // tables no longer hold: firstPathEntries counts from the next.
    std::uint32_t stringIdBase = 0;
    std::uint32_t nextPathId = 271;
    utils::TimePoint currentTimestamp{};
    std::int64_t currentProcessUniqueIdentifier = -1;
    // The start keys of the processes whose records the batch holds. A set of the processes
    // themselves, found by the same keys, made a node and took a reference for each process
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the set's lookups and inserts for
    // the 801 process records about 216 k instructions to 66 k; with their times written in
    // place and their short fields inline, the records 1.52 M to 1.22 M, the two event-log
    // writers 6.16 M to 5.75 M).
    boost::unordered_flat_set<std::uint64_t> writtenProcesses;
    // The start keys of the ancestry found written last, nearest first, up to a process without
    // parent: the set above never loses a key within a batch, so a chain of the same keys needs
    // no record. Most events are of the process of the event before, and a lookup in the set for
    // each process of the chain of every event cost some 100 instructions an event (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the two writers' 5,605 preambles' process
    // records 1.98 M instructions to 1.78 M, the writers 7.26 M to 7.07 M; the whole path
    // 93.24 M to 93.04 M).
    struct WrittenChain {
        static constexpr std::size_t kDepth = 8;
        std::uint64_t keys[kDepth] = {};
        std::size_t length = 0;

        bool holds(const ProcessInfo* process) const {
            for (std::size_t i = 0; i < length; ++i) {
                if (process == nullptr || process->startKey != keys[i]) {
                    return false;
                }
                process = process->parent().get();
            }
            return length != 0 && process == nullptr;
        }
        // Nothing for a chain deeper than kDepth.
        void remember(const ProcessInfo* process) {
            length = 0;
            for (; process != nullptr; process = process->parent().get()) {
                if (length == kDepth) {
                    length = 0;
                    return;
                }
                keys[length++] = process->startKey;
            }
        }
    };
    WrittenChain writtenChain;
    // For a batch let go of piece by piece (PBEStreamWriter::writeInPieces): each process whose
    // key writtenProcesses holds, as a reference that does not keep it alive. Once nothing else
    // holds a process, no later event can name it, and its key can go (forgetWrittenProcesses):
    // what a long run keeps of its processes is then that of the processes still about.
    struct WrittenProcess {
        std::uint64_t startKey;
        std::weak_ptr<const ProcessInfo> process;
    };
    bool keepsWrittenProcesses = false;
    std::vector<WrittenProcess> writtenProcessRefs;
    // Drops the keys of the written processes that nothing holds any longer.
    void forgetWrittenProcesses() noexcept;
    // The id that this batch's tables give the path that `from`'s tables gave `pathId`,
    // interned here when new; `pathId` itself when `from` did not make it (a known path's id).
    // Walks `from`'s tables.
    std::uint32_t internPathOf(const State& from, std::uint32_t pathId);
    ModuleKeyedTable<ModuleMetadata> writtenModuleInfo;
    ModuleKeyedTable<cloudutils::CloudData> writtenCloudData;
    // The modules each table keeps from one piece to the next: a copy of a module's metadata
    // is a few hundred bytes, and the modules a machine runs are some thousands.
    static constexpr std::size_t kModulesKeptOverPieces = 4096;
    std::uint64_t skippedRecords = 0;
    std::string base64XorKey;
    // Made for a batch rather than one event.
    bool batch;
    PBEStreamWriter::CommandLineHidden commandLineHidden;

    // What the current output stream has received: its generation, how many path entries,
    // strings and events of the log it holds, and their bytes.
    std::optional<std::uint64_t> flushedGeneration;
    int flushedPathEntries = 0;
    int flushedStrings = 0;
    int flushedEvents = 0;
    SizeTrackedEventLog::Offsets flushedOffsets;
    bool evaluatedWithChanged = false;
};

// The visitor that appends the records of one event. Every operation returns true, but
// those of the three classes the log keeps nothing of (ReferencedModuleEvent,
// AttachAlarmsToIncidentEvent, ZombiesDisposedEvent), which return Visitor's false.
class PBEStreamWriter::Writer : public Visitor {
public:
    explicit Writer(State& state) : s_(state) {}

#define NORVS_EVENT_CLASS(Class) bool visit##Class(Class* event) override;
#include "ETWMonitorCommon/events/EventClasses.def"

private:
    State& s_;
};
