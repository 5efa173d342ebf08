#pragma once
// The network connection table: the sockets each process connected or accepted, each with
// a connection id, and the packets that tell the host about them.
//
// A connect or accept gets the next id (0 for the first of a table) and is reported with
// it, followed by an established packet when it succeeded; a close of a stored socket is
// reported with the same id and forgets it; an exec, exit or kill first closes every
// stored socket of the process, in ascending descriptor order; a fork copies the parent's
// connections to the child as new connections with new ids. Connect, accept and close
// events are reported only here; the engine reports everything else itself, after
// handle_event and before handle_fork_event.
//
// A connection stays until its close or its process's exec, exit or kill; the table has
// no size limit. Not synchronised: it runs under the engine's event lock.
//
// What one fork reports. Any process may hold thousands of connections and fork at will, and
// each copy costs a packet or two, so a fork reports the copies of its parent's first
// `fork_bound` connections (in descriptor order) and copies the rest untold: they are in the
// child's table, which a fork of the child copies in turn, but a close, exec or exit of the
// child reports nothing of them, since the host never heard of their ids. left_out() counts
// those copies, for the engine's report of lost events.

#include <cstddef>
#include <cstdint>
#include <map>

#include "libwardhook/events/Events.h"
#include "libwardhook/packets/HVReporter.h"

namespace macOS_hips {

struct Connection {
    enum type : std::uint32_t { accepted = 1, opened = 2 };

    PeerAddress address;
    std::uint64_t id;
    type kind;
    // False for a fork's copy that was not reported.
    bool reported = true;
};

// Far above what a process that forks holds in the usual case (a shell, a server's master
// with its listening sockets), and low enough that one fork costs the host a few hundred
// packets at most.
inline constexpr std::size_t kMaxForkedConnections = 64;

class NetworkMonitor {
public:
    NetworkMonitor() = default;
    explicit NetworkMonitor(std::size_t fork_bound) : fork_bound_(fork_bound) {}

    // True when the event was a connect, accept or close and has been reported here (a
    // close of a socket without a stored connection reports nothing). An exec, exit or
    // kill closes the process's connections and gives false: the engine reports it.
    bool handle_event(EventVariant& event, HVReporter& reporter);
    // Copies the parent's connections to the child of a ForkEvent; nothing for the rest.
    void handle_fork_event(const EventVariant& event, HVReporter& reporter);

    void add_connection(NetworkEvent& event, Connection::type kind);
    void handle_connect(ConnectEvent& event, HVReporter& reporter);
    void handle_accept(AcceptEvent& event, HVReporter& reporter);
    void close_fd(CloseEvent& event, HVReporter& reporter);
    void handle_fork(const ForkEvent& event, HVReporter& reporter);
    void purge(const Event& event, HVReporter& reporter);

    // The fork copies not reported since the table was made.
    std::uint64_t left_out() const { return left_out_; }

private:
    // Reports the opening packet and, when it succeeded, the established one.
    template <class Opening>
    void open(Opening& event, Connection::type kind, HVReporter& reporter);

    std::map<int, std::map<int, Connection>> connections_;
    std::uint64_t next_id_ = 0;
    std::size_t fork_bound_ = kMaxForkedConnections;
    std::uint64_t left_out_ = 0;
};

}  // namespace macOS_hips
