/*
 * Keeps two maps from pid to digest, one for each hash, up to date from process events and answers
 * kill requests out of them. Forks, execs and spawns fill the maps and exits clear them, so a
 * request can reach just the processes whose start was seen. The public methods take the mutex and
 * the private helpers rely on it being held; locking again in a helper would deadlock, as the
 * mutex is not recursive.
 */
#include "libwardhook/kill/ShaKiller.h"

#include <algorithm>
#include <utility>

#include "libwardhook/util/Overloaded.h"

namespace macOS_hips {

namespace {

template <typename Digest>
bool is_zero(const Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// The child's entry becomes a copy of the parent's, which is made all-zero when missing.
template <typename Digest>
void inherit(std::map<std::int32_t, Digest>& map, std::int32_t parent, std::int32_t child) {
    // An existing parent entry is left alone by try_emplace. For an unknown parent 100 with child
    // 101, both pids end up with zeros; whatever 101 held before is overwritten.
    const Digest digest = map.try_emplace(parent).first->second;
    map.insert_or_assign(child, digest);
}

template <typename Exec>
void learn(std::map<std::int32_t, Sha1Digest>& sha1, std::map<std::int32_t, Sha256Digest>& sha256,
           std::int32_t pid, const Exec& exec) {
    if (pid <= 0) {
        return;
    }
    // A digest the exec does not carry leaves the entry as it was, e.g. the one inherited
    // at the fork.
    if (exec.sha1) {
        // The pid outlives an exec but its image does not, so the old digest is replaced. The two
        // hashes are handled separately, and an exec with just one of them updates one map.
        sha1.insert_or_assign(pid, *exec.sha1);
    }
    if (exec.sha256) {
        sha256.insert_or_assign(pid, *exec.sha256);
    }
}

}  // namespace

ShaKiller::ShaKiller() : ShaKiller([](pid_t pid, int signal) { return ::kill(pid, signal); }) {}

ShaKiller::ShaKiller(SignalSender send_signal) : send_signal_(std::move(send_signal)) {}

void ShaKiller::check_event(const EventVariant& event) {
    std::lock_guard lock(mutex_);
    std::visit(Overloaded{
                   [&](const ForkEvent& e) {
                       // A failed fork reports its error as the child: no process.
                       if (e.pid <= 0 || e.child_pid <= 0) {
                           return;
                       }
                       inherit(sha1_, e.pid, e.child_pid);
                       inherit(sha256_, e.pid, e.child_pid);
                   },
                   [&](const ExecveEvent& e) { learn(sha1_, sha256_, e.pid, e); },
                   [&](const PosixSpawnEvent& e) { learn(sha1_, sha256_, e.child_pid, e); },
                   [&](const ExitEvent& e) {
                       // A stale entry would let a later process that is given the same pid be
                       // killed for this one's digest. Erasing an unknown pid does nothing.
                       sha1_.erase(e.pid);
                       sha256_.erase(e.pid);
                   },
                   [](const auto&) {},
               },
               event);
}

bool ShaKiller::send_kill(std::int32_t pid) {
    if (pid <= 0) {
        return false;
    }
    return send_signal_(static_cast<pid_t>(pid), SIGKILL) == 0;
}

template <typename Digest>
bool ShaKiller::kill_matching(const std::map<std::int32_t, Digest>& map, const Digest& digest) {
    if (is_zero(digest)) {
        return false;
    }
    // Starts true, so no match counts as success. If pids 10, 20 and 30 match and the signal to 20
    // fails, 30 is still signalled and the answer is false.
    bool all_delivered = true;
    for (const auto& [pid, known] : map) {
        // The comparison must stay first, since send_kill already sends the signal. Entries are
        // not removed here; that happens when the exit event arrives.
        if (known == digest && !send_kill(pid)) {
            all_delivered = false;
        }
    }
    return all_delivered;
}

template <typename Digest>
bool ShaKiller::kill_one(const std::map<std::int32_t, Digest>& map, std::int32_t pid,
                         const Digest& digest) {
    if (is_zero(digest)) {
        return false;
    }
    // Unlike kill_matching, finding no match is a failure here, because the caller named one
    // process.
    const auto found = map.find(pid);
    if (found == map.end() || found->second != digest) {
        return false;
    }
    return send_kill(pid);
}

bool ShaKiller::kill_by_hash_sha1(const Sha1Digest& digest) {
    std::lock_guard lock(mutex_);
    return kill_matching(sha1_, digest);
}

bool ShaKiller::kill_by_hash_sha256(const Sha256Digest& digest) {
    std::lock_guard lock(mutex_);
    return kill_matching(sha256_, digest);
}

bool ShaKiller::kill_by_pid_and_hash_sha1(std::int32_t pid, const Sha1Digest& digest) {
    std::lock_guard lock(mutex_);
    return kill_one(sha1_, pid, digest);
}

bool ShaKiller::kill_by_pid_and_hash_sha256(std::int32_t pid, const Sha256Digest& digest) {
    std::lock_guard lock(mutex_);
    return kill_one(sha256_, pid, digest);
}

}  // namespace macOS_hips
