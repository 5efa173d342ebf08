#include "libwardhook/packets/NetworkMonitor.h"

#include <type_traits>

#include "libwardhook/util/Overloaded.h"

namespace macOS_hips {

bool NetworkMonitor::handle_event(EventVariant& event, HVReporter& reporter) {
    return std::visit(Overloaded{[&](AcceptEvent& e) { return handle_accept(e, reporter), true; },
                                 [&](ConnectEvent& e) { return handle_connect(e, reporter), true; },
                                 [&](CloseEvent& e) { return close_fd(e, reporter), true; },
                                 [&](auto& e) {
                                     using E = std::decay_t<decltype(e)>;
                                     if constexpr (std::is_same_v<E, ExecveEvent> ||
                                                   std::is_same_v<E, ExitEvent> ||
                                                   std::is_same_v<E, KilledEvent>) {
                                         purge(e, reporter);
                                     }
                                     return false;
                                 }},
                      event);
}

void NetworkMonitor::handle_fork_event(const EventVariant& event, HVReporter& reporter) {
    if (const auto* fork = std::get_if<ForkEvent>(&event)) {
        handle_fork(*fork, reporter);
    }
}

void NetworkMonitor::add_connection(NetworkEvent& event, Connection::type kind) {
    event.connection_id = next_id_++;
    connections_[event.pid].insert_or_assign(event.fd,
                                             Connection{event.address, event.connection_id, kind});
}

template <class Opening>
void NetworkMonitor::open(Opening& event, Connection::type kind, HVReporter& reporter) {
    add_connection(event, kind);
    reporter.report(event);
    if (event.success) {
        reporter.report(ConnEstablished(event, event.fd, event.address));
    }
}

void NetworkMonitor::handle_connect(ConnectEvent& event, HVReporter& reporter) {
    open(event, Connection::opened, reporter);
}

void NetworkMonitor::handle_accept(AcceptEvent& event, HVReporter& reporter) {
    open(event, Connection::accepted, reporter);
}

void NetworkMonitor::close_fd(CloseEvent& event, HVReporter& reporter) {
    auto& sockets = connections_[event.pid];
    const auto found = sockets.find(event.fd);
    if (found == sockets.end()) {
        return;
    }
    event.connection_id = found->second.id;
    if (found->second.reported) {
        reporter.report(event);
    }
    sockets.erase(found);
}

void NetworkMonitor::handle_fork(const ForkEvent& event, HVReporter& reporter) {
    // A copy: the child's connections are added to the same table while we walk.
    const auto parent = connections_[event.pid];
    Event childPart = event;
    childPart.pid = event.child_pid;
    std::size_t reported = 0;
    for (const auto& [fd, connection] : parent) {
        if (reported == fork_bound_) {
            // Kept with an id of its own, so that a fork of the child copies it in turn.
            connections_[event.child_pid].insert_or_assign(
                fd, Connection{connection.address, next_id_++, connection.kind, false});
            ++left_out_;
            continue;
        }
        ++reported;
        if (connection.kind == Connection::opened) {
            ConnectEvent copy(childPart, fd, connection.address);
            handle_connect(copy, reporter);
        } else {
            AcceptEvent copy(childPart, fd, connection.address);
            handle_accept(copy, reporter);
        }
    }
}

void NetworkMonitor::purge(const Event& event, HVReporter& reporter) {
    // A copy: closing removes from the map we walk.
    const auto sockets = connections_[event.pid];
    for (const auto& [fd, connection] : sockets) {
        CloseEvent close(event, fd);
        close_fd(close, reporter);
    }
    connections_.erase(event.pid);
}

}  // namespace macOS_hips
