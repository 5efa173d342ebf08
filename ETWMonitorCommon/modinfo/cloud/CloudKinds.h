#pragma once
// The request and reply kinds of the cloud query protocol in one table each, so that kind
// numbers keep their meaning even where the agent sends only a few of them. Used by the
// query library's own sources only.

#include <array>
#include <cstdint>

namespace cloud_kinds {

// What one item of a request carries.
enum class ItemForm : std::uint8_t {
    None,
    Sha1,        // the 20 digest bytes
    Sha1Flag,    // 20 digest bytes, one flag byte
    LengthHash,  // length byte (20 or 32), flag byte, the hash
    Value8,      // an 8-byte value
    Entry9,      // a 9-byte entry
};

struct RequestKind {
    std::int32_t kind;
    std::int32_t replyKind;
    ItemForm items;
    bool mayBeEmpty;
    // Buffer sizes beyond the header space: base + per item (capacity for the request,
    // items sent for the reply).
    std::uint32_t requestBase;
    std::uint32_t requestPerItem;
    std::uint32_t replyBase;
    std::uint32_t replyPerItem;
    // Sent to the alternate server when the default name is in use.
    bool toAlternateServer;
};

inline constexpr std::array<RequestKind, 22> kRequestKinds{{
    {1, 1, ItemForm::Sha1, false, 1000, 20, 1000, 68, false},
    {4, 1, ItemForm::Sha1, false, 1020, 0, 1068, 0, false},
    {8, 1, ItemForm::Sha1Flag, false, 1000, 21, 1000, 68, false},
    {11, 10, ItemForm::None, true, 1000, 0, 1000, 0, false},
    {12, 8, ItemForm::Value8, false, 1000, 8, 1044, 0, false},
    {13, 11, ItemForm::Sha1, false, 1000, 20, 1064, 11, false},
    {14, 11, ItemForm::Sha1Flag, false, 1000, 21, 1064, 11, false},
    {16, 13, ItemForm::Entry9, false, 1000, 9, 1321004, 46, false},
    {21, 18, ItemForm::Entry9, false, 1000, 9, 1351068, 0, false},
    {22, 19, ItemForm::Sha1Flag, false, 1000, 21, 1064, 15, false},
    {23, 20, ItemForm::Value8, false, 1000, 8, 312088, 0, false},
    {25, 22, ItemForm::Sha1Flag, true, 1048, 21, 1068, 15, false},
    {26, 19, ItemForm::LengthHash, false, 1000, 34, 1064, 15, true},
    {27, 22, ItemForm::LengthHash, true, 1048, 34, 1068, 15, true},
    {28, 23, ItemForm::Value8, false, 1000, 8, 432088, 0, true},
    {29, 24, ItemForm::Sha1Flag, true, 1048, 21, 1077, 15, false},
    {30, 24, ItemForm::LengthHash, true, 1048, 34, 1077, 15, true},
    {31, 25, ItemForm::Value8, false, 1003, 8, 1067, 0, false},
    {32, 26, ItemForm::Sha1Flag, true, 1000, 0, 1085, 46, false},
    {33, 26, ItemForm::LengthHash, true, 1000, 0, 1085, 46, true},
    {34, 27, ItemForm::Sha1Flag, false, 1000, 21, 1072, 46, false},
    {35, 27, ItemForm::LengthHash, false, 1000, 34, 1072, 46, true},
}};

// A field bit the kind does not define.
inline constexpr std::int8_t kNoField = -1;

struct ReplyKind {
    std::int32_t kind;
    // Payload offset of the first record.
    std::uint32_t firstRecord;
    bool signedReply;
    // At least one record must be there (else the kind may have none).
    bool needsRecord;
    bool checkItems;
    bool checkClock;
    // Records made of a flag byte and the fields of its set bits, each of the size here;
    // false for kinds whose records this client does not read.
    bool flagRecords;
    std::array<std::int8_t, 8> fieldSizes;
};

inline constexpr std::array<std::int8_t, 8> kNoFields{kNoField, kNoField, kNoField, kNoField,
                                                      kNoField, kNoField, kNoField, kNoField};
inline constexpr std::array<std::int8_t, 8> kReputationFields{4, 1, 3, 1, 1, 4, 0, kNoField};

inline constexpr std::array<ReplyKind, 14> kReplyKinds{{
    {1, 16, false, true, false, false, true, {20, 1, 3, 1, 1, 41, kNoField, kNoField}},
    {8, 16, false, true, false, false, false, kNoFields},
    {10, 0, false, false, false, false, false, kNoFields},
    {11, 80, true, true, true, false, true, {4, 1, 3, 1, 1, kNoField, 0, kNoField}},
    {13, 20, false, false, false, false, false, kNoFields},
    {18, 84, true, false, false, false, false, kNoFields},
    {19, 80, true, true, true, false, true, kReputationFields},
    {20, 88, true, true, false, false, true, {20, 1, 3, 1, 1, 4, kNoField, kNoField}},
    {22, 84, true, true, true, false, true, kReputationFields},
    {23, 88, true, true, false, false, true, {32, 1, 3, 1, 1, 4, kNoField, kNoField}},
    {24, 93, true, true, true, false, true, kReputationFields},
    {25, 80, true, true, false, false, false, kNoFields},
    {26, 101, true, true, true, true, false, kNoFields},
    {27, 88, true, true, true, true, false, kNoFields},
}};

constexpr const RequestKind* findRequestKind(std::int32_t kind) {
    for (const RequestKind& entry : kRequestKinds) {
        if (entry.kind == kind) {
            return &entry;
        }
    }
    return nullptr;
}

constexpr const ReplyKind* findReplyKind(std::int32_t kind) {
    for (const ReplyKind& entry : kReplyKinds) {
        if (entry.kind == kind) {
            return &entry;
        }
    }
    return nullptr;
}

// Every request expects a reply kind of the table.
constexpr bool everyReplyKindKnown() {
    for (const RequestKind& request : kRequestKinds) {
        bool known = false;
        for (const ReplyKind& reply : kReplyKinds) {
            known = known || reply.kind == request.replyKind;
        }
        if (!known) {
            return false;
        }
    }
    return true;
}
static_assert(everyReplyKindKnown());

}  // namespace cloud_kinds
