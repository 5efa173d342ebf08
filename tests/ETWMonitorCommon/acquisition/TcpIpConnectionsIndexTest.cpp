// The connection table's id index against a plain model that walks every process's
// connections for each question: random runs of opens, establishes, releases, closes, pid
// reuse, process removal, expiry and memory purges must leave both with the same owner and
// details for every id and the same memory accounting.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"
#include "support/MockReporting.h"

namespace {

struct WalkedConnection {
    bool hasInfo = true;
    bool established = false;
    std::int64_t created = 0;
    std::int64_t lastSeen = 0;
    bool inbound = false;
    std::wstring hostName;
    std::uint8_t addressStart = 0;
};

// The table's rules written as plainly as they read: ordered maps, a full walk per lookup,
// a full sort per purge. Timestamps in the runs are distinct, so purges have no ties.
class WalkedConnectionTable {
public:
    WalkedConnectionTable(std::int64_t staleUs, std::uint64_t limit, std::int64_t idleUs)
        : staleNs_(staleUs * 1000), limit_(limit), idleNs_(idleUs * 1000) {}

    WalkedConnection* find(std::uint64_t id, std::uint32_t* owner = nullptr) {
        for (auto& [pid, connections] : processes_) {
            if (const auto found = connections.find(id); found != connections.end()) {
                if (owner != nullptr) {
                    *owner = pid;
                }
                return &found->second;
            }
        }
        return nullptr;
    }

    void add(std::uint32_t pid, std::uint64_t id, const ExtendedTcpIpConnectionInfo& info,
             std::int64_t now) {
        std::uint32_t owner = 0;
        if (find(id, &owner) != nullptr && owner != pid) {
            return;
        }
        expire(now);
        purge(now);
        auto& connections = processes_[pid];
        if (!connections.contains(id)) {
            connections[id] = {true,         false,         info.created,   now,
                               info.inbound, info.hostName, info.address[0]};
        }
    }

    void removeProcess(std::uint32_t pid) { processes_.erase(pid); }
    void remove(std::uint64_t id) {
        for (auto& [pid, connections] : processes_) {
            connections.erase(id);
        }
    }

    std::uint64_t count() const {
        std::uint64_t total = 0;
        for (const auto& [pid, connections] : processes_) {
            total += connections.size();
        }
        return total;
    }
    std::uint64_t usage() const {
        std::uint64_t total = 0;
        for (const auto& [pid, connections] : processes_) {
            for (const auto& [id, c] : connections) {
                total += c.hasInfo ? 88 : 24;
            }
        }
        return total;
    }
    std::uint64_t limit() const { return limit_; }

private:
    void expire(std::int64_t now) {
        if (now - lastExpiry_ <= staleNs_) {
            return;
        }
        lastExpiry_ = now;
        for (auto& [pid, connections] : processes_) {
            std::erase_if(connections, [&](const auto& item) {
                const WalkedConnection& c = item.second;
                return c.hasInfo && !c.established && c.created < now - staleNs_;
            });
        }
    }

    void purge(std::int64_t now) {
        if (usage() < limit_) {
            return;
        }
        const auto target =
            static_cast<std::uint64_t>(std::ceil(static_cast<double>(limit_) * 0.00025));
        const std::uint64_t capacity =
            std::min<std::uint64_t>(target + 23 < 24 ? 1 : (target + 23) / 24, count());
        struct Candidate {
            std::int64_t lastSeen;
            std::uint32_t pid;
            std::uint64_t id;
        };
        std::vector<Candidate> idle;
        for (const auto& [pid, connections] : processes_) {
            for (const auto& [id, c] : connections) {
                if (c.lastSeen < now - idleNs_) {
                    idle.push_back({c.lastSeen, pid, id});
                }
            }
        }
        std::sort(idle.begin(), idle.end(),
                  [](const Candidate& a, const Candidate& b) { return a.lastSeen < b.lastSeen; });
        idle.resize(std::min<std::uint64_t>(idle.size(), capacity));
        if (idle.empty()) {
            limit_ = static_cast<std::uint64_t>(static_cast<double>(limit_) * 1.1);
            return;
        }
        std::uint64_t freed = 0;
        for (const Candidate& candidate : idle) {
            if (freed >= target) {
                break;
            }
            auto& connections = processes_[candidate.pid];
            freed += connections[candidate.id].hasInfo ? 88 : 24;
            connections.erase(candidate.id);
        }
        if (freed < target) {
            limit_ += target - freed;
        }
    }

