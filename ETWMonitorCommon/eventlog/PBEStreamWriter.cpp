#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/eventlog/PBEWriterState.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"

using google::protobuf::io::CodedOutputStream;

namespace eventlog_detail {

namespace {

using google::protobuf::internal::WireFormatLite;

// The fields of a Timestamp of `time`.
void writeTimestampFields(FieldWriter& timestamp, utils::TimePoint time) {
    const utils::ProtoTimestampFields value = utils::protoTimestampFields(time);
    // A Timestamp leaves out its zero fields; its nanos, never negative, widen as protobuf
    // widens an int32.
    if (value.seconds != 0) {
        timestamp.varint(google::protobuf::Timestamp::kSecondsFieldNumber,
                         static_cast<std::uint64_t>(value.seconds));
    }
    if (value.nanos != 0) {
        timestamp.varint(google::protobuf::Timestamp::kNanosFieldNumber,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(value.nanos)));
    }
}

}  // namespace

inline void SmallEventBytes::frameEntry() {
    // The log's events field, a one-byte tag, and a one-byte length: an Event here is shorter
    // than 128 bytes. Framed as the Event is made, a context record goes into the log as one
    // run of bytes, its frame not written apart (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 2,417 timestamps 609 k instructions to 552 k; the records' appends to the
    // events, with an open read or write ended without the scratch text, 1.23 M to 1.03 M).
    static_assert(sizeof bytes_ < 128);
    bytes_[start_ - 2] = static_cast<std::uint8_t>(WireFormatLite::MakeTag(
        pbEvents::EventLog::kEventsFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    bytes_[start_ - 1] = size_;
}

NORVS_PBE_HOT SmallEventBytes SmallEventBytes::timestamp(utils::TimePoint time) {
    // Written in place, its three lengths of one byte each filled in last: made as a record and
    // copied into its Event, each of the 2,417 timestamps of a run cost 220 instructions
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 531 k to 325 k).
    SmallEventBytes bytes;
    FieldWriter timestamp(bytes.bytes_ + 6);
    writeTimestampFields(timestamp, time);
    const auto length = static_cast<std::uint8_t>(timestamp.view().size());
    static_assert(pbEvents::Event::kTimestampFieldNumber < 16 &&
                  pbEvents::SetTimestampRecord::kTimestampFieldNumber < 16);
    // Event.timestamp, then SetTimestampRecord.timestamp, then the Timestamp's fields.
    bytes.bytes_[2] = static_cast<std::uint8_t>(WireFormatLite::MakeTag(
        pbEvents::Event::kTimestampFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    bytes.bytes_[3] = static_cast<std::uint8_t>(2 + length);
    bytes.bytes_[4] = static_cast<std::uint8_t>(
        WireFormatLite::MakeTag(pbEvents::SetTimestampRecord::kTimestampFieldNumber,
                                WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    bytes.bytes_[5] = length;
    bytes.start_ = 2;
    bytes.size_ = static_cast<std::uint8_t>(4 + length);
    bytes.frameEntry();
    return bytes;
}

// The process and opcode records written in place behind their Event's frame, sized first:
// written apart and copied in, each of the 801 process ids and 1,600 opcode records of a run cost
// some 40 instructions more (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
// records 177 k instructions to 77 k, the two writers 4.51 M to 4.47 M; the whole path 62.02 M to
// 62.66-62.79 M over two runs each, the serializer cutting three batches rather than two and the
// rules host and converters following).
NORVS_PBE_HOT SmallEventBytes SmallEventBytes::processId(std::uint32_t pid,
                                                         std::int64_t uniqueIdentifier) {
    static_assert(pbEvents::SetProcessIdRecord::kPidFieldNumber < 16 &&
                  pbEvents::SetProcessIdRecord::kProcessUniqueIdentifierFieldNumber < 16);
    SmallEventBytes bytes;
    FieldWriter event(bytes.bytes_ + 2);
    event.frame(pbEvents::Event::kProcessIdFieldNumber,
                1 + CodedOutputStream::VarintSize32(pid) + 1 + sizeof(std::uint64_t));
    event.varint(pbEvents::SetProcessIdRecord::kPidFieldNumber, pid);
    event.fixed64(pbEvents::SetProcessIdRecord::kProcessUniqueIdentifierFieldNumber,
                  static_cast<std::uint64_t>(uniqueIdentifier));
    bytes.start_ = 2;
    bytes.size_ = static_cast<std::uint8_t>(event.view().size());
    bytes.frameEntry();
    return bytes;
}

NORVS_PBE_HOT SmallEventBytes SmallEventBytes::opcodeRecord(std::uint32_t recordField,
                                                            std::uint32_t opcode) {
    SmallEventBytes bytes;
    FieldWriter event(bytes.bytes_ + 2);
    event.frame(recordField, 1 + CodedOutputStream::VarintSize32(opcode));
    event.varint(1, opcode);
    bytes.start_ = 2;
    bytes.size_ = static_cast<std::uint8_t>(event.view().size());
    bytes.frameEntry();
    return bytes;
}

void FieldAppender::flush() {
    out_.append(reinterpret_cast<const char*>(buffer_), static_cast<std::size_t>(at_ - buffer_));
    at_ = buffer_;
}

void FieldAppender::lengthDelimitedLong(std::uint32_t field, std::string_view bytes) {
    // Tag and length; longer bytes go straight into the text.
    constexpr std::size_t kFrame = 16;
    const bool inBuffer = bytes.size() <= sizeof buffer_ - kFrame;
    FieldWriter writer(room(inBuffer ? kFrame + bytes.size() : kFrame));
    if (inBuffer) {
        writer.message(field, bytes);
        at_ += writer.view().size();
        return;
    }
    writer.frame(field, bytes.size());
    at_ += writer.view().size();
    flush();
    out_ += bytes;
}

NORVS_PBE_HOT void FieldAppender::timestampRecord(std::uint32_t field, utils::TimePoint time) {
    // In place: made as a timestamp's Event and copied in, the 1,602 times of a run's process
    // records cost twice as much (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 229 k
    // instructions to 112 k). The field's tag, the record's length, the record's one field and
    // its length, then the Timestamp: one-byte lengths.
    std::uint8_t* at = room(kTimestampRoom);
    at = CodedOutputStream::WriteTagToArray(
        WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), at);
    FieldWriter timestamp(at + 3);
    writeTimestampFields(timestamp, time);
    const auto length = static_cast<std::uint8_t>(timestamp.view().size());
    at[0] = static_cast<std::uint8_t>(2 + length);
    at[1] = static_cast<std::uint8_t>(
        WireFormatLite::MakeTag(pbEvents::SetTimestampRecord::kTimestampFieldNumber,
                                WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    at[2] = length;
    at_ = at + 3 + length;
}

NORVS_PBE_HOT void FieldAppender::moduleIdentifier(std::uint32_t field,
                                                   const UniqueModuleIdentifier& id) {
    const bool sha1 = id.sha1().isValid();
    const bool sha256 = id.sha256().isValid();
    // At most two tags and lengths around the two digests: a one-byte length.
    const std::size_t length = (sha1 ? 2 + 20 : 0) + (sha256 ? 2 + 32 : 0);
    std::uint8_t* at = room(16 + length);
    at = CodedOutputStream::WriteTagToArray(
        WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), at);
    *at++ = static_cast<std::uint8_t>(length);
    const auto digest = [&at](std::uint32_t number, const auto& buffer) {
        *at++ = static_cast<std::uint8_t>(
            WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        *at++ = static_cast<std::uint8_t>(buffer.size());
        at = std::copy(buffer.data(), buffer.data() + buffer.size(), at);
    };
    if (sha1) {
        digest(pbEvents::UniqueModuleIdentifier::kSha1FieldNumber, id.sha1().buffer());
    }
    if (sha256) {
        digest(pbEvents::UniqueModuleIdentifier::kSha256FieldNumber, id.sha256().buffer());
    }
    at_ = at;
}

}  // namespace eventlog_detail

namespace {

using eventlog_detail::lengthDelimitedSize;
using eventlog_detail::tagSize;

// EventLog's field numbers.
constexpr std::uint32_t kPathEntriesField = 1;
constexpr std::uint32_t kStringsField = 2;
constexpr std::uint32_t kEventsField = 3;
constexpr std::uint32_t kMinPathIdField = 4;
constexpr std::uint32_t kBuildNumberField = 5;
constexpr std::uint32_t kEvaluatedWithField = 6;
constexpr std::uint32_t kDatabaseIdField = 7;
constexpr std::uint32_t kUseUniqueIdField = 8;
constexpr std::uint32_t kBundleUuidField = 9;

std::uint64_t int32FieldSize(std::uint32_t field, std::int32_t value) {
    return tagSize(field) + CodedOutputStream::VarintSize32SignExtended(value);
}

}  // namespace

// ---- WireBytes --------------------------------------------------------------------------

namespace eventlog_detail {

namespace {

// Blocks start small, as most batches of the server writer hold a few events, and grow to a
// size at which their count stays small for a batch of a hundred megabytes.
constexpr std::size_t kFirstWireBlock = 512;
constexpr std::size_t kLargestWireBlock = 64 * 1024;

}  // namespace

void WireBytes::addRoom(std::size_t count) {
    std::vector<Block> fresh;
    std::size_t added = 0;
    const std::size_t room = static_cast<std::size_t>(end_ - at_) + laterRoom_;
    std::size_t next = blocks_.empty() ? kFirstWireBlock / 2 : blocks_.back().size;
    while (room + added < count) {
        next = std::min(next * 2, kLargestWireBlock);
        fresh.push_back(Block{std::make_unique_for_overwrite<char[]>(next), next});
        added += next;
    }
    blocks_.reserve(blocks_.size() + fresh.size());
    // Nothing below throws: the room is made whole or not at all.
    for (Block& block : fresh) {
        blocks_.push_back(std::move(block));
    }
    laterRoom_ += added;
    if (at_ == nullptr && fill_ < blocks_.size()) {
        // Every block was full: the first new one is the one to fill.
        startBlock();
    }
}

void WireBytes::startBlock() noexcept {
    Block& block = blocks_[fill_];
    at_ = block.data.get();
    end_ = at_ + block.size;
    laterRoom_ -= block.size;
}

void WireBytes::appendAcrossBlocks(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(end_ - at_));
        std::memcpy(at_, bytes.data(), n);
        bytes.remove_prefix(n);
        at_ += n;
        size_ += n;
        if (at_ == end_) {
            ++fill_;
            if (fill_ < blocks_.size()) {
                startBlock();
            } else {
                at_ = nullptr;
                end_ = nullptr;
            }
        }
    }
}

void WireBytes::writeTo(std::ostream& out, std::uint64_t from) const {
    std::uint64_t left = size_;
    for (const Block& block : blocks_) {
        if (left == 0) {
            break;
        }
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size, left));
        left -= length;
        if (from >= length) {
            from -= length;
            continue;
        }
        out.write(block.data.get() + from, static_cast<std::streamsize>(length - from));
        from = 0;
    }
}

void WireBytes::appendTo(std::string& out) const {
    std::uint64_t left = size_;
    for (const Block& block : blocks_) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size, left));
        out.append(block.data.get(), length);
        left -= length;
    }
}

