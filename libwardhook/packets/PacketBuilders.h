#pragma once
// The raw packet of each library event (wire format in RawPacketFormat.h).
//
// Every packet opens with the common part (pid, time in seconds, time in 100-ns ticks since
// 1601); network packets add the connection id and the peer address and carry their event
// id last, every other packet carries it right after the common part. Texts are written as
// their bytes up to the first NUL and one NUL.
//
// A packet is complete or not at all: when one of its writes fails (memory), the builder
// discards what it wrote and returns null, because a short packet would read as a
// different, smaller event. The markers, PosixSpawnEvent and FileTamperEvent build an empty
// packet, which is not a failure.
//
// Writes go through an AttributeWriter; the default one appends to the packet, tests put
// one in its place to make a chosen write fail. Stateless; any thread may build.

#include <array>
#include <cstdint>
#include <memory>

#include "libwardhook/events/Events.h"
#include "libwardhook/tutils/CRawPacket.h"

namespace macOS_hips {

using PacketPtr = std::unique_ptr<CRawPacket>;

class AttributeWriter {
public:
    virtual ~AttributeWriter() = default;
    // Appends one attribute; false when it could not.
    virtual bool append(CRawPacket& packet, std::uint32_t id, const void* value,
                        std::uint64_t length) const;
};

const AttributeWriter& default_attribute_writer();

// The 30-byte address value of a peer (RawPacketFormat.h).
std::array<std::uint8_t, 30> to_qzn(const PeerAddress& address);

PacketPtr bake_basic(const Event& event,
                     const AttributeWriter& writer = default_attribute_writer());
PacketPtr bake_network(const NetworkEvent& event,
                       const AttributeWriter& writer = default_attribute_writer());

PacketPtr build(const AcceptEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const ConnectEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const ConnEstablished& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const CloseEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const InvalidEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const ForkEvent& event, const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const ExecveEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const ExitEvent& event, const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const RenameEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const UnlinkEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const LoadLibraryEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const KilledEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const FileModifyEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
// The create packet only; the reporter follows it with a write packet.
PacketPtr build(const FileCreateEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const FileTamperEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
// The overwrite-open packet only; the reporter follows it with a write packet.
PacketPtr build(const FileTruncateEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const PosixSpawnEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const StoppedEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const ErrorEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
PacketPtr build(const FileReadEvent& event,
                const AttributeWriter& writer = default_attribute_writer());
// The version packet: event id and the two versions, no pid and no time.
PacketPtr build_version(std::uint32_t first, std::uint32_t second,
                        const AttributeWriter& writer = default_attribute_writer());
// The status packet of lost events: event id, the wall-clock time and the count of events
// the library dropped since its last such packet.
PacketPtr build_dropped_events(std::uint32_t count,
                               const AttributeWriter& writer = default_attribute_writer());
// The write packet of any open event.
PacketPtr build_write(const OpenEvent& event,
                      const AttributeWriter& writer = default_attribute_writer());

}  // namespace macOS_hips
