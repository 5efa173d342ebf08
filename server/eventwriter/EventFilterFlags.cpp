/*
 * Validates, edits, names and serialises the mask of filtered event families. Everything works on
 * the single word mask_, in which "all families" has two spellings, 0x7fff and 0xffffffff; name
 * and serialize answer alike for both, and normalize turns the first into the second.
 */
#include "server/eventwriter/EventFilterFlags.h"

#include <array>
#include <stdexcept>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"

namespace {

struct EventFilterMember {
    const char* key;
    std::uint32_t bit;
};

// Readers of the stored settings expect this member order; the DLL-load family comes after
// the WMI one.
constexpr std::array<EventFilterMember, 15> kEventFilterMembers{{
    {"filterOutFilesystemEvents", EventFilterFlags::kFilesystem},
    {"filterOutRegistryEvents", EventFilterFlags::kRegistry},
    {"filterOutTCPEvents", EventFilterFlags::kTcp},
    {"filterOutHTTPEvents", EventFilterFlags::kHttp},
    {"filterOutDNSEvents", EventFilterFlags::kDns},
    {"filterOutCodeInjectionEvents", EventFilterFlags::kCodeInjection},
    {"filterOutOpenProcessEvents", EventFilterFlags::kOpenProcess},
    {"filterOutUserActivityEvents", EventFilterFlags::kUserActivity},
    {"filterOutAmsiEvents", EventFilterFlags::kAmsi},
    {"filterOutWmiEvents", EventFilterFlags::kWmi},
    {"filterOutDllLoadEvents", EventFilterFlags::kDllLoad},
    {"filterOutModuleDropEvents", EventFilterFlags::kModuleDrop},
    {"filterOutDriverEvents", EventFilterFlags::kDriver},
    {"filterOutSystemApiCallEvents", EventFilterFlags::kSystemApiCall},
    {"filterOutBehavioralEvents", EventFilterFlags::kBehavioral},
}};

}  // namespace

EventFilterFlags::EventFilterFlags(std::uint32_t mask) : mask_(mask) {
    if (!isValid()) {
        throw std::runtime_error("not supported value to initialize event filters!");
    }
}

bool EventFilterFlags::isValid() const {
    // The unsigned addition wraps, so one comparison covers both accepted forms: 0xffffffff
    // becomes 0 and 0x7fff becomes 0x8000, both below 0x8001, while 0x8000 becomes 0x8001 and is
    // rejected.
    return static_cast<std::uint32_t>(mask_ + 1) < 0x8001;
}

void EventFilterFlags::remove(std::uint32_t bits) {
    // Clearing only the fifteen bits would turn 0xffffffff into 0xffff8000, which is neither 0 nor
    // valid, so removing all families assigns 0 outright.
    mask_ = bits == kAllFamilies ? 0 : (mask_ & ~bits);
}

void EventFilterFlags::normalize() {
    if (mask_ == kAllFamilies) {
        mask_ = 0xffffffff;
    }
}

std::string_view EventFilterFlags::name() const {
    if ((mask_ & kAllFamilies) == kAllFamilies) {
        return "lightweight";
    }
    return mask_ == 0 ? "full" : "custom";
}

void EventFilterFlags::serialize(ISerializer& serializer) const {
    serializer.beginObject();
    for (const EventFilterMember& member : kEventFilterMembers) {
        serializer << ISerializer::key(member.key);
        // Written to the stream as bare words, so the values are JSON booleans and not strings.
        serializer.stream() << ((mask_ & member.bit) != 0 ? "true" : "false");
    }
    serializer.endObject();
}