    std::map<std::uint32_t, std::map<std::uint64_t, WalkedConnection>> processes_;
    std::int64_t staleNs_;
    std::uint64_t limit_;
    std::int64_t idleNs_;
    std::int64_t lastExpiry_ = 0;
};

struct IndexRun {
    std::uint32_t seed;
    std::uint64_t memoryLimit;
};

class ConnectionIndexAgainstWalk : public ::testing::TestWithParam<IndexRun> {};

TEST_P(ConnectionIndexAgainstWalk, SameOwnersDetailsAndAccounting) {
    constexpr std::uint32_t kPids = 6;
    constexpr std::uint64_t kIds = 48;
    // Stale after 50 µs, idle after 80 µs; each step advances the clock 1 to 10 µs.
    constexpr std::int64_t kStaleUs = 50;
    constexpr std::int64_t kIdleUs = 80;
    RecordingReporting reporting;
    TcpIpConnectionsManager table(&reporting, kStaleUs, GetParam().memoryLimit, kIdleUs);
    WalkedConnectionTable walked(kStaleUs, GetParam().memoryLimit, kIdleUs);
    std::mt19937 random(GetParam().seed);
    const auto pick = [&random](std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
    };
    std::int64_t now = 1;
    std::uint64_t bulkRemovals = 0;
    for (int step = 0; step < 4000; ++step) {
        now += 1000 * static_cast<std::int64_t>(1 + pick(10));
        const auto pid = static_cast<std::uint32_t>(1 + pick(kPids));
        const std::uint64_t id = 1 + pick(kIds);
        const std::uint64_t countBefore = walked.count();
        switch (pick(8)) {
            case 0:
            case 1:
            case 2: {
                ExtendedTcpIpConnectionInfo info;
                info.created = now - static_cast<std::int64_t>(pick(3)) * 1000;
                // Details of every length and kind, so that a connection's details never
                // carry anything of an earlier one's.
                info.inbound = pick(2) == 1;
                info.hostName.assign(pick(40), static_cast<wchar_t>(L'a' + pick(26)));
                info.address[0] = static_cast<std::uint8_t>(pick(256));
                table.addConnection(pid, id, info, now);
                walked.add(pid, id, info, now);
                bulkRemovals += walked.count() + 1 < countBefore ? 1 : 0;
                break;
            }
            case 3: {
                // A later packet of the connection refreshes it and establishes it.
                const ConnectionLookup found = table.findConnection(id, now);
                table.markEstablished(found);
                if (WalkedConnection* c = walked.find(id)) {
                    c->lastSeen = now;
                    c->established = c->established || c->hasInfo;
                }
                break;
            }
            case 4: {
                table.releaseConnectionInfo(table.lookup(id, std::nullopt));
                if (WalkedConnection* c = walked.find(id)) {
                    c->hasInfo = false;
                }
                break;
            }
            case 5:
                table.removeConnection(table.lookup(id, std::nullopt));
                walked.remove(id);
                break;
            case 6:
                // The pid ends (or is reused by a new process, which starts empty).
                table.removeProcess(pid);
                walked.removeProcess(pid);
                break;
            default:
                table.findConnection(id, now);
                if (WalkedConnection* c = walked.find(id)) {
                    c->lastSeen = now;
                }
                break;
        }

        ASSERT_EQ(table.connectionCount(), walked.count()) << "step " << step;
        ASSERT_EQ(table.memoryUsage(), walked.usage()) << "step " << step;
        ASSERT_EQ(table.memoryLimit(), walked.limit()) << "step " << step;
        // Every other step the other way round, so that the id the table found last is the
        // first asked after the next step's change.
        for (std::uint64_t n = 0; n < kIds; ++n) {
            const std::uint64_t each = step % 2 == 0 ? 1 + n : kIds - n;
            std::uint32_t owner = 0;
            const WalkedConnection* expected = walked.find(each, &owner);
            const ConnectionLookup actual = table.lookup(each, std::nullopt);
            ASSERT_EQ(actual.found, expected != nullptr) << "step " << step << " id " << each;
            if (expected == nullptr) {
                continue;
            }
            ASSERT_EQ(actual.pid(), owner) << "step " << step << " id " << each;
            ASSERT_EQ(actual.info() != nullptr, expected->hasInfo) << "step " << step;
            if (actual.info() != nullptr) {
                ASSERT_EQ(actual.info()->created, expected->created);
                ASSERT_EQ(actual.info()->established, expected->established);
                ASSERT_EQ(actual.info()->inbound, expected->inbound);
                ASSERT_EQ(actual.info()->hostName, expected->hostName);
                ASSERT_EQ(actual.info()->address[0], expected->addressStart);
            }
        }
    }
    // A run is only worth something if additions expired or purged several entries at once.
    EXPECT_GT(bulkRemovals, 10u);
}

INSTANTIATE_TEST_SUITE_P(Runs, ConnectionIndexAgainstWalk,
                         ::testing::Values(IndexRun{1, 1000000}, IndexRun{2, 1000000},
                                           IndexRun{3, 1500}, IndexRun{4, 1500}, IndexRun{5, 700}));

}  // namespace