void KeptTexts::addBlock(std::size_t atLeast) {
    // Blocks start small, as most batches of the server writer hold a few events, and grow to
    // a size at which their count stays small.
    constexpr std::size_t kFirstBlock = 256;
    constexpr std::size_t kLargestBlock = 16 * 1024;
    const std::size_t size =
        std::max(atLeast, lastBlock_ == 0 ? kFirstBlock : std::min(lastBlock_ * 2, kLargestBlock));
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(std::make_unique_for_overwrite<wchar_t[]>(size));
    lastBlock_ = std::max(lastBlock_, std::min(size, kLargestBlock));
    next_ = blocks_.back().get();
    room_ = size;
}

}  // namespace eventlog_detail

// ---- SizeTrackedEventLog ----------------------------------------------------------------

namespace {

// The scratch arena's own block, kept over every reset: an event's records fit in it, so
// building them allocates nothing but their longer texts.
constexpr std::size_t kRecordsBlockSize = 16 * 1024;
// Reset after every event, the arena cost 800 instructions an event for resets alone
// (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 4.65 M in ThreadSafeArena::Reset,
// 2.46 M when reset at this size, most of it the destructors of the records' texts); once it
// holds this much, a reset frees the records of some hundred events at once.
constexpr std::size_t kRecordsResetSize = 256 * 1024;

// Appends the tag and length of a length-delimited field.
void appendFrame(std::string& out, std::uint32_t fieldNumber, std::size_t length) {
    std::uint8_t bytes[16];
    eventlog_detail::FieldWriter frame(bytes);
    frame.frame(fieldNumber, length);
    out += frame.view();
}

// Appends `message` as a length-delimited field, `size` being its ByteSizeLong.
void appendFramed(std::string& out, std::uint32_t fieldNumber,
                  const google::protobuf::MessageLite& message, std::size_t size) {
    appendFrame(out, fieldNumber, size);
    const std::size_t at = out.size();
    out.resize(at + size);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
}

}  // namespace

SizeTrackedEventLog::SizeTrackedEventLog()
    : recordsBlock_(std::make_unique_for_overwrite<char[]>(kRecordsBlockSize)),
      records_(recordsBlock_.get(), kRecordsBlockSize) {}

SizeTrackedEventLog::SizeTrackedEventLog(OneEvent) {}

SizeTrackedEventLog::~SizeTrackedEventLog() = default;

NORVS_PBE_HOT void SizeTrackedEventLog::releaseRecords() {
    if (!recordsMade_) {
        return;
    }
    recordsMade_ = false;
    if (records_.SpaceAllocated() >= kRecordsResetSize) {
        records_.Reset();
    }
}

void SizeTrackedEventLog::addEvent(pbEvents::Event&& event, bool mark) {
    const std::size_t size = event.ByteSizeLong();
    scratch_.clear();
    if (!mark && pending_) {
        const std::size_t before = behindPending_.size();
        try {
            appendFramed(behindPending_, kEventsField, event, size);
        } catch (...) {
            behindPending_.resize(before);
            throw;
        }
        ++behindPendingCount_;
    } else {
        if (mark) {
            appendPending(scratch_);
        }
        appendFramed(scratch_, kEventsField, event, size);
        events_.reserve(scratch_.size());
        events_.append(scratch_);
        if (mark) {
            pending_.reset();
            behindPending_.clear();
            behindPendingCount_ = 0;
        }
    }
    ++eventCount_;
    estimatedSize_ += lengthDelimitedSize(kEventsField, size);
}

