#include "libwardhook/packets/PacketBuilders.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "libwardhook/tutils/RawPacketFormat.h"
#include "libwardhook/util/Time.h"

namespace macOS_hips {

namespace {

// Builds one packet and remembers whether every write succeeded; after the first failure
// it writes nothing more and finish() discards the packet.
class PacketWriter {
public:
    explicit PacketWriter(const AttributeWriter& writer)
        : writer_(writer), packet_(std::make_unique<CRawPacket>()) {}

    void bytes(std::uint32_t id, const void* value, std::uint64_t length) {
        ok_ = ok_ && writer_.append(*packet_, id, value, length);
    }
    void dword(std::uint32_t id, std::uint32_t value) {
        unsigned char le[4];
        hv::storeLe32(le, value);
        bytes(id, le, sizeof le);
    }
    void qword(std::uint32_t id, std::uint64_t value) {
        unsigned char le[8];
        hv::storeLe64(le, value);
        bytes(id, le, sizeof le);
    }
    // Up to the first NUL, and one NUL: what the agent reads back as a C string.
    void text(std::uint32_t id, const std::string& value) {
        bytes(id, value.c_str(), std::strlen(value.c_str()) + 1);
    }
    void digests(const std::optional<Sha1Digest>& sha1, const std::optional<Sha256Digest>& sha256) {
        if (sha1) {
            bytes(hv::ATT_MODULE_HASH_SHA1, sha1->data(), sha1->size());
        }
        if (sha256) {
            bytes(hv::ATT_MODULE_HASH_SHA256, sha256->data(), sha256->size());
        }
    }

