#pragma once
// Hands the packets of library events to the host's packet callback.
//
// Each event gives one packet, or two for a file create or truncate (the create or
// overwrite-open packet, then a write packet) and for a posix_spawn (the fork packet, then
// the exec packet of the child). All packets of an event are built before the first is
// delivered, so an exception while building delivers nothing for that event. A packet
// whose build failed (see PacketBuilders.h) is dropped, not delivered short, and counted in
// dropped_packets(); the other packet of the same event still goes out.
//
// The packet bytes are the reporter's for the duration of the callback only. An empty
// packet is delivered as a null pointer and length 0. A null callback makes every delivery
// a no-op.
//
// Reporting runs under the engine's event lock, so the callback is never entered twice at
// once for one reporter; dropped_packets() may be read from any thread.

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "libwardhook/events/Events.h"
#include "libwardhook/packets/PacketBuilders.h"

namespace macOS_hips {

// The host's packet callback: (packet bytes or null, length, the host's context).
using PacketCallback = void (*)(const void* data, std::uint64_t length, void* context);

inline constexpr std::uint32_t kHipsUserModeVersion = 1180;
inline constexpr std::uint32_t kHipsKernelModeVersion = 0;

class HVReporter {
public:
    HVReporter(PacketCallback callback, void* context,
               const AttributeWriter& writer = default_attribute_writer());

    HVReporter(const HVReporter&) = delete;
    HVReporter& operator=(const HVReporter&) = delete;

    void report_event(const EventVariant& event);
    // As report_event, for an event held outside a variant.
    template <class E>
    void report(const E& event);
    void send_to_hv(const CRawPacket& packet);
    // The version packet: event id and the two versions, no pid and no time.
    void report_version(std::uint32_t first, std::uint32_t second);
    // The status packet that tells the host how many events were lost (dropped by the
    // source's full queue) since the last one; a count past 32 bits is told as the most.
    void report_dropped_events(std::uint64_t count);

    // Packets built short and dropped since construction.
    std::uint64_t dropped_packets() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void deliver(const PacketPtr& packet);

    PacketCallback callback_;
    void* context_;
    const AttributeWriter& writer_;
    std::atomic<std::uint64_t> dropped_{0};
};

template <class E>
void HVReporter::report(const E& event) {
    static_assert(std::is_constructible_v<EventVariant, E>, "not an event of the variant");
    if constexpr (std::is_same_v<E, FileCreateEvent> || std::is_same_v<E, FileTruncateEvent>) {
        PacketPtr first = build(event, writer_);
        PacketPtr second = build_write(event, writer_);
        deliver(first);
        deliver(second);
    } else if constexpr (std::is_same_v<E, PosixSpawnEvent>) {
        PacketPtr fork = build(ForkEvent(event, event.child_pid), writer_);
        PacketPtr exec = build(event.as_execve(), writer_);
        deliver(fork);
        deliver(exec);
    } else {
        deliver(build(event, writer_));
    }
}

}  // namespace macOS_hips
