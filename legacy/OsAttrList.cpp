#include "legacy/OsAttrList.h"

#include <cstring>

const unsigned char kEncodedContentDescriptor[16] = {2, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0};

namespace {

struct AttrRecordHead {
    std::uint32_t id;
    std::uint32_t length;
};

AttrRecordHead attrRecordAt(const unsigned char* at) {
    AttrRecordHead head{};
    std::memcpy(&head, at, sizeof(head));
    return head;
}

}  // namespace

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
    if (list == nullptr) {
        return false;
    }
    const auto* at = static_cast<const unsigned char*>(list);
    for (AttrRecordHead head = attrRecordAt(at); head.id != 0; head = attrRecordAt(at)) {
        if (head.id == id) {
            return true;
        }
        at += sizeof(AttrRecordHead) + head.length;
    }
    return false;
}