    PacketPtr finish() { return ok_ ? std::move(packet_) : nullptr; }

private:
    const AttributeWriter& writer_;
    PacketPtr packet_;
    bool ok_ = true;
};

void writeBasic(PacketWriter& packet, const Event& event) {
    packet.dword(hv::ATT_PROCESS_PID, static_cast<std::uint32_t>(event.pid));
    packet.qword(hv::ATT_TIMESTAMP, event.timestamp.seconds);
    packet.qword(hv::ATT_TIMESTAMP_HI_RESOLUTION, event.timestamp.ticks + hv::kFileTimeAt1970);
}

void writeNetwork(PacketWriter& packet, const NetworkEvent& event) {
    writeBasic(packet, event);
    packet.qword(hv::ATT_PROCESS_CONNECTION_ID, event.connection_id);
    const auto address = to_qzn(event.address);
    packet.bytes(hv::ATT_PROCESS_CONNECTION_IP_ADDRESS, address.data(), address.size());
}

PacketPtr networkPacket(const NetworkEvent& event, std::uint32_t eventId,
                        const AttributeWriter& writer) {
    PacketWriter packet(writer);
    writeNetwork(packet, event);
    packet.dword(hv::ATT_EVENT_TYPE, eventId);
    return packet.finish();
}

// The common part and the event id: how every packet but the network ones begins.
PacketWriter eventPacket(const Event& event, std::uint32_t eventId, const AttributeWriter& writer) {
    PacketWriter packet(writer);
    writeBasic(packet, event);
    packet.dword(hv::ATT_EVENT_TYPE, eventId);
    return packet;
}

PacketPtr filePacket(const Event& event, std::uint32_t eventId, const std::string& path,
                     const AttributeWriter& writer) {
    PacketWriter packet = eventPacket(event, eventId, writer);
    packet.text(hv::ATT_PROCESS_FILE1, path);
    return packet.finish();
}

PacketPtr emptyPacket() {
    return std::make_unique<CRawPacket>();
}

// {"cmdline":[...]}, compact, UTF-8 kept; bytes that are not UTF-8 become U+FFFD rather
// than costing the whole command line.
std::string commandLineJson(const std::vector<std::string>& argv) {
    nlohmann::json document = nlohmann::json::object();
    document["cmdline"] = argv;
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool AttributeWriter::append(CRawPacket& packet, std::uint32_t id, const void* value,
                             std::uint64_t length) const {
    return packet.AddAttribute(id, value, length);
}

const AttributeWriter& default_attribute_writer() {
    static const AttributeWriter writer;
    return writer;
}

std::array<std::uint8_t, 30> to_qzn(const PeerAddress& address) {
    std::array<std::uint8_t, hv::kAddressValueSize> value{};
    const auto header = [&value](std::uint16_t size, std::uint16_t family, std::uint16_t port) {
        value[0] = static_cast<std::uint8_t>(size);
        value[1] = static_cast<std::uint8_t>(size >> 8);
        value[2] = static_cast<std::uint8_t>(family);
        value[3] = static_cast<std::uint8_t>(family >> 8);
        // Already in network byte order: copied as it is held.
        std::memcpy(&value[4], &port, sizeof port);
    };
    std::visit(
        [&](const auto& peer) {
            using Peer = std::decay_t<decltype(peer)>;
            if constexpr (std::is_same_v<Peer, Ipv4Addr>) {
                header(14, hv::kAddressFamilyInet, peer.port);
                std::memcpy(&value[6], peer.address.data(), peer.address.size());
            } else {
                header(26, hv::kAddressFamilyInet6, peer.port);
                std::memcpy(&value[10], peer.address.data(), peer.address.size());
            }
        },
        address);
    return value;
}

PacketPtr bake_basic(const Event& event, const AttributeWriter& writer) {
    PacketWriter packet(writer);
    writeBasic(packet, event);
    return packet.finish();
}

PacketPtr bake_network(const NetworkEvent& event, const AttributeWriter& writer) {
    PacketWriter packet(writer);
    writeNetwork(packet, event);
    return packet.finish();
}

PacketPtr build(const AcceptEvent& event, const AttributeWriter& writer) {
    return networkPacket(event, hv::EVENT_PROCESS_IP_ACCEPT, writer);
}

PacketPtr build(const ConnectEvent& event, const AttributeWriter& writer) {
    return networkPacket(event, hv::EVENT_PROCESS_IP_CONNECT, writer);
}

PacketPtr build(const ConnEstablished& event, const AttributeWriter& writer) {
    return networkPacket(event, hv::EVENT_PROCESS_IP_ESTABLISHED, writer);
}

PacketPtr build(const CloseEvent& event, const AttributeWriter& writer) {
    PacketWriter packet = eventPacket(event, hv::EVENT_PROCESS_IP_CLOSE, writer);
    packet.qword(hv::ATT_PROCESS_CONNECTION_ID, event.connection_id);
    return packet.finish();
}

PacketPtr build(const InvalidEvent&, const AttributeWriter&) {
    return emptyPacket();
}

PacketPtr build(const ForkEvent& event, const AttributeWriter& writer) {
    PacketWriter packet = eventPacket(event, hv::EVENT_PROCESS_FORK, writer);
    packet.dword(hv::ATT_PROCESS_TARGET_PID, static_cast<std::uint32_t>(event.child_pid));
    return packet.finish();
}

PacketPtr build(const ExecveEvent& event, const AttributeWriter& writer) {
    PacketWriter packet = eventPacket(event, hv::EVENT_PROCESS_EXEC, writer);
    packet.text(hv::ATT_PROCESS_PATH, event.path);
    packet.text(hv::ATT_PROCESS_CMDLINE, commandLineJson(event.argv));
    if (event.ssid) {
        packet.text(hv::ATT_PROCESS_SID, *event.ssid);
    }
    if (event.suspected_pid) {
        packet.dword(hv::ATT_MACOS_SUSPECTED_PID, static_cast<std::uint32_t>(*event.suspected_pid));
    }
    packet.digests(event.sha1, event.sha256);
    if (event.cwd) {
        packet.text(hv::ATT_PROCESS_CURRENTDIR, *event.cwd);
    }
    // The agent's numbering of the types is one above the library's.
    if (event.program_type == program_type::script) {
        packet.dword(hv::ATT_MACOS_PROGRAM_TYPE, 1);
    } else if (event.program_type == program_type::several_paths) {
        packet.dword(hv::ATT_MACOS_PROGRAM_TYPE, 2);
    }
    return packet.finish();
}

PacketPtr build(const ExitEvent& event, const AttributeWriter& writer) {
    return eventPacket(event, hv::EVENT_PROCESS_EXIT_PROCESS, writer).finish();
}

PacketPtr build(const RenameEvent& event, const AttributeWriter& writer) {
    PacketWriter packet = eventPacket(event, hv::EVENT_PROCESS_RENAME_FILE, writer);
    packet.text(hv::ATT_PROCESS_FILE1, event.source);
    packet.text(hv::ATT_PROCESS_FILE2, event.destination);
    packet.digests(event.sha1, event.sha256);
    return packet.finish();
}

PacketPtr build(const UnlinkEvent& event, const AttributeWriter& writer) {
    return filePacket(event, hv::EVENT_PROCESS_DELETE_FILE, event.path, writer);
}

PacketPtr build(const LoadLibraryEvent& event, const AttributeWriter& writer) {
    PacketWriter packet = eventPacket(event, hv::EVENT_PROCESS_LOAD_MODULE, writer);
    packet.text(hv::ATT_PROCESS_FILE1, event.path);
    packet.digests(event.sha1, event.sha256);
    return packet.finish();
}

PacketPtr build(const KilledEvent& event, const AttributeWriter& writer) {
    return eventPacket(event, hv::EVENT_PROCESS_TERMINATE_PROCESS, writer).finish();
}

PacketPtr build(const FileModifyEvent& event, const AttributeWriter& writer) {
    return build_write(event, writer);
}

PacketPtr build(const FileCreateEvent& event, const AttributeWriter& writer) {
    return filePacket(event, hv::EVENT_PROCESS_CREATE_NEW_FILE, event.path, writer);
}

PacketPtr build(const FileTamperEvent&, const AttributeWriter&) {
    return emptyPacket();
}

PacketPtr build(const FileTruncateEvent& event, const AttributeWriter& writer) {
    return filePacket(event, hv::EVENT_PROCESS_OPEN_FILE_OVERWRITE, event.path, writer);
}

PacketPtr build(const PosixSpawnEvent&, const AttributeWriter&) {
    return emptyPacket();
}

PacketPtr build(const StoppedEvent&, const AttributeWriter&) {
    return emptyPacket();
}

PacketPtr build(const ErrorEvent&, const AttributeWriter&) {
    return emptyPacket();
}

PacketPtr build(const FileReadEvent& event, const AttributeWriter& writer) {
    return filePacket(event, hv::EVENT_PROCESS_OPEN_FILE, event.path, writer);
}

PacketPtr build_version(std::uint32_t first, std::uint32_t second, const AttributeWriter& writer) {
    PacketWriter packet(writer);
    packet.dword(hv::ATT_EVENT_TYPE, hv::EVENT_MISC_HIPS_VERSIONS);
    packet.dword(hv::ATT_MISC_HIPS_UM_VERSION, first);
    packet.dword(hv::ATT_MISC_HIPS_KM_VERSION, second);
    return packet.finish();
}

PacketPtr build_dropped_events(std::uint32_t count, const AttributeWriter& writer) {
    PacketWriter packet(writer);
    packet.dword(hv::ATT_EVENT_TYPE, hv::EVENT_MISC_HV);
    const HighResolutionTimestamp now = get_current_time_hires();
    packet.qword(hv::ATT_TIMESTAMP, now.seconds);
    packet.qword(hv::ATT_TIMESTAMP_HI_RESOLUTION, now.ticks + hv::kFileTimeAt1970);
    packet.dword(hv::ATT_MISC_DROPPED_EVENTS, count);
    return packet.finish();
}

PacketPtr build_write(const OpenEvent& event, const AttributeWriter& writer) {
    return filePacket(event, hv::EVENT_PROCESS_WRITE_FILE, event.path, writer);
}

}  // namespace macOS_hips
