#pragma once
// The library's events: one class per kind of observed operation, all derived from Event,
// carried through queues, buffers and trackers as one EventVariant.
//
// Events are plain values: copying copies every field, moving moves them. Addresses and
// ports are held in network byte order, as the sources deliver them. A variant without a
// value (only possible after an exception during assignment) makes every function here
// throw std::bad_variant_access; producers never hand one on.
//
// Nothing here is synchronised; an event belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "libwardhook/files/FileIdentity.h"
#include "libwardhook/util/Time.h"

namespace macOS_hips {

struct Ipv4Addr {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;  // network byte order

    friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct Ipv6Addr {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;  // network byte order

    friend bool operator==(const Ipv6Addr&, const Ipv6Addr&) = default;
};

// The peer of a connection.
using PeerAddress = std::variant<Ipv4Addr, Ipv6Addr>;

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// What an exec runs, as far as the library can tell.
enum class program_type : std::uint32_t {
    script = 0,         // the file begins with "#!"
    several_paths = 1,  // the audit record of the exec carries three or more paths
    undetermined = 2,
};

class Event {
public:
    Event(std::int32_t pid, HighResolutionTimestamp timestamp, std::optional<std::string> ssid);
    virtual ~Event() = default;
    Event(const Event&) = default;
    Event(Event&&) = default;
    Event& operator=(const Event&) = default;
    Event& operator=(Event&&) = default;

    virtual std::string to_string() const;

    // Set by the network connection table on network events; 0 otherwise.
    std::uint64_t connection_id = 0;
    // The process that acted: the parent of a fork, the victim of a kill.
    std::int32_t pid;
    HighResolutionTimestamp timestamp;
    // "user:group" of the acting process, where the source knows it.
    std::optional<std::string> ssid;
    // False only on connects and accepts that did not establish a connection.
    bool success = true;
    // On execs: the process that asked launchd to start this one.
    std::optional<std::int32_t> suspected_pid;
};

class NetworkEvent : public Event {
public:
    // `success` is false only for a connect or accept that established no connection.
    NetworkEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                 std::optional<std::string> ssid, std::int32_t fd, PeerAddress address,
                 bool success = true);
    // With another event's common part.
    NetworkEvent(const Event& base, std::int32_t fd, PeerAddress address);

    std::string to_string() const override;

    std::int32_t fd;
    PeerAddress address;
};

class AcceptEvent : public NetworkEvent {
public:
    using NetworkEvent::NetworkEvent;
    std::string to_string() const override;
};

class ConnectEvent : public NetworkEvent {
public:
    using NetworkEvent::NetworkEvent;
    std::string to_string() const override;
};

class ConnEstablished : public NetworkEvent {
public:
    using NetworkEvent::NetworkEvent;
    std::string to_string() const override;
};

class CloseEvent : public Event {
public:
    CloseEvent(std::int32_t pid, HighResolutionTimestamp timestamp, std::optional<std::string> ssid,
               std::int32_t fd);
    CloseEvent(const Event& base, std::int32_t fd);
    std::string to_string() const override;

    std::int32_t fd;
};

class ForkEvent : public Event {
public:
    ForkEvent(std::int32_t pid, HighResolutionTimestamp timestamp, std::optional<std::string> ssid,
              std::int32_t child_pid);
    ForkEvent(const Event& base, std::int32_t child_pid);
    std::string to_string() const override;

    std::int32_t child_pid;
};

class ExecveEvent : public Event {
public:
    ExecveEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                std::optional<std::string> ssid, std::string path, std::vector<std::string> argv,
                std::optional<std::string> cwd);
    // Another event's common part with this path, arguments and working directory; no
    // digests, type undetermined, no second path.
    ExecveEvent(const Event& base, std::string path, std::vector<std::string> argv,
                std::optional<std::string> cwd);
    std::string to_string() const override;

    std::string path;
    std::vector<std::string> argv;
    std::optional<Sha1Digest> sha1;
    std::optional<Sha256Digest> sha256;
    std::optional<std::string> cwd;
    ::macOS_hips::program_type program_type = ::macOS_hips::program_type::undetermined;
    // A further path of the exec that only the audit record names.
    std::optional<std::string> second_path;
    // The executed file as the source saw it at the exec, where the source tells
    // (EndpointSecurity does; the audit pipe and the process table name the path alone).
    std::optional<FileIdentity> file_identity;
};

class ExitEvent : public Event {
public:
    using Event::Event;
    std::string to_string() const override;
};

class KilledEvent : public Event {
public:
    // `pid` is the process killed.
    KilledEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                std::optional<std::string> ssid, std::int32_t sender_pid);
    std::string to_string() const override;

    std::int32_t sender_pid;
};

