#include "legacy/OsAttrList.h"

#include <cstring>

const unsigned char kEncodedContentDescriptor[16] = {2, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr std::uint32_t kAttrBufferTooSmall = 7009;
constexpr std::uint32_t kAttrBadArgument = 7010;
constexpr std::uint32_t kAttrNotFound = 7016;

struct AttrRecordHead {
    std::uint32_t id;
    std::uint32_t length;
};

AttrRecordHead attrRecordAt(const unsigned char* at) {
    AttrRecordHead head{};
    std::memcpy(&head, at, sizeof(head));
    return head;
}

// The offset of the first record with the id, or null when the list has none.
const unsigned char* attrRecordWithId(const unsigned char* at, std::uint32_t id) {
    for (AttrRecordHead head = attrRecordAt(at); head.id != 0; head = attrRecordAt(at)) {
        if (head.id == id) {
            return at;
        }
        at += sizeof(AttrRecordHead) + head.length;
    }
    return nullptr;
}

}  // namespace

std::uint32_t OsAttrListInit(void* buffer, std::size_t size) {
    if (buffer == nullptr) {
        return kAttrBadArgument;
    }
    if (size < sizeof(AttrRecordHead)) {
        return kAttrBufferTooSmall;
    }
    std::memset(buffer, 0, sizeof(AttrRecordHead));
    return 0;
}

std::size_t OsAttrListSize(const void* list) {
    if (list == nullptr) {
        return 0;
    }
    const auto* at = static_cast<const unsigned char*>(list);
    std::size_t size = 0;
    for (AttrRecordHead head = attrRecordAt(at); head.id != 0; head = attrRecordAt(at + size)) {
        size += sizeof(AttrRecordHead) + head.length;
    }
    return size + sizeof(AttrRecordHead);
}

bool OsAttrListContains(const void* list, std::uint32_t id) {
    return list != nullptr &&
           attrRecordWithId(static_cast<const unsigned char*>(list), id) != nullptr;
}

std::uint32_t OsAttrListFind(const void* list, std::uint32_t id, const void** value,
                             std::uint32_t* length) {
    if (list == nullptr || value == nullptr || length == nullptr) {
        return kAttrBadArgument;
    }
    const unsigned char* record = attrRecordWithId(static_cast<const unsigned char*>(list), id);
    if (record == nullptr) {
        return kAttrNotFound;
    }
    *length = attrRecordAt(record).length;
    *value = record + sizeof(AttrRecordHead);
    return 0;
}

std::uint32_t OsAttrListInsert(void* list, std::size_t size, std::uint32_t id, const void* value,
                               std::uint32_t length) {
    if (list == nullptr || id == 0 || (value == nullptr && length != 0)) {
        return kAttrBadArgument;
    }
    const std::size_t used = OsAttrListSize(list);
    const std::size_t record = sizeof(AttrRecordHead) + std::size_t{length};
    if (size < used || size - used < record) {
        return kAttrBufferTooSmall;
    }
    auto* at = static_cast<unsigned char*>(list);
    std::memmove(at + record, at, used);
    const AttrRecordHead head{id, length};
    std::memcpy(at, &head, sizeof head);
    if (length != 0) {
        std::memcpy(at + sizeof head, value, length);
    }
    return 0;
}

std::uint32_t OsAttrListRemove(void* list, std::uint32_t id) {
    if (list == nullptr) {
        return kAttrBadArgument;
    }
    auto* start = static_cast<unsigned char*>(list);
    const unsigned char* found = attrRecordWithId(start, id);
    if (found == nullptr) {
        return kAttrNotFound;
    }
    unsigned char* record = start + (found - start);
    const std::size_t recordSize = sizeof(AttrRecordHead) + attrRecordAt(record).length;
    // What follows the record, the end record included.
    const std::size_t rest = OsAttrListSize(record + recordSize);
    std::memmove(record, record + recordSize, rest);
    return 0;
}
