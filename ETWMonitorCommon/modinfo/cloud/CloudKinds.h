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
    // Bytes in front of the items: a 48-byte block, or three bytes in kind 31.
    std::uint8_t prefixBytes;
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
    {1, 1, ItemForm::Sha1, 0, false, 1000, 20, 1000, 68, false},
    {4, 1, ItemForm::Sha1, 0, false, 1020, 0, 1068, 0, false},
    {8, 1, ItemForm::Sha1Flag, 0, false, 1000, 21, 1000, 68, false},
    {11, 10, ItemForm::None, 0, true, 1000, 0, 1000, 0, false},
    {12, 8, ItemForm::Value8, 0, false, 1000, 8, 1044, 0, false},
    {13, 11, ItemForm::Sha1, 0, false, 1000, 20, 1064, 11, false},
    {14, 11, ItemForm::Sha1Flag, 0, false, 1000, 21, 1064, 11, false},
    {16, 13, ItemForm::Entry9, 0, false, 1000, 9, 1321004, 46, false},
    {21, 18, ItemForm::Entry9, 0, false, 1000, 9, 1351068, 0, false},
    {22, 19, ItemForm::Sha1Flag, 0, false, 1000, 21, 1064, 15, false},
    {23, 20, ItemForm::Value8, 0, false, 1000, 8, 312088, 0, false},
    {25, 22, ItemForm::Sha1Flag, 48, true, 1048, 21, 1068, 15, false},
    {26, 19, ItemForm::LengthHash, 0, false, 1000, 34, 1064, 15, true},
    {27, 22, ItemForm::LengthHash, 48, true, 1048, 34, 1068, 15, true},
    {28, 23, ItemForm::Value8, 0, false, 1000, 8, 432088, 0, true},
    {29, 24, ItemForm::Sha1Flag, 48, true, 1048, 21, 1077, 15, false},
    {30, 24, ItemForm::LengthHash, 48, true, 1048, 34, 1077, 15, true},
    {31, 25, ItemForm::Value8, 3, false, 1003, 8, 1067, 0, false},
    {32, 26, ItemForm::Sha1Flag, 48, true, 1000, 0, 1085, 46, false},
    {33, 26, ItemForm::LengthHash, 48, true, 1000, 0, 1085, 46, true},
    {34, 27, ItemForm::Sha1Flag, 0, false, 1000, 21, 1072, 46, false},
    {35, 27, ItemForm::LengthHash, 0, false, 1000, 34, 1072, 46, true},
}};

// Field sizes that are not a number of bytes: a bit the kind does not define; a length byte
// and that many bytes (the field is the bytes after it); a 4-byte little-endian length whose
// low 31 bits count the whole field, its own four bytes included.
inline constexpr std::int8_t kNoField = -1;
inline constexpr std::int8_t kLengthByte = -2;
inline constexpr std::int8_t kLengthWord = -3;

enum class RecordForm : std::uint8_t {
    None,
    // A flag byte, then the field of each set bit in bit order.
    Flags,
    // A flag byte, one main field chosen by one of bits 1-4 (field kMainField), then with
    // bit 0 a trailer of the size given for bit 0 (field kTrailerField).
    MainAndTrailer,
};
inline constexpr int kMainField = 9;
inline constexpr int kTrailerField = 10;

struct ReplyKind {
    std::int32_t kind;
    // Payload offset of the first record.
    std::uint32_t firstRecord;
    bool signedReply;
    // At least one record must be there (else the kind may have none).
    bool needsRecord;
    bool checkItems;
    bool checkClock;
    RecordForm records;
    // Only the first record is read, whatever the count says.
    bool singleRecord;
    // The field number of flag bit 0 in Flags records.
    std::int8_t firstField;
    std::array<std::int8_t, 8> fieldSizes;
};

// kNoField, short enough for the rows below.
inline constexpr std::int8_t kNo = kNoField;
inline constexpr std::array<std::int8_t, 8> kNoFields{kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo};
inline constexpr std::array<std::int8_t, 8> kReputationFields{4, 1, 3, 1, 1, 4, 0, kNo};
inline constexpr std::array<std::int8_t, 8> kWholeHashFields{kLengthByte, 1, 3, 1, 1, 4, 2, kNo};
// Replies to queries of 8-byte values: fields 11 and 12, or 11 alone.
inline constexpr std::array<std::int8_t, 8> kValueFields{2, 41, kNo, kNo, kNo, kNo, kNo, kNo};
inline constexpr std::array<std::int8_t, 8> kValueField{2, kNo, kNo, kNo, kNo, kNo, kNo, kNo};

constexpr std::array<std::int8_t, 8> mainAndTrailerFields(std::int8_t trailer) {
    return {trailer, 9, 21, kLengthWord, 33, kNo, kNo, kNo};
}

inline constexpr RecordForm kFlags = RecordForm::Flags;
inline constexpr RecordForm kMain = RecordForm::MainAndTrailer;
inline constexpr std::array<ReplyKind, 14> kReplyKinds{{
    {1, 16, false, true, false, false, kFlags, false, 0, {20, 1, 3, 1, 1, 41, kNo, kNo}},
    {8, 16, false, true, false, false, kFlags, true, 11, kValueFields},
    {10, 0, false, false, false, false, RecordForm::None, false, 0, kNoFields},
    {11, 80, true, true, true, false, kFlags, false, 0, {4, 1, 3, 1, 1, kNo, 0, kNo}},
    {13, 20, false, false, false, false, kMain, false, 0, mainAndTrailerFields(46)},
    {18, 84, true, false, false, false, kMain, false, 0, mainAndTrailerFields(5)},
    {19, 80, true, true, true, false, kFlags, false, 0, kReputationFields},
    {20, 88, true, true, false, false, kFlags, false, 0, {20, 1, 3, 1, 1, 4, kNo, kNo}},
    {22, 84, true, true, true, false, kFlags, false, 0, kReputationFields},
    {23, 88, true, true, false, false, kFlags, false, 0, {32, 1, 3, 1, 1, 4, kNo, kNo}},
    {24, 93, true, true, true, false, kFlags, false, 0, kReputationFields},
    {25, 80, true, true, false, false, kFlags, true, 11, kValueField},
    {26, 101, true, true, true, true, kFlags, false, 0, kWholeHashFields},
    {27, 88, true, true, true, true, kFlags, false, 0, kWholeHashFields},
}};

// Fields of a whole reply, at fixed payload offsets in front of its records.
struct KindField {
    std::int32_t replyKind;
    std::int8_t field;
    std::uint8_t offset;
    std::uint8_t size;
};

inline constexpr std::array<KindField, 5> kKindFields{{
    {22, 13, 80, 4},
    {24, 14, 80, 13},
    {26, 15, 80, 8},
    {26, 14, 88, 13},
    {27, 15, 80, 8},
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

constexpr const KindField* findKindField(std::int32_t replyKind, int field) {
    for (const KindField& entry : kKindFields) {
        if (entry.replyKind == replyKind && entry.field == field) {
            return &entry;
        }
    }
    return nullptr;
}

// Every kind-level field lies in front of its kind's records.
constexpr bool kindFieldsBeforeRecords() {
    for (const KindField& entry : kKindFields) {
        bool before = false;
        for (const ReplyKind& reply : kReplyKinds) {
            before = before || (reply.kind == entry.replyKind &&
                                entry.offset + entry.size <= reply.firstRecord);
        }
        if (!before) {
            return false;
        }
    }
    return true;
}
static_assert(kindFieldsBeforeRecords());

}  // namespace cloud_kinds
