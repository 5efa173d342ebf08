#pragma once
// The agent's event path as the daemon assembles it: the daemon's own three pipeline steps
// with the real creation functions build the library binding, the parser, the forwarder and
// behind it the asynchronous queue, the rules host, the offline server writer with its batch
// serializer and the ECS converters after it, and the event-log (PBE) writer. Stand-ins only
// at the edges, where the agent would meet the machine, the endpoint product or the server:
//
// - the event-collection library is the tests' fake (tests/data/hips/FakeHips.h), loaded by
//   the real binding; `deliver` hands it a packet, which it passes to the agent's callback; or,
//   with the option `auditPipe`, the build's own library, started as the daemon starts it and
//   reading its audit pipe, a FIFO at /dev/auditpipe under the root that a writer of
//   auditPipePath() fills with BSM records;
// - the machine's identity and network interfaces are fixed; the OS version lists are absent;
// - the endpoint product answers every request with nothing, and its IPC server serves nothing;
// - no metadata collector: module metadata and reputations are not asked for;
// - the uploader and the three ECS stores count what they are given (and keep it on request);
//   the PBE writer writes into memory;
// - the settings, the module store and the rules store live under a scratch root (below
//   TMPDIR): the rules are stored there before the rules host loads them.
//
// The ECS converters are on when the options say so: indicators, telemetry and rule actions,
// as they are once the endpoint product reads telemetry. Output kinds "server;pbd".
//
// One path at a time in a process (the fake library and the root are process-wide). Not
// thread-safe: one thread delivers, drains and reads the counts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct AgentEventPathOptions {
    // The indicators, telemetry and rule-action converters on.
    bool ecs = true;
    // Keep every batch, record and the PBE bytes (outputs()), not only count them.
    bool keepOutputs = false;
    // Rule bodies (XML), stored as one download before the rules host loads them.
    std::vector<std::string> rules;
    // Measure the processor time of the stages (stageTimes of the counts): two reads of the
    // thread's clock around each event at the PBE writer, the queue's hand-off and the ECS
    // converters, and around each batch at the rules host. A system call each, so that the
    // timers cost the path itself about a microsecond an event: off for timed runs.
    bool stageTimes = false;
    // The build's event-collection library (libwardhook) reads audit records from its pipe,
    // on a Darwin release (13) where it chooses that source, in place of the fake library.
    bool auditPipe = false;
    // The event-log writer writes its batch as it grows, as the agent's does (PBEWriter's
    // pieces); off, it writes it once at the end, the same bytes whatever the run's pace.
    bool eventLogPieces = true;
};

// Thread processor time in nanoseconds.
struct AgentEventPathStageTimes {
    // On the delivering thread, besides the library callback and the parser.
    std::uint64_t pbeWriter = 0;
    std::uint64_t queueHandOff = 0;
    // The queue's thread: the rules host and the serializer's intake.
    std::uint64_t rulesHost = 0;
    // The serializer's thread in all, and the converters behind it on that thread.
    std::uint64_t serializerThread = 0;
    std::uint64_t afterWriteConverters = 0;
    // The timed calls behind each figure, and the reads of the serializer thread's clock
    // besides them.
    std::uint64_t pbeWriterCalls = 0;
    std::uint64_t queueHandOffCalls = 0;
    std::uint64_t rulesHostCalls = 0;
    std::uint64_t afterWriteConverterCalls = 0;
    std::uint64_t serializerThreadReads = 0;
    // The clock's own cost, measured on the calling thread as the path is built and again at
    // each call of counts() (a few milliseconds), averaged: what a timed call that does
    // nothing reads, and what one read costs the thread in all. The thread clock is a system
    // call, whose cost is most of what a short call reads.
    double emptyCallNs = 0;
    double clockReadNs = 0;
};

struct AgentEventPathCounts {
    std::uint64_t packets = 0;
    // Events the parser handed to the forwarder.
    std::uint64_t events = 0;
    std::uint64_t batches = 0;
    std::uint64_t batchBytes = 0;
    std::uint64_t indicatorRecords = 0;
    std::uint64_t telemetryRecords = 0;
    std::uint64_t ruleActionRecords = 0;
    std::uint64_t recordBytes = 0;
    std::uint64_t pbeBytes = 0;
    AgentEventPathStageTimes stageTimes;
};

struct AgentEventPathOutputs {
    std::vector<std::string> batches;
    std::vector<std::string> indicatorRecords;
    std::vector<std::string> telemetryRecords;
    std::vector<std::string> ruleActionRecords;
    std::string pbe;
};

// The rules of the end-to-end runs: the thousand generated rules (GeneratedRules.h), which the
// replay stream does not meet, then one rule alarm and one block action on the writes of its
// second and third process.
std::vector<std::string> agentEventPathRules();

class AgentEventPath {
public:
    // Assembles the path; throws what an assembly step throws.
    explicit AgentEventPath(const AgentEventPathOptions& options);
    // Stops the parser and drains the path (finish) unless `finish` did, then releases it.
    ~AgentEventPath();
    AgentEventPath(const AgentEventPath&) = delete;
    AgentEventPath& operator=(const AgentEventPath&) = delete;

    // One packet, through the library's callback; the bytes are borrowed for the call. Only
    // with the fake library.
    void deliver(const std::uint8_t* data, std::size_t length);
    // With `auditPipe`: the FIFO the library reads, for a writer of another process.
    std::string auditPipePath() const;
    // Whether, within `timeout`, a process of `pid` or a higher one ended (its exit event passed
    // the parser).
    bool awaitProcessEnd(std::uint32_t pid, std::chrono::milliseconds timeout);
    // Returns once everything delivered so far has passed every stage: the queue, the rules
    // host, the serializer (batches handed over) and the converters behind it.
    void drain();
    // The end of the run: the parser's shutdown (the processes still running end), a drain,
    // and the PBE writer's output written.
    void finish();

    AgentEventPathCounts counts() const;
    // Empty unless the options keep outputs; complete after `finish`.
    const AgentEventPathOutputs& outputs() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace test_support
