#pragma once
// The SHA-1 and SHA-256 digests of what every live process runs, learned from the event
// stream, and the kills by digest that the library offers its host.
//
// A process gets entries when it is seen to start (a fork copies its parent's, an exec or
// spawn sets the digests it carries) and loses them when it exits. A fork whose parent is
// unknown gives both an all-zero entry, which stands for "never learned": a kill request
// for the all-zero digest is refused, since it would hit every process whose executable
// was never hashed. Entries are only made for positive pids, and no signal is ever sent to
// a pid of 0 or below (to the kernel that means a process group or every process).
//
// Thread safety: check_event runs on the event thread, the kills on the host's threads;
// each holds one mutex for its whole run, signals included, so a kill never sees a
// half-applied fork or exec.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "libwardhook/events/Events.h"

namespace macOS_hips {

class ShaKiller {
public:
    // How a signal is sent; kill(2) unless a test watches the calls.
    using SignalSender = std::function<int(pid_t pid, int signal)>;

    ShaKiller();
    explicit ShaKiller(SignalSender send_signal);

    // Follows forks, execs, spawns and exits; never changes the event.
    void check_event(const EventVariant& event);

    // SIGKILL to every process whose entry equals the digest, lowest pid first. True when
    // every signal was delivered, and when no process matched; false for the all-zero
    // digest, which signals nothing.
    bool kill_by_hash_sha1(const Sha1Digest& digest);
    bool kill_by_hash_sha256(const Sha256Digest& digest);

    // SIGKILL to the pid if its entry equals the digest; true when the signal was
    // delivered. False, and nothing signalled, for an unknown pid, another digest or the
    // all-zero digest.
    bool kill_by_pid_and_hash_sha1(std::int32_t pid, const Sha1Digest& digest);
    bool kill_by_pid_and_hash_sha256(std::int32_t pid, const Sha256Digest& digest);

private:
    template <typename Digest>
    bool kill_matching(const std::map<std::int32_t, Digest>& map, const Digest& digest);
    template <typename Digest>
    bool kill_one(const std::map<std::int32_t, Digest>& map, std::int32_t pid,
                  const Digest& digest);
    bool send_kill(std::int32_t pid);

    SignalSender send_signal_;
    std::mutex mutex_;
    std::map<std::int32_t, Sha1Digest> sha1_;
    std::map<std::int32_t, Sha256Digest> sha256_;
};

}  // namespace macOS_hips