namespace {

// The bytes of an Event holding the read or write, written into `bytes`. Held as a message on
// an arena of its own, copied there from the scratch record, then sized and serialised when
// the next record ended it, a read or write cost some 2,000 instructions (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: the two writers' 1,600 reads and writes
// with their appends 5.59 M to 2.49 M; the two writers 12.19 M to 10.44-10.52 M, the whole
// path 133.88 M to 131.99-133.74 M over two runs).
// Framed as an element of the log's events, written in place behind its two frames, a tag and
// a one-byte length each: the record is shorter than 128 bytes and its Event's field number
// below 16. Written apart and copied into its Event and then into its frame, each of the 1,600
// reads and writes of a run that a later record ended cost 90 instructions more (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: 200 k instructions to 56 k; the two event-log
// writers 5.07-5.14 M to 4.90-4.95 M over two runs each).
NORVS_PBE_HOT std::string_view framedReadWriteEvent(
    std::uint8_t (&bytes)[32], const SizeTrackedEventLog::ReadWrite& readWrite) {
    using google::protobuf::internal::WireFormatLite;
    static_assert(pbEvents::Event::kFileIoReadWriteFieldNumber < 16);
    eventlog_detail::FieldWriter record(bytes + 4);
    record.varint(pbEvents::FileIoReadWriteRecord::kOpcodeFieldNumber, readWrite.opcode);
    record.varint(pbEvents::FileIoReadWriteRecord::kPathIdFieldNumber, readWrite.pathId);
    if (readWrite.count) {
        record.varint(pbEvents::FileIoReadWriteRecord::kCountFieldNumber, *readWrite.count);
    }
    const auto length = static_cast<std::uint8_t>(record.view().size());
    bytes[0] = static_cast<std::uint8_t>(
        WireFormatLite::MakeTag(kEventsField, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    bytes[1] = static_cast<std::uint8_t>(2 + length);
    bytes[2] = static_cast<std::uint8_t>(WireFormatLite::MakeTag(
        pbEvents::Event::kFileIoReadWriteFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    bytes[3] = length;
    return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(4 + length)};
}

}  // namespace

NORVS_PBE_HOT void SizeTrackedEventLog::addReadWrite(std::uint32_t opcode, std::uint32_t pathId) {
    const ReadWrite opened{opcode, pathId, std::nullopt};
    // Sized without writing it: its bytes are written once it ends.
    const std::size_t size =
        lengthDelimitedSize(pbEvents::Event::kFileIoReadWriteFieldNumber,
                            tagSize(pbEvents::FileIoReadWriteRecord::kOpcodeFieldNumber) +
                                CodedOutputStream::VarintSize32(opcode) +
                                tagSize(pbEvents::FileIoReadWriteRecord::kPathIdFieldNumber) +
                                CodedOutputStream::VarintSize32(pathId));
    // The earlier one ended first: a failure leaves the batch as it was.
    if (pending_) {
        std::uint8_t framed[32];
        const std::string_view pending = framedPendingEvent(framed);
        events_.appendShortMakingRoom(framed, pending.size(), behindPending_);
        behindPending_.clear();
        behindPendingCount_ = 0;
    }
    pending_ = opened;
    ++eventCount_;
    estimatedSize_ += lengthDelimitedSize(kEventsField, size);
}

void SizeTrackedEventLog::addEventBytes(std::string_view record) {
    std::uint8_t bytes[32];
    eventlog_detail::FieldWriter frame(bytes);
    frame.frame(kEventsField, record.size());
    appendEventBytes(bytes, frame.view().size(), record);
}

NORVS_PBE_HOT void SizeTrackedEventLog::addEventBytes(std::uint32_t eventField,
                                                      std::string_view record) {
    std::uint8_t bytes[32];
    const std::uint32_t tag = eventField << 3 | 2;
    if (record.size() <= 124 && tag < 16384) {
        // Nearly every record: the Event shorter than 128 bytes, its field's tag of one or two
        // bytes, each length one byte. Written as varints of any size, and the entry's size
        // worked out again from the Event's rather than taken as its bytes, the frames and the
        // sizes cost some 20 instructions more a record (callgrind, BM_AgentEventPath/ecs:1 over
        // 400 processes: the 3,249 records 516 k instructions to 452 k, the timestamps 382 k to
        // 371 k; the two writers 4.16 M to 4.08 M, the whole path 54.55 M to 54.47 M).
        static_assert(kEventsField < 16);
        std::size_t at = 2;
        if (tag < 128) {
            bytes[at++] = static_cast<std::uint8_t>(tag);
        } else {
            bytes[at++] = static_cast<std::uint8_t>(tag | 0x80);
            bytes[at++] = static_cast<std::uint8_t>(tag >> 7);
        }
        bytes[at++] = static_cast<std::uint8_t>(record.size());
        bytes[0] = static_cast<std::uint8_t>(kEventsField << 3 | 2);
        bytes[1] = static_cast<std::uint8_t>(at - 2 + record.size());
        appendEventBytes(bytes, at, record);
        return;
    }
    const std::size_t eventSize = lengthDelimitedSize(eventField, record.size());
    // Two tags and lengths: within the first 16 bytes.
    eventlog_detail::FieldWriter frames(bytes);
    frames.frame(kEventsField, eventSize);
    frames.frame(eventField, record.size());
    appendEventBytes(bytes, frames.view().size(), record);
}

[[gnu::noinline]] NORVS_PBE_HOT void SizeTrackedEventLog::appendEventBytes(
    const std::uint8_t (&frames)[32], std::size_t frameSize, std::string_view record) {
    if (!pending_ && events_.fitsShort(record.size())) {
        events_.appendShortFitting(frames, frameSize, record);
        ++eventCount_;
        estimatedSize_ += frameSize + record.size();
        return;
    }
    appendEventBytesSlowly(frames, frameSize, record);
}

[[gnu::noinline]] void SizeTrackedEventLog::appendEventBytesSlowly(const std::uint8_t (&frames)[32],
                                                                   std::size_t frameSize,
                                                                   std::string_view record) {
    if (pending_) {
        appendEndingPending(std::string_view(reinterpret_cast<const char*>(frames), frameSize),
                            record);
    } else {
        events_.appendShortMakingRoom(frames, frameSize, record);
    }
    ++eventCount_;
    // The entry's own bytes: the log's tag and the Event's length lead the frames.
    estimatedSize_ += frameSize + record.size();
}

NORVS_PBE_HOT void SizeTrackedEventLog::appendEndingPending(std::string_view frames,
                                                            std::string_view record) {
    // The open read or write ended first, all of it straight into the events rather than
    // gathered in the scratch text and copied again.
    std::uint8_t bytes[32];
    const std::string_view pending = framedPendingEvent(bytes);
    events_.reserve(pending.size() + behindPending_.size() + frames.size() + record.size());
    events_.appendShort(bytes, pending.size(), behindPending_);
    events_.append(frames, record);
    pending_.reset();
    behindPending_.clear();
    behindPendingCount_ = 0;
}

void SizeTrackedEventLog::appendPending(std::string& out) const {
    if (pending_) {
        std::uint8_t bytes[32];
        out += framedPendingEvent(bytes);
        out += behindPending_;
    }
}

NORVS_PBE_HOT std::string_view SizeTrackedEventLog::framedPendingEvent(
    std::uint8_t (&bytes)[32]) const {
    return framedReadWriteEvent(bytes, *pending_);
}

NORVS_PBE_HOT void SizeTrackedEventLog::addString(std::string_view utf8) {
    std::uint8_t bytes[32];
    eventlog_detail::FieldWriter frame(bytes);
    frame.frame(kStringsField, utf8.size());
    // Frame and text straight into the strings, without the scratch text between.
    strings_.appendShortMakingRoom(bytes, frame.view().size(), utf8);
    ++stringCount_;
    // The bytes just added, as for the path entries: sized again as a field, the 863 strings'
    // and 860 entries' sizes were some 8 instructions each more (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the two writers 4.080 M to 4.063-4.066 M).
    estimatedSize_ += frame.view().size() + utf8.size();
}

NORVS_PBE_HOT bool SizeTrackedEventLog::addNarrowString(std::wstring_view text) {
    std::uint8_t frame[16];
    eventlog_detail::FieldWriter framing(frame);
    framing.frame(kStringsField, text.size());
    const std::size_t frameSize = framing.view().size();
    char* const at = strings_.roomInBlock(frameSize + text.size());
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, frame, frameSize);
    if (!eventlog_detail::narrowAscii(text, at + frameSize)) {
        return false;
    }
    strings_.commit(frameSize + text.size());
    ++stringCount_;
    estimatedSize_ += frameSize + text.size();
    return true;
}

NORVS_PBE_HOT void SizeTrackedEventLog::addPathEntry(std::uint32_t parentId,
                                                     std::uint32_t stringId) {
    // Written as bytes: a message sized and serialised cost 400 instructions an entry
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the two writers' 860 entries
    // 313 k to 124 k; the writers, with the strings framed straight into their field, 7.78 M
    // to 7.54-7.61 M).
    // Written behind its tag and one-byte length, which is filled in last, and copied in as one
    // short run, as a string's frame is: two ids of at most five bytes each behind their tags.
    // Made apart and framed in a second buffer, each of the 860 entries and 863 strings of a run
    // cost a copy call more (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the entries
    // 124 k instructions to 72 k, the strings 117 k to 86 k; the two writers 4.62-4.72 M to
    // 4.51 M, the whole path 62.48-62.61 M to 62.02 M over two runs each).
    std::uint8_t bytes[32];
    eventlog_detail::FieldWriter entry(bytes + 2);
    entry.varint(pbEvents::PathEntry::kParentIdFieldNumber, parentId);
    entry.varint(pbEvents::PathEntry::kStringIdFieldNumber, stringId);
    static_assert(kPathEntriesField < 16);
    bytes[0] = static_cast<std::uint8_t>(kPathEntriesField << 3 | 2);
    bytes[1] = static_cast<std::uint8_t>(entry.view().size());
    pathEntries_.appendShortMakingRoom(bytes, 2 + entry.view().size());
    ++pathEntryCount_;
    estimatedSize_ += 2 + entry.view().size();
}

void SizeTrackedEventLog::setEventsEvaluatedWith(const EventsEvaluatedWith& versions) {
    // Built apart and handed over whole: a failed allocation must not leave the log marked
    // as holding a message it lacks.
    auto message = std::make_unique<pbEvents::EventsEvaluatedWith>();
    message->set_rulesversion(versions.rulesVersion);
    message->set_exclusionsversion(versions.exclusionsVersion);
    message->set_safeflagsversion(versions.safeFlagsVersion);
    message->set_modulestagsversion(versions.modulesTagsVersion);
    if (header_.has_eventsevaluatedwith()) {
        estimatedSize_ -=
            lengthDelimitedSize(kEvaluatedWithField, header_.eventsevaluatedwith().ByteSizeLong());
    }
    const std::uint64_t size = message->ByteSizeLong();
    header_.set_allocated_eventsevaluatedwith(message.release());
    estimatedSize_ += lengthDelimitedSize(kEvaluatedWithField, size);
}

void SizeTrackedEventLog::continueAfter(const SizeTrackedEventLog& written) {
    pathEntryCount_ = written.pathEntryCount_;
    stringCount_ = written.stringCount_;
    eventCount_ = written.eventCount_;
    if (written.header_.has_minpathid()) {
        setMinPathId(written.header_.minpathid());
    }
}

void SizeTrackedEventLog::takeOpenReadWrite(SizeTrackedEventLog& written) noexcept {
    if (!written.pending_) {
        return;
    }
    // Counted already, in the events of the log taken up after.
    pending_ = written.pending_;
    behindPending_.swap(written.behindPending_);
    behindPendingCount_ = written.behindPendingCount_;
    written.pending_.reset();
    written.behindPending_.clear();
    written.behindPendingCount_ = 0;
    std::uint8_t bytes[32];
    estimatedSize_ += framedPendingEvent(bytes).size() + behindPending_.size();
}

void SizeTrackedEventLog::setMinPathId(std::int32_t value) {
    if (header_.has_minpathid()) {
        estimatedSize_ -= int32FieldSize(kMinPathIdField, header_.minpathid());
    }
    header_.set_minpathid(value);
    estimatedSize_ += int32FieldSize(kMinPathIdField, value);
}

void SizeTrackedEventLog::setBuildNumber(std::int32_t value) {
    if (header_.has_buildnumber()) {
        estimatedSize_ -= int32FieldSize(kBuildNumberField, header_.buildnumber());
    }
    header_.set_buildnumber(value);
    estimatedSize_ += int32FieldSize(kBuildNumberField, value);
}

void SizeTrackedEventLog::setDatabaseId(const std::string& value) {
    if (header_.has_databaseid()) {
        estimatedSize_ -= lengthDelimitedSize(kDatabaseIdField, header_.databaseid().size());
    }
    header_.set_databaseid(value);
    estimatedSize_ += lengthDelimitedSize(kDatabaseIdField, value.size());
}

void SizeTrackedEventLog::setBundleUuid(std::string&& value) {
    if (header_.has_bundleuuid()) {
        estimatedSize_ -= lengthDelimitedSize(kBundleUuidField, header_.bundleuuid().size());
    }
    const std::uint64_t size = value.size();
    header_.set_bundleuuid(std::move(value));
    estimatedSize_ += lengthDelimitedSize(kBundleUuidField, size);
}

void SizeTrackedEventLog::setUseProcessUniqueIdentifier(bool value) {
    if (header_.has_useprocessuniqueidentifier()) {
        estimatedSize_ -= tagSize(kUseUniqueIdField) + 1;
    }
    header_.set_useprocessuniqueidentifier(value);
    estimatedSize_ += tagSize(kUseUniqueIdField) + 1;
}

std::uint64_t SizeTrackedEventLog::exactSize() const {
    std::uint64_t size = pathEntries_.size() + strings_.size() + events_.size() +
                         behindPending_.size() + header_.ByteSizeLong();
    if (pending_) {
        std::uint8_t bytes[32];
        size += framedPendingEvent(bytes).size();
    }
    return size;
}

SizeTrackedEventLog::Closing SizeTrackedEventLog::prepareWrite(bool endOpen) {
    Closing closing;
    if (pending_ && endOpen) {
        appendPending(closing.pending);
        events_.reserve(closing.pending.size());
    }
    header_.SerializeToString(&closing.header);
    return closing;
}

bool SizeTrackedEventLog::writeTo(std::ostream& out, const Offsets& from,
                                  const Closing& closing) const {
    pathEntries_.writeTo(out, from.pathEntries);
    strings_.writeTo(out, from.strings);
    events_.writeTo(out, from.events);
    out.write(closing.pending.data(), static_cast<std::streamsize>(closing.pending.size()));
    out.write(closing.header.data(), static_cast<std::streamsize>(closing.header.size()));
    return out.good();
}

void SizeTrackedEventLog::endPending(const Closing& closing) noexcept {
    if (!pending_) {
        return;
    }
    events_.append(closing.pending);
    pending_.reset();
    behindPending_.clear();
    behindPendingCount_ = 0;
}

std::string SizeTrackedEventLog::bytes() const {
    std::string bytes;
    bytes.reserve(exactSize());
    pathEntries_.appendTo(bytes);
    strings_.appendTo(bytes);
    events_.appendTo(bytes);
    appendPending(bytes);
    header_.AppendToString(&bytes);
    return bytes;
}

pbEvents::EventLog SizeTrackedEventLog::message() const {
    pbEvents::EventLog log;
    if (!log.ParseFromString(bytes())) {
        throw std::logic_error("the event-log batch does not read back");
    }
    return log;
}

// ---- The operations records are built with ----------------------------------------------

NORVS_PBE_HOT void PBEStreamWriter::State::writeEventPreamble(const BaseEvent& event) {
    writeTimeContext(event.timestamp);
    writeProcessRecords(event.process);
    const std::int64_t uid = event.process ? uniqueIdentifier(*event.process) : -1;
    if (uid != currentProcessUniqueIdentifier) {
        eventLog.addEventBytes(eventlog_detail::SmallEventBytes::processId(
            event.process ? event.process->pid : 0xFFFFFFFFu, uid));
        currentProcessUniqueIdentifier = uid;
    }
}

NORVS_PBE_HOT void PBEStreamWriter::State::writeTimeContext(utils::TimePoint time) {
    if (time != currentTimestamp) {
        writeTimestampRecord(time);
    }
}

NORVS_PBE_HOT void PBEStreamWriter::State::writeTimestampRecord(utils::TimePoint time) {
    eventLog.addEventBytes(eventlog_detail::SmallEventBytes::timestamp(time));
    currentTimestamp = time;
}

void PBEStreamWriter::State::setTimestamp(utils::TimePoint time,
                                          pbEvents::SetTimestampRecord* record) {
    // In place: a Timestamp made aside and copied in cost a message's construction, copy and
    // destruction (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the two writers'
    // 1,200 times of process records 419 k instructions to 189 k; the whole path 142.1 M to
    // 140.2 M, most of that difference how the serializer cut its batches).
    utils::setProtoTimestamp(*record->mutable_timestamp(), time);
}

void PBEStreamWriter::State::setTimestamp(std::int64_t microseconds,
                                          pbEvents::SetTimestampRecord* record) {
    setTimestamp(utils::toTimePoint(microseconds), record);
}

NORVS_PBE_HOT void PBEStreamWriter::State::writeProcessRecords(
    const std::shared_ptr<ProcessInfo>& process) {
    if (!process || writtenChain.holds(process.get())) {
        return;
    }
    writeProcessChain(process);
    // Only once every record is in: a failure above leaves the chain found last.
    writtenChain.remember(process.get());
}

NORVS_PBE_HOT void PBEStreamWriter::State::writeProcessChain(
    const std::shared_ptr<ProcessInfo>& process) {
    if (!process) {
        return;
    }
    // Ancestors first, so that a reader meets every parent before its children. The chain
    // is bounded: setParent refuses cycles and overlong hierarchies.
    if (process->parent()) {
        writeProcessChain(process->parent());
    }
    // Placed once, as the strings are, and taken out again when the record fails: looked up
    // first and placed after its record, each of the 4,003 process records of a run probed the
    // set twice (callgrind with its cache model, BM_AgentEventPath/ecs:1, 2,000 processes, with
    // the parent's call left out when there is none: the records 4.86 M instructions to 4.69 M).
    if (!writtenProcesses.insert(process->startKey).second) {
        return;
    }
    try {
        writeProcessRecord(*process);
    } catch (...) {
        // A failure must not leave the process counted as written without a record.
        writtenProcesses.erase(process->startKey);
        throw;
    }
    if (keepsWrittenProcesses) {
        try {
            writtenProcessRefs.push_back(WrittenProcess{process->startKey, process});
        } catch (const std::bad_alloc&) {
            // The key then stays for the batch's life, which costs its room and nothing else.
        }
    }
}

void PBEStreamWriter::State::forgetWrittenProcesses() noexcept {
    const auto gone = std::remove_if(writtenProcessRefs.begin(), writtenProcessRefs.end(),
                                     [this](const WrittenProcess& written) {
                                         if (!written.process.expired()) {
                                             return false;
                                         }
                                         writtenProcesses.erase(written.startKey);
                                         return true;
                                     });
    writtenProcessRefs.erase(gone, writtenProcessRefs.end());
    // It may name a key just dropped.
    writtenChain.length = 0;
}

namespace {

// The parent and string of the path entry that `state`'s tables made with the id `pathId`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pathEntryOf(
    const PBEStreamWriter::State& state, std::uint32_t pathId) {
    for (std::size_t slot = 0; slot < state.firstPathEntries.size(); ++slot) {
        const auto& first = state.firstPathEntries[slot];
        if (first.pathId == pathId && pathId != 0) {
            return std::make_pair(first.parent,
                                  state.stringIdBase + static_cast<std::uint32_t>(slot));
        }
    }
    for (const auto& [entry, id] : state.pathIds) {
        if (id == pathId) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<std::wstring_view> stringOf(const PBEStreamWriter::State& state, std::uint32_t id) {
    for (const auto& entry : state.stringIds) {
        if (entry.id == id) {
            return entry.text;
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t PBEStreamWriter::State::internPathOf(const State& from, std::uint32_t pathId) {
    // The components from the last up; the tables are walked rather than searched by id, once a
    // piece.
    std::vector<std::wstring_view> components;
    std::uint32_t root = pathId;
    while (const auto entry = pathEntryOf(from, root)) {
        const std::optional<std::wstring_view> text = stringOf(from, entry->second);
        if (!text) {
            return pathId;
        }
        components.push_back(*text);
        root = entry->first;
    }
    std::uint32_t id = root;
    for (auto component = components.rbegin(); component != components.rend(); ++component) {
        id = internPathEntry(id, internString(*component));
    }
    return id;
}

NORVS_PBE_HOT void PBEStreamWriter::State::writeProcessRecord(const ProcessInfo& processInfo) {
    const ProcessInfo* const process = &processInfo;
    // Texts and paths interned in the order the record's message once set them, so that the
    // tables and their ids stay as they were.
    const std::uint32_t pathId = internPath(process->imagePath);
    const std::uint32_t currentDirPathId = internPath(process->currentDirPath);
    const UserInfo& owner = process->owner;
    const std::uint32_t userSidId = internString(owner.sid);
    std::uint32_t userNameId = 0;
    std::uint32_t userPrincipalNameId = 0;
    if (!owner.userName.empty()) {
        userNameId = internString(owner.userName);
        userPrincipalNameId = internString(owner.userPrincipalName);
    }
    std::optional<std::uint32_t> cmdLineId;
    if (!process->commandLineText().empty() &&
        !(commandLineHidden && commandLineHidden(*process))) {
        cmdLineId = internString(process->commandLineText());
    }
    const std::uint32_t lnkPathId = internPath(process->lnkPath);

    // Written as bytes in field-number order, as protobuf serialises the message. Built as a
    // message on the scratch arena, sized and serialised, a record cost some 7,000
    // instructions, its module identifiers' digests alone 1,000 (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the two writers' 801 process records with
    // their appends 5.82 M to 2.43 M; the two writers 14.51 M to 12.19 M, the whole path
    // 137.86 M to 133.88 M).
    using Fields = pbEvents::ProcessRecord;
    eventlog_detail::FieldAppender record(recordBytes);
    record.varint(Fields::kPidFieldNumber, process->pid);
    record.varint(Fields::kPathIdFieldNumber, pathId);
    std::uint32_t flags = 0;
    if (process->systemProcess) {
        flags |= Fields::System;
    }
    if (process->fakeHash) {
        flags |= Fields::Fake_Hash;
    }
    if (process->performanceExcluded) {
        flags |= Fields::Performance_Excluded;
    }
    if (process->compromiseState() != 0) {
        flags |= Fields::Compromised;
    }
    if (flags != 0) {
        record.varint(Fields::kFlagsFieldNumber, flags);
    }
    if (cmdLineId) {
        record.varint(Fields::kCmdLineIdFieldNumber, *cmdLineId);
    }
    record.varint(Fields::kCurrentDirPathIdFieldNumber, currentDirPathId);
    if (process->integrityLevel) {
        record.varint(Fields::kIntegrityLevelFieldNumber,
                      static_cast<std::uint32_t>(*process->integrityLevel));
    }
    record.timestampRecord(Fields::kStartedAtFieldNumber, utils::toTimePoint(process->startTime));
    const std::shared_ptr<ProcessInfo>& parent = process->parent();
    if (parent) {
        record.varint(Fields::kParentIdFieldNumber, parent->pid);
        record.timestampRecord(Fields::kParentStartTimeFieldNumber,
                               utils::toTimePoint(parent->startTime));
    }
    record.varint(Fields::kLnkPathIdFieldNumber, lnkPathId);
    record.varint(Fields::kProcessUniqueIdentifierFieldNumber,
                  static_cast<std::uint64_t>(uniqueIdentifier(*process)));
    if (parent) {
        record.varint(Fields::kParentProcessUniqueIdentifierFieldNumber,
                      static_cast<std::uint64_t>(uniqueIdentifier(*parent)));
    }
    record.moduleIdentifier(Fields::kUmidFieldNumber, process->umid);
    if (parent) {
        record.moduleIdentifier(Fields::kParentUmidFieldNumber, parent->umid);
    }
    // Visited under the marks' lock rather than copied out: the copy of the set was about 83 k
    // instructions over the 800 process records (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes). Nothing here takes a lock that the marking side holds.
    process->forEachSuspiciousModule([&record](const UniqueModuleIdentifier& module) {
        record.moduleIdentifier(Fields::kSuspiciousModulesUmidsFieldNumber, module);
    });
    if (process->stop) {
        record.timestampRecord(Fields::kStoppedAtFieldNumber,
                               utils::toTimePoint(process->stop->stoppedAt));
        record.varint(Fields::kRealStopFieldNumber, process->stop->realStop ? 1 : 0);
    }
    if (process->uuid) {
        record.lengthDelimited(
            Fields::kUuidFieldNumber,
            {reinterpret_cast<const char*>(process->uuid->begin()), process->uuid->size()});
    }
    std::uint8_t userBytes[4 * 6];
    eventlog_detail::FieldWriter user(userBytes);
    user.varint(pbEvents::UserInfoRecord::kUserSidIdFieldNumber, userSidId);
    user.varint(pbEvents::UserInfoRecord::kSidNameUseFieldNumber, owner.sidNameUse);
    if (!owner.userName.empty()) {
        user.varint(pbEvents::UserInfoRecord::kUserNameIdFieldNumber, userNameId);
        user.varint(pbEvents::UserInfoRecord::kUserPrincipalNameIdFieldNumber, userPrincipalNameId);
    }
    record.lengthDelimited(Fields::kUserInfoFieldNumber, user.view());

    appendRecordBytes(pbEvents::Event::kProcessFieldNumber, record);
}

NORVS_PBE_HOT void PBEStreamWriter::State::appendRecordBytes(
    std::uint32_t eventField, eventlog_detail::FieldAppender& record) {
    eventLog.addEventBytes(eventField, record.finish());
}

NORVS_PBE_HOT std::uint32_t PBEStreamWriter::State::internString(std::wstring_view text) {
    while (!text.empty() && text.back() == L'\0') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return 0;
    }
    return internHashedString(text, stringHash(text));
}

NORVS_PBE_HOT std::uint32_t PBEStreamWriter::State::internHashedString(std::wstring_view text,
                                                                       std::uint32_t hash) {
    const auto [entry, added] = stringIds.emplace(StringEntry{text, hash, 0});
    if (!added) {
        return entry->id;
    }
    try {
        entry->text = keptTexts.keep(text);
        // Narrowed straight into the strings where the text is ASCII and the block being filled
        // has the room: narrowed into a text of its own and copied in, each of the 4,931 new
        // strings of a run cost 28 instructions more (callgrind with its cache model,
        // BM_AgentEventPath/ecs:1, 2,000 processes: internHashedString 1.37 M to 1.24 M).
        if (!eventLog.addNarrowString(text)) {
            // ASCII narrowed into the kept text, as wideToUtf8 narrows it, without a new text for
            // each (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 1,123 lookups with
            // their 890 new strings 680 k instructions to 618 k).
            utf8Text.resize(text.size());
            if (!eventlog_detail::narrowAscii(text, utf8Text.data())) {
                utf8Text = utils::wideToUtf8(text);
            }
            eventLog.addString(utf8Text);
        }
    } catch (...) {
        // No id for a string the log lacks, and no key left pointing at the caller's text.
        stringIds.erase(entry);
        throw;
    }
    stringCount = static_cast<std::uint32_t>(eventLog.stringCount());
    entry->id = stringCount;
    return stringCount;
}

std::uint32_t PBEStreamWriter::State::internUtf8(std::string_view text) {
    return internString(utils::utf8ToWide(text));
}

NORVS_PBE_HOT std::uint32_t PBEStreamWriter::State::internPath(const Path& path) {
    if (recentPaths.empty()) {
        return internPathEntries(path);
    }
    // A path without remainder is its known location's id, which no table holds: only the
    // first path of a batch asks for the walk, which sets the batch's least id. Hashed and
    // looked up in the recent paths like any other, the empty working folders and shortcuts of
    // the 801 process records cost 54 instructions each (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes: the process records 0.99 M to 0.95 M, the two writers 4.29 M to
    // 4.26 M; the whole path 54.88 M to 54.84 M).
    if (path.remainder().empty() && eventLog.hasMinPathId()) {
        return path.knownPathId();
    }
    const std::uint64_t textHash = WideTextHash{}(path.remainder());
    const std::uint64_t hash = (textHash ^ path.knownPathId()) * 0x9E3779B97F4A7C15ull;
    RecentPath& recent = recentPaths[hash >> 54];
    static_assert(kRecentPathSlots == 1024);
    const std::wstring_view text = path.remainder();
    if (recent.used && recent.knownPathId == path.knownPathId() &&
        std::wstring_view(recentTexts.data() + recent.textAt, recent.textLength) == text) {
        return recent.pathId;
    }
    const std::uint32_t id = internPathEntries(path, textHash);
    // Emptied first: a failed copy leaves the slot holding nothing rather than a text that is
    // not its id's.
    recent.used = false;
    if (text.size() > kRecentTextsRoom) {
        return id;
    }
    if (recentTexts.size() + text.size() > kRecentTextsRoom) {
        for (RecentPath& slot : recentPaths) {
            slot.used = false;
        }
        recentTexts.clear();
    }
    recentTexts.append(text);
    recent.textAt = static_cast<std::uint32_t>(recentTexts.size() - text.size());
    recent.textLength = static_cast<std::uint32_t>(text.size());
    recent.knownPathId = path.knownPathId();
    recent.pathId = id;
    recent.used = true;
    return id;
}

NORVS_PBE_HOT std::uint32_t PBEStreamWriter::State::internPathEntries(
    const Path& path, std::optional<std::uint64_t> remainderHash) {
    // The first walk of a batch, before any entry.
    if (!eventLog.hasMinPathId()) {
        eventLog.setMinPathId(static_cast<std::int32_t>(nextPathId));
    }
    const std::wstring_view remainder = path.remainder();
    if (remainderHash && path.directoryPrefix().empty() && !remainder.empty() &&
        remainder.back() != L'\0') {
        // The remainder is the path's one component, whose string's hash is the slot's.
        return internPathEntry(
            path.knownPathId(),
            internHashedString(remainder, static_cast<std::uint32_t>(*remainderHash)));
    }
    std::uint32_t parent = path.knownPathId();
    for (const std::wstring_view component : path.componentRange()) {
        parent = internPathEntry(parent, internString(component));
    }
    return parent;
}

NORVS_PBE_HOT std::uint32_t PBEStreamWriter::State::internPathEntry(std::uint32_t parent,
                                                                    std::uint32_t stringId) {
    // A string's slot is made before its first entry, so a string without a slot has none; the
    // slots of strings not yet added hold none either. Grown by doubling, not for each new string,
    // whose resize call was code walked with nearly every new path.
    const std::uint32_t slot = stringId - stringIdBase;
    if (slot >= firstPathEntries.size()) {
        growFirstPathEntries(slot);
    }
    FirstPathEntry& first = firstPathEntries[slot];
    if (first.pathId == 0) {
        eventLog.addPathEntry(parent, stringId);
        first = FirstPathEntry{parent, nextPathId};
        return nextPathId++;
    }
    if (first.parent == parent) {
        return first.pathId;
    }
    // Placed once, as the strings are.
    const auto [entry, added] = pathIds.try_emplace(std::make_pair(parent, stringId), nextPathId);
    if (!added) {
        return entry->second;
    }
    try {
        eventLog.addPathEntry(parent, stringId);
    } catch (...) {
        pathIds.erase(entry);
        throw;
    }
    return nextPathId++;
}

void PBEStreamWriter::State::growFirstPathEntries(std::uint32_t slot) {
    constexpr std::size_t kFirstSlots = 64;
    firstPathEntries.resize(
        std::max({std::size_t{slot} + 1, 2 * firstPathEntries.size(), kFirstSlots}));
}

std::optional<std::uint32_t> PBEStreamWriter::State::optionalStringId(
    const std::optional<std::wstring>& text) {
    if (!text) {
        return std::nullopt;
    }
    return internString(*text);
}

void PBEStreamWriter::State::fillUserInfo(const UserInfo& user, pbEvents::UserInfoRecord* record) {
    record->set_usersidid(internString(user.sid));
    record->set_sidnameuse(user.sidNameUse);
    if (!user.userName.empty()) {
        record->set_usernameid(internString(user.userName));
        record->set_userprincipalnameid(internString(user.userPrincipalName));
    }
}

void PBEStreamWriter::State::fillModuleIdentifier(const UniqueModuleIdentifier& id,
                                                  pbEvents::UniqueModuleIdentifier* record) {
    if (id.sha1().isValid()) {
        record->set_sha1(id.sha1().buffer().data(), id.sha1().buffer().size());
    }
    if (id.sha256().isValid()) {
        record->set_sha256(id.sha256().buffer().data(), id.sha256().buffer().size());
    }
}

void PBEStreamWriter::State::fillIpAddress(const IpEndpoint& endpoint,
                                           pbEvents::IpAddress* record) {
    if (const auto* v4 = boost::get<in_addr>(&endpoint.address)) {
        record->set_addressv4(&v4->s_addr, sizeof v4->s_addr);
    } else if (const auto* v6 = boost::get<in6_addr>(&endpoint.address)) {
        record->set_addressv6(v6->s6_addr, sizeof v6->s6_addr);
    }
    record->set_port(endpoint.port);
}

void PBEStreamWriter::State::fillUserLogon(const UserLogonActivityEvent& event,
                                           pbEvents::UserLogonRecord* record) {
    fillUserInfo(event.targetUser, record->mutable_targetuser());
    if (!event.doneByUser.sid.empty() && !event.doneByUser.userName.empty()) {
        fillUserInfo(event.doneByUser, record->mutable_donebyuser());
    }
    record->set_type(event.type);
    record->set_logontype(event.logonType);
    record->set_authpackagenameid(internString(event.authPackageName));
    record->set_logonprocessnameid(internString(event.logonProcessName));
    record->set_elevatedtoken(event.elevatedToken);
}

void PBEStreamWriter::State::setRegistryBinaryValue(pbEvents::RegistryRecord* record,
                                                    const void* bytes, std::size_t length) {
    record->set_binaryvalue(bytes, length);
}

void PBEStreamWriter::State::writeAlarmUuidRecord(const AlarmEvent& event) {
    pbEvents::Event& record = newRecord();
    record.mutable_alarmuuid()->set_alarmuuid(event.alarmUuid.begin(), event.alarmUuid.size());
    appendEvent(std::move(record));
}

// ---- PBEStreamWriter --------------------------------------------------------------------

namespace {

// The header's fields that every written batch carries, a new bundle uuid among them.
void stampHeader(SizeTrackedEventLog& log, const std::string& databaseId) {
    log.setBuildNumber(build_info::versionBuild());
    log.setDatabaseId(databaseId);
    log.setUseProcessUniqueIdentifier(true);
    const boost::uuids::uuid bundle = utils::generateUuid();
    log.setBundleUuid(std::string(bundle.begin(), bundle.end()));
}

}  // namespace

PBEStreamWriter::PBEStreamWriter(IReporting* reporting, std::string databaseId,
                                 std::string base64XorKey)
    : reporting_(reporting),
      databaseId_(std::move(databaseId)),
      state_(std::make_unique<State>(std::move(base64XorKey))) {}

PBEStreamWriter::PBEStreamWriter(IReporting* reporting, OneEvent)
    : reporting_(reporting),
      state_(std::make_unique<State>(std::string(utils::kDefaultBase64XorKey), false)) {}

PBEStreamWriter::~PBEStreamWriter() = default;

NORVS_PBE_HOT bool PBEStreamWriter::consume(BaseEvent* event) {
    bool result = false;
    try {
        Writer writer(*state_);
        result = event->accept(writer);
    } catch (const std::bad_alloc& e) {
        logFormatted(reporting_, e, ReportingLevelError, "out of memory");
    }
    state_->eventLog.releaseRecords();
    return result;
}

void PBEStreamWriter::flush() {
    if (output == nullptr) {
        return;
    }
    if (streamHoldsBatch()) {
        // Writing the batch again would make a reader merge two copies and replay every
        // record twice.
        return;
    }
    writeOut(true);
}

bool PBEStreamWriter::writeOut(bool endOpen) {
    State& s = *state_;
    SizeTrackedEventLog& log = s.eventLog;
    const bool sameStream = s.flushedGeneration == outputGeneration();
    SizeTrackedEventLog::Closing closing;
    try {
        stampHeader(log, databaseId_);
        closing = log.prepareWrite(endOpen);
    } catch (const std::bad_alloc& e) {
        // Nothing written: the next flush writes the same records.
        logFormatted(reporting_, e, ReportingLevelError, "out of memory");
        return false;
    }

    // On the same stream only what it lacks: repeated fields of concatenated messages are
    // joined and later scalars win, so the stream still reads as one complete batch.
    errno = 0;
    if (!log.writeTo(*output, sameStream ? s.flushedOffsets : SizeTrackedEventLog::Offsets{},
                     closing)) {
        logFormatted(reporting_, errno != 0 ? -1 : 0, ReportingLevelError,
                     "Error while writing to output!");
        return false;
    }
    if (endOpen) {
        log.endPending(closing);
    }
    log.syncSize();
    s.flushedGeneration = outputGeneration();
    s.flushedPathEntries = log.pathEntryCount();
    s.flushedStrings = log.stringCount();
    s.flushedEvents = log.eventCount() - log.openEventCount();
    s.flushedOffsets = log.ends();
    s.evaluatedWithChanged = false;
    return true;
}

std::uint64_t PBEStreamWriter::batchSize() const {
    return state_->eventLog.estimatedSize();
}

std::uint64_t PBEStreamWriter::exactBatchSize() const {
    return state_->eventLog.exactSize();
}

std::uint64_t PBEStreamWriter::flushSizeBound() const {
    // The header's fields that flush sets, at their longest: a ten-byte build number, the
    // database id, the flag and the bundle's sixteen bytes, each with a tag and a length.
    constexpr std::uint64_t kStampedFields = (1 + 10) + (1 + 2) + (1 + 1 + 16);
    return state_->eventLog.exactSize() +
           lengthDelimitedSize(kDatabaseIdField, databaseId_.size()) + kStampedFields;
}

std::uint64_t PBEStreamWriter::skippedRecordCount() const {
    return state_->skippedRecords;
}

void PBEStreamWriter::startNewBatch() {
    auto fresh = std::make_unique<State>(state_->base64XorKey, state_->batch);
    fresh->commandLineHidden = std::move(state_->commandLineHidden);
    fresh->keepsWrittenProcesses = state_->keepsWrittenProcesses;
    state_ = std::move(fresh);
}

bool PBEStreamWriter::streamHoldsBatch() const {
    return streamHoldsAllButOpen() && state_->eventLog.openEventCount() == 0;
}

bool PBEStreamWriter::streamHoldsAllButOpen() const {
    const State& s = *state_;
    const SizeTrackedEventLog& log = s.eventLog;
    return s.flushedGeneration == outputGeneration() && !s.evaluatedWithChanged &&
           s.flushedPathEntries == log.pathEntryCount() && s.flushedStrings == log.stringCount() &&
           s.flushedEvents == log.eventCount() - log.openEventCount();
}

void PBEStreamWriter::writeInPieces() {
    state_->keepsWrittenProcesses = true;
}

bool PBEStreamWriter::writePiece() {
    if (output == nullptr) {
        return false;
    }
    writeInPieces();
    if (streamHoldsAllButOpen()) {
        // Nothing came but repeats of the open read or write.
        return true;
    }
    return writeOut(false) && releaseWritten();
}

bool PBEStreamWriter::releaseWritten() {
    if (!streamHoldsAllButOpen()) {
        return false;
    }
    State& s = *state_;
    std::unique_ptr<State> fresh;
    std::uint32_t openPathId = 0;
    try {
        fresh = std::make_unique<State>(s.base64XorKey, s.batch);
        fresh->eventLog.continueAfter(s.eventLog);
        fresh->stringCount = s.stringCount;
        fresh->stringIdBase = s.stringCount;
        fresh->nextPathId = s.nextPathId;
        // The open read or write goes on in the fresh log, under the id that its path, defined
        // again there, gets: a repeat finds the same id and merges into it.
        if (const SizeTrackedEventLog::ReadWrite* open = s.eventLog.openReadWrite()) {
            openPathId = fresh->internPathOf(s, open->pathId);
        }
    } catch (const std::bad_alloc& e) {
        // Nothing let go: the next piece tries again.
        logFormatted(reporting_, e, ReportingLevelError, "out of memory");
        return false;
    }
    // Nothing below throws. What a later event is written against goes on as the batch keeps
    // it whole: the current time and process, the processes defined (less those nothing holds
    // any longer, which no later event can name), the module records written.
    fresh->eventLog.takeOpenReadWrite(s.eventLog);
    if (SizeTrackedEventLog::ReadWrite* open = fresh->eventLog.openReadWrite()) {
        open->pathId = openPathId;
    }
    fresh->currentTimestamp = s.currentTimestamp;
    fresh->currentProcessUniqueIdentifier = s.currentProcessUniqueIdentifier;
    fresh->keepsWrittenProcesses = s.keepsWrittenProcesses;
    fresh->writtenProcesses.swap(s.writtenProcesses);
    fresh->writtenProcessRefs.swap(s.writtenProcessRefs);
    fresh->forgetWrittenProcesses();
    fresh->writtenModuleInfo.swap(s.writtenModuleInfo);
    fresh->writtenCloudData.swap(s.writtenCloudData);
    // Bounded: past the bound a module's record is written again when it is next reported,
    // which a reader takes as the same report again.
    if (fresh->writtenModuleInfo.size() > State::kModulesKeptOverPieces) {
        fresh->writtenModuleInfo.clear();
    }
    if (fresh->writtenCloudData.size() > State::kModulesKeptOverPieces) {
        fresh->writtenCloudData.clear();
    }
    fresh->skippedRecords = s.skippedRecords;
    fresh->commandLineHidden = std::move(s.commandLineHidden);
    // The stream holds everything so far but the open read or write; the fresh log's bytes
    // start where it ends.
    fresh->flushedGeneration = s.flushedGeneration;
    fresh->flushedPathEntries = s.flushedPathEntries;
    fresh->flushedStrings = s.flushedStrings;
    fresh->flushedEvents = s.flushedEvents;
    state_ = std::move(fresh);
    return true;
}

void PBEStreamWriter::setCommandLineHidden(CommandLineHidden hidden) {
    state_->commandLineHidden = std::move(hidden);
}

void PBEWriter::afterConsume() {
    using Clock = std::chrono::steady_clock;
    PBEStreamWriter& writer = inner();
    const Clock::time_point now = Clock::now();
    const bool full = pieceBytes_ != 0 && writer.batchSize() >= pieceBytes_;
    const bool due =
        pieceInterval_ != Clock::duration::zero() && now - lastPiece_ >= pieceInterval_;
    // After a write that failed, the next try waits for the interval: a stream that fails is
    // not tried with every event, each logging its failure.
    if (!(full && !lastPieceFailed_) && !due) {
        return;
    }
    lastPiece_ = now;
    if (!writesOut() || writer.outputStream() == nullptr) {
        return;
    }
    const bool written = writer.writePiece();
    // On its way to the reader, not left in the stream's buffer.
    writer.outputStream()->flush();
    lastPieceFailed_ = !written;
}

std::string serializeEventToPbe(BaseEvent* event) {
    // The batch's bytes taken whole, as a first flush writes them on a stream, and its records
    // built without a scratch block: through a string stream, with the block, each of the module
    // store's 16 records of a run cost 4,300 instructions more (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: 212 k to 143 k; the whole path 62.45 M to
    // 62.36 M).
    PBEStreamWriter writer(dummyReporting(), PBEStreamWriter::OneEvent{});
    writer.consume(event);
    try {
        SizeTrackedEventLog& log = writer.state_->eventLog;
        stampHeader(log, writer.databaseId_);
        return log.bytes();
    } catch (const std::bad_alloc& e) {
        // As a flush that cannot stamp its header: nothing written.
        logFormatted(writer.reporting_, e, ReportingLevelError, "out of memory");
        return std::string();
    }
}
