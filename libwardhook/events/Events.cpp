#include "libwardhook/events/Events.h"

#include <utility>

#include "libwardhook/util/Overloaded.h"

namespace macOS_hips {

Event::Event(std::int32_t pid, HighResolutionTimestamp timestamp, std::optional<std::string> ssid)
    : pid(pid), timestamp(timestamp), ssid(std::move(ssid)) {}

std::string Event::to_string() const {
    return "internal_event";
}

NetworkEvent::NetworkEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                           std::optional<std::string> ssid, std::int32_t fd, PeerAddress address,
                           bool success)
    : Event(pid, timestamp, std::move(ssid)), fd(fd), address(address) {
    this->success = success;
}

NetworkEvent::NetworkEvent(const Event& base, std::int32_t fd, PeerAddress address)
    : Event(base), fd(fd), address(address) {}

std::string NetworkEvent::to_string() const {
    return "internal_event";
}

std::string AcceptEvent::to_string() const {
    return "AcceptEvent";
}

std::string ConnectEvent::to_string() const {
    return "ConnectEvent";
}

std::string ConnEstablished::to_string() const {
    return "ConnEstablishedEvent";
}

CloseEvent::CloseEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                       std::optional<std::string> ssid, std::int32_t fd)
    : Event(pid, timestamp, std::move(ssid)), fd(fd) {}

CloseEvent::CloseEvent(const Event& base, std::int32_t fd) : Event(base), fd(fd) {}

std::string CloseEvent::to_string() const {
    return "CloseEvent";
}

ForkEvent::ForkEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                     std::optional<std::string> ssid, std::int32_t child_pid)
    : Event(pid, timestamp, std::move(ssid)), child_pid(child_pid) {}

ForkEvent::ForkEvent(const Event& base, std::int32_t child_pid)
    : Event(base), child_pid(child_pid) {}

std::string ForkEvent::to_string() const {
    return "ForkEvent";
}

ExecveEvent::ExecveEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                         std::optional<std::string> ssid, std::string path,
                         std::vector<std::string> argv, std::optional<std::string> cwd)
    : Event(pid, timestamp, std::move(ssid)),
      path(std::move(path)),
      argv(std::move(argv)),
      cwd(std::move(cwd)) {}

ExecveEvent::ExecveEvent(const Event& base, std::string path, std::vector<std::string> argv,
                         std::optional<std::string> cwd)
    : Event(base), path(std::move(path)), argv(std::move(argv)), cwd(std::move(cwd)) {}

std::string ExecveEvent::to_string() const {
    return "ExecveEvent";
}

std::string ExitEvent::to_string() const {
    return "ExitEvent";
}

KilledEvent::KilledEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                         std::optional<std::string> ssid, std::int32_t sender_pid)
    : Event(pid, timestamp, std::move(ssid)), sender_pid(sender_pid) {}

std::string KilledEvent::to_string() const {
    return "KilledEvent";
}

RenameEvent::RenameEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                         std::optional<std::string> ssid, std::string destination,
                         std::string source)
    : Event(pid, timestamp, std::move(ssid)),
      destination(std::move(destination)),
      source(std::move(source)) {}

std::string RenameEvent::to_string() const {
    return "RenameEvent";
}

UnlinkEvent::UnlinkEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                         std::optional<std::string> ssid, std::string path)
    : Event(pid, timestamp, std::move(ssid)), path(std::move(path)) {}

std::string UnlinkEvent::to_string() const {
    return "UnlinkEvent";
}

LoadLibraryEvent::LoadLibraryEvent(const Event& base, std::string path,
                                   std::optional<Sha1Digest> sha1,
                                   std::optional<Sha256Digest> sha256)
    : Event(base), path(std::move(path)), sha1(sha1), sha256(sha256) {}

std::string LoadLibraryEvent::to_string() const {
    return "LoadLibraryEvent";
}

OpenEvent::OpenEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                     std::optional<std::string> ssid, std::string path)
    : Event(pid, timestamp, std::move(ssid)), path(std::move(path)) {}

std::string OpenEvent::to_string() const {
    return "OpenEvent";
}

std::string FileTamperEvent::to_string() const {
    return "FileTamperEvent";
}

std::string FileModifyEvent::to_string() const {
    return "FileModifyEvent";
}

std::string FileCreateEvent::to_string() const {
    return "FileCreateEvent";
}

std::string FileTruncateEvent::to_string() const {
    return "FileTruncateEvent";
}

std::string FileReadEvent::to_string() const {
    return "FileReadEvent";
}

PosixSpawnEvent::PosixSpawnEvent(std::int32_t pid, HighResolutionTimestamp timestamp,
                                 std::optional<std::string> ssid, std::int32_t child_pid,
                                 std::string path, std::vector<std::string> argv,
                                 std::optional<std::string> cwd)
    : Event(pid, timestamp, std::move(ssid)),
      child_pid(child_pid),
      path(std::move(path)),
      argv(std::move(argv)),
      cwd(std::move(cwd)) {}

std::string PosixSpawnEvent::to_string() const {
    return "PosixSpawnEvent";
}

ExecveEvent PosixSpawnEvent::as_execve() const {
    ExecveEvent exec(*this, path, argv, cwd);
    exec.pid = child_pid;
    exec.sha1 = sha1;
    exec.sha256 = sha256;
    exec.program_type = program_type;
    exec.second_path = second_path;
    return exec;
}

std::uint64_t get_timestamp(const EventVariant& event) {
    return std::visit(Overloaded{[](const Event& e) { return e.timestamp.seconds; },
                                 [](const InvalidEvent&) { return std::uint64_t{0}; },
                                 [](const StoppedEvent&) { return std::uint64_t{0}; },
                                 [](const ErrorEvent&) { return std::uint64_t{0}; }},
                      event);
}

std::int32_t get_pid(const EventVariant& event) {
    return std::visit(Overloaded{[](const Event& e) { return e.pid; },
                                 [](const ForkEvent& e) { return e.child_pid; },
                                 [](const PosixSpawnEvent& e) { return e.child_pid; },
                                 [](const InvalidEvent&) { return std::int32_t{0}; },
                                 [](const StoppedEvent&) { return std::int32_t{0}; },
                                 [](const ErrorEvent&) { return std::int32_t{0}; }},
                      event);
}

std::string event2string(const EventVariant& event) {
    return std::visit(Overloaded{[](const Event& e) { return e.to_string(); },
                                 [](const InvalidEvent&) { return std::string("InvalidEvent"); },
                                 [](const StoppedEvent&) { return std::string("StoppedEvent"); },
                                 [](const ErrorEvent&) { return std::string("ErrorEvent"); }},
                      event);
}

}  // namespace macOS_hips