// Only these signals end a process in a way worth a kill event: SIGTERM, SIGKILL, SIGSEGV.
// Both event sources ask the same question.
constexpr bool is_kill_signal(int signal) {
    return signal == 15 || signal == 9 || signal == 11;
}

class RenameEvent : public Event {
public:
    RenameEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                std::optional<std::string> ssid, std::string destination, std::string source);
    std::string to_string() const override;

    std::string destination;
    std::string source;
    // Of the moved file, when it is an executable.
    std::optional<Sha1Digest> sha1;
    std::optional<Sha256Digest> sha256;
};

class UnlinkEvent : public Event {
public:
    UnlinkEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                std::optional<std::string> ssid, std::string path);
    std::string to_string() const override;

    std::string path;
};

class LoadLibraryEvent : public Event {
public:
    LoadLibraryEvent(const Event& base, std::string path, std::optional<Sha1Digest> sha1,
                     std::optional<Sha256Digest> sha256);
    std::string to_string() const override;

    std::string path;
    std::optional<Sha1Digest> sha1;
    std::optional<Sha256Digest> sha256;
};

class OpenEvent : public Event {
public:
    OpenEvent(std::int32_t pid, HighResolutionTimestamp timestamp, std::optional<std::string> ssid,
              std::string path);
    std::string to_string() const override;

    std::string path;
};

class FileTamperEvent : public OpenEvent {
public:
    using OpenEvent::OpenEvent;
    std::string to_string() const override;
};

// A file opened for writing.
class FileModifyEvent : public FileTamperEvent {
public:
    using FileTamperEvent::FileTamperEvent;
    std::string to_string() const override;
};

class FileCreateEvent : public FileTamperEvent {
public:
    using FileTamperEvent::FileTamperEvent;
    std::string to_string() const override;
};

class FileTruncateEvent : public FileTamperEvent {
public:
    using FileTamperEvent::FileTamperEvent;
    std::string to_string() const override;
};

// A file opened for reading.
class FileReadEvent : public OpenEvent {
public:
    using OpenEvent::OpenEvent;
    std::string to_string() const override;
};

class PosixSpawnEvent : public Event {
public:
    // `pid` is the spawning process, `child_pid` the new one.
    PosixSpawnEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                    std::optional<std::string> ssid, std::int32_t child_pid, std::string path,
                    std::vector<std::string> argv, std::optional<std::string> cwd);
    std::string to_string() const override;

    // The exec of the child: this event's common part with `pid` set to `child_pid`, and
    // its path, arguments, working directory, digests, type and second path.
    ExecveEvent as_execve() const;

    std::int32_t child_pid;
    std::string path;
    std::vector<std::string> argv;
    std::optional<Sha1Digest> sha1;
    std::optional<Sha256Digest> sha256;
    std::optional<std::string> cwd;
    ::macOS_hips::program_type program_type = ::macOS_hips::program_type::undetermined;
    std::optional<std::string> second_path;
};

// Markers without data: the source has stopped (StoppedEvent), or delivered something
// that is no event.
struct InvalidEvent {};
struct StoppedEvent {};
struct ErrorEvent {};

// The order is part of the contract: builders and the event buffer switch on the index.
using EventVariant =
    std::variant<AcceptEvent, ConnectEvent, ConnEstablished, CloseEvent, InvalidEvent, ForkEvent,
                 ExecveEvent, ExitEvent, RenameEvent, UnlinkEvent, LoadLibraryEvent, KilledEvent,
                 FileModifyEvent, FileCreateEvent, FileTamperEvent, FileTruncateEvent,
                 PosixSpawnEvent, StoppedEvent, ErrorEvent, FileReadEvent>;

static_assert(std::variant_size_v<EventVariant> == 20);
static_assert(std::is_same_v<std::variant_alternative_t<4, EventVariant>, InvalidEvent>);
static_assert(std::is_same_v<std::variant_alternative_t<6, EventVariant>, ExecveEvent>);
static_assert(std::is_same_v<std::variant_alternative_t<16, EventVariant>, PosixSpawnEvent>);
static_assert(std::is_same_v<std::variant_alternative_t<19, EventVariant>, FileReadEvent>);

// Seconds of the event's time; 0 for the markers.
std::uint64_t get_timestamp(const EventVariant& event);
// The process the event belongs to: the new process of a fork or spawn, `pid` otherwise;
// 0 for the markers.
std::int32_t get_pid(const EventVariant& event);
// The class name; "InvalidEvent", "StoppedEvent" and "ErrorEvent" for the markers.
std::string event2string(const EventVariant& event);

}  // namespace macOS_hips
