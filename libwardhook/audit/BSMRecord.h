#pragma once
// BSM audit records as the audit pipe delivers them: AuRecord holds one record's bytes,
// TokenIterator walks its tokens, and BSMRecord keeps the few values of them that the
// translation into library events needs.
//
// A token that cannot be decoded ends the walk silently; what came before it is kept.
// Copies of an AuRecord share its bytes, which are never changed, so a record may be
// handed between threads; iterators and BSMRecords belong to the thread that made them.
// Nothing here throws except on exhausted memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libwardhook/events/Events.h"
#include "platform/bsm/libbsm.h"

namespace macOS_hips {

class TokenIterator;

struct AuRecord {
    // Takes a buffer from malloc, as au_read_rec returns it.
    AuRecord(u_char* bytes, std::uint64_t size);
    // The `size` bytes at `offset` of a block that several records share.
    AuRecord(const std::shared_ptr<u_char>& block, std::uint64_t offset, std::uint64_t size);
    AuRecord() = default;

    TokenIterator begin() const;

    std::shared_ptr<u_char> data;
    std::uint64_t length = 0;
};

class TokenIterator {
public:
    // The end of every record.
    TokenIterator() = default;
    // The first token of the record, or the end.
    explicit TokenIterator(const AuRecord& record);

    const tokenstr_t& operator*() const { return token; }
    TokenIterator& operator++();

    // Iterators at their ends are equal; others differ when their buffers, end flags or
    // offsets differ.
    friend bool operator!=(const TokenIterator& left, const TokenIterator& right);

private:
    void fetch();

    std::shared_ptr<u_char> data;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;  // just past the current token
    tokenstr_t token{};
    bool at_end = true;
};

struct BSMRecord {
    explicit BSMRecord(const AuRecord& record);

    // Every value is the one of the last token of its kind in the record.
    std::optional<int> target_pid;   // process token: the process acted upon
    std::optional<int> subject_pid;  // subject token: the process that made the call
    std::optional<std::uint32_t> event_type;
    std::optional<std::uint32_t> arg_value;
    std::optional<std::int32_t> return_value;
    std::optional<std::uint8_t> return_status;
    std::optional<PeerAddress> address;                 // port in network byte order
    std::optional<std::vector<std::string>> exec_args;  // every text of the token
    std::optional<HighResolutionTimestamp> timestamp;
    std::optional<std::uint32_t> real_uid;
    std::optional<std::uint32_t> real_gid;
    std::vector<std::string> paths;  // every path token, in record order
};

}  // namespace macOS_hips
