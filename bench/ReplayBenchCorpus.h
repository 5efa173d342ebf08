#pragma once
// The one packet stream of the replay benchmarks (tests/support/ReplayCorpus.h), made once per
// run so that every benchmark of the run reads the same bytes: 2,000 processes (34,000
// packets), or as many as NORVS_BENCH_REPLAY_PROCESSES asks (58,824 make a million packets).
// Beside it the walk that is the floor of the packet path: every record attached as a packet
// and its event id read, each timed on the steady clock as the parser's own timing is.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libwardhook/tutils/CRawPacket.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/ReplayCorpus.h"

inline int replayBenchProcesses() {
    const char* text = std::getenv("NORVS_BENCH_REPLAY_PROCESSES");
    const int processes = text != nullptr ? std::atoi(text) : 0;
    return processes > 0 ? processes : 2000;
}

inline const test_support::ReplayCorpus& replayBenchCorpus() {
    static const test_support::ReplayCorpus corpus(NORVS_RAWPACKET_ENCODER, replayBenchProcesses());
    return corpus;
}

// The same stream with every process a child of launchd (pid 1), as on a real machine.
inline const test_support::ReplayCorpus& replayBenchCorpusUnderLaunchd() {
    static const test_support::ReplayCorpus corpus(NORVS_RAWPACKET_ENCODER, replayBenchProcesses(),
                                                   true);
    return corpus;
}

// One pass of the walk; the time of each packet is appended to `times`, whose capacity the
// caller has made room in.
inline void walkReplayCorpus(const test_support::ReplayCorpus& corpus,
                             std::vector<std::int64_t>& times) {
    for (const test_support::ReplayRecord& record : corpus.records()) {
        const auto start = std::chrono::steady_clock::now();
        CRawPacket packet(record.data, record.length);
        benchmark::DoNotOptimize(packet.GetAttributeDword(hv::ATT_EVENT_TYPE, 0));
        times.push_back((std::chrono::steady_clock::now() - start).count());
    }
}
