#include "server/tools/EventLogCheck.h"

#include <cstdint>
#include <sstream>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "pbEvents/pbEvents.pb.h"

namespace server_tools {

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

constexpr std::uint32_t kEventsField = 3;
// As deep as the replay builds process ancestry.
constexpr int kCheckProcessDepth = 16;

// The reader's last error: when a load stops, the reason it stopped for.
class LastErrorReporting final : public IReporting {
public:
    LastErrorReporting() : IReporting(ReportingLevelError) {}
    void report(int level, const std::string& message) override {
        if (level >= ReportingLevelError) {
            last = message;
        }
    }
    std::string last;
};

// The log read as the replay reads it, nothing handed on: the reader also stops at what
// the walk of the wire form passes (a path table that does not decode, a time out of range),
// and the replay would stop there after the computer was registered and the events before
// it handed on.
std::optional<std::string> readerDefect(std::string_view bytes) {
    LastErrorReporting reporting;
    PBEParser parser(&reporting, nullptr, kCheckProcessDepth);
    std::istringstream stream{std::string(bytes)};
    if (parser.load(stream)) {
        return std::nullopt;
    }
    return fmt::format("the reader stops at it: {}",
                       reporting.last.empty() ? std::string("no reason given") : reporting.last);
}

// The wire type of each field of an event-log batch, by field number.
std::optional<WireType> batchFieldWireType(std::uint64_t field) {
    switch (field) {
        case 1:  // path entries
        case 2:  // strings
        case kEventsField:
        case 6:  // the versions the events were evaluated with
        case 7:  // database id
        case 9:  // bundle uuid
            return kLengthDelimited;
        case 4:  // first path id
        case 5:  // build number
        case 8:  // processes named by unique identifier
            return kVarint;
        default:
            return std::nullopt;
    }
}

bool readVarint(std::string_view bytes, std::size_t* position, std::uint64_t* value) {
    *value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*position >= bytes.size()) {
            return false;
        }
        const auto byte = static_cast<std::uint8_t>(bytes[(*position)++]);
        *value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> eventLogDefect(std::string_view bytes) {
    if (bytes.empty()) {
        return std::string("the file is empty");
    }
    std::uint64_t records = 0;
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t start = position;
        std::uint64_t tag = 0;
        if (!readVarint(bytes, &position, &tag)) {
            return fmt::format("it ends inside a field key at byte {}", start);
        }
        const std::uint64_t field = tag >> 3;
        const auto wireType = static_cast<std::uint32_t>(tag & 7u);
        const auto expected = batchFieldWireType(field);
        if (!expected || *expected != wireType) {
            return fmt::format("byte {} starts no field of an event log", start);
        }
        if (wireType == kVarint) {
            std::uint64_t ignored = 0;
            if (!readVarint(bytes, &position, &ignored)) {
                return fmt::format("it ends inside a number at byte {}", start);
            }
            continue;
        }
        std::uint64_t length = 0;
        if (!readVarint(bytes, &position, &length)) {
            return fmt::format("it ends inside a length at byte {}", start);
        }
        const std::uint64_t left = bytes.size() - position;
        if (length > left) {
            if (field == kEventsField) {
                return fmt::format("it ends inside record {}, {} of its {} bytes missing",
                                   records + 1, length - left, length);
            }
            return fmt::format("it ends inside its tables, {} of a field's {} bytes missing",
                               length - left, length);
        }
        if (field == kEventsField) {
            ++records;
            pbEvents::Event record;
            if (!record.ParseFromArray(bytes.data() + position, static_cast<int>(length))) {
                return fmt::format("record {} does not decode", records);
            }
        }
        position += static_cast<std::size_t>(length);
    }
    if (records == 0) {
        return std::string("it holds no event records");
    }
    return readerDefect(bytes);
}

}  // namespace server_tools
