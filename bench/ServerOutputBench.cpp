// The server output's two stages: events per second from consumeBatch to serialised batches
// handed to the uploader, with the built-in local event filter beside the keep-all one, and
// upload throughput (bytes per second) of the batch uploader over loopback TLS beside
// curl --upload-file of the same bytes to the same server.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/transport/BatchUploader.h"
#include "ETWMonitorCommon/transport/IBatchUploader.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "ETWMonitorCommon/transport/output/BatchSerializer.h"
#include "ETWMonitorCommon/transport/output/LocalFilterRules.h"
#include "endpoint/IMachineStateManager.h"
#include "support/ProcessTestSupport.h"

namespace {

// Stands in for the real uploader so that the serializer benchmark pays nothing for transport: a
// batch is measured by its length and neither copied nor kept.
class CountingUploader final : public IBatchUploader {
public:
    void start(bool) override {}
    void stop() override {}
    void addBatch(std::string_view batch) override { bytes += batch.size(); }
    bool requestUpload() override { return true; }
    // Atomic because batches arrive on the serializer's thread while the benchmark's own thread
    // reads the sum at the end.
    std::atomic<std::uint64_t> bytes{0};
};

// Gives the components under test a fixed machine identity and ignores status changes and
// listeners, so no policy change can reach them during a run.
class QuietMachineState final : public IMachineStateManager {
public:
    void setComponentStatus(std::uint16_t, bool) override {}
    void updateComponentStatus(std::uint16_t, std::uint16_t) override {}
    void addListener(IPolicyChangeListener*) override {}
    void removeListener(IPolicyChangeListener*) override {}
    boost::uuids::uuid getMachineUuid() override { return {}; }
    MachineInfo getMachineInfo() override {
        return MachineInfo::fromText(L"bench:00112233-4455-6677-8899-aabbccddeeff", ':');
    }
};

// Forty '7' digits make an identifier of 20 bytes of 0x77. The module cache and the events both
// take it from here, and that shared value is what lets a lookup for the server process find its
// record.
UniqueModuleIdentifier outputBenchServerModule() {
    const std::string hex(40, '7');
    return UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size());
}

// Knows one module: the server executable, signed trusted by the maker.
class OutputBenchModuleCache final : public DummyIModuleInfoCache {
public:
    OutputBenchModuleCache() {
        auto record = std::make_shared<ModuleMetadata>(outputBenchServerModule());
        // The double quotes are characters of the stored name, not just of the literal. The record
        // is filled while still mutable, then moved into a pointer to const, so it cannot change
        // once the cache hands it out.
        record->processSignerName = L"\"Norv Ltd.\"";
        record->processSignType = ModuleSignType::Trusted;
        serverRecord_ = std::move(record);
    }
    // An identifier other than the server's gets null, so events of the ordinary tool have no
    // signer data behind them.
    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) override {
        return id.matches(serverRecord_->identifier) ? serverRecord_ : nullptr;
    }

private:
    std::shared_ptr<const ModuleMetadata> serverRecord_;
};

// File creations with a rule alarm every hundredth event; with `serverEvery`, every such
// event comes from the signed server executable, which the built-in filter drops, and the
// rest from one other program.
std::vector<std::unique_ptr<BaseEvent>> outputBenchEvents(std::size_t count,
                                                          std::size_t serverEvery = 0) {
    const auto process = test_support::makeProcess(812, L"/usr/bin/tool");
    const auto server = test_support::makeProcess(813, L"/applications/hv/hvserver.exe",
                                                  1700000000000000, outputBenchServerModule());
    std::vector<std::unique_ptr<BaseEvent>> events;
    // Each file event is followed by nothing or by one hit: i = 99, 199 and so on add a
    // RuleHitCount with the same timestamp. A count of 10,000 therefore returns 10,100 events, and
    // callers must use the vector's size for their totals, not the count they passed.
    for (std::size_t i = 0; i < count; ++i) {
        const BaseEvent::Timestamp time{std::chrono::microseconds(1'700'000'000'000'000 + i)};
        // The zero test must come first, since it guards the modulo against division by zero. With
        // serverEvery 10, i = 0, 10, 20 and so on come from the server, 1,000 of 10,000.
        const bool fromServer = serverEvery != 0 && i % serverEvery == 0;
        auto event = std::make_unique<FileIoCreateEvent>(fromServer ? server : process, time, 64u);
        event->path = Path(64, L"users/bob/documents/file" + std::to_wstring(i % 50) + L".txt");
        events.push_back(std::move(event));
        if (i % 100 == 99) {
            events.push_back(
                std::make_unique<RuleHitCount>(time, RuleHitCountKey(7, false, true), 1));
        }
    }
    return events;
}

// Arguments: the rotation threshold, and the filter (0 keep-all, the anchor; 1 the built-in
// rule, which drops the tenth of the events that the signed server executable made).
void BM_SerializerEventsToBatches(benchmark::State& state) {
    upload_test::UploadSettings settings;
    auto configuration = settings.make();
    OfflineConfig config;
    config.uploadThreshold = 60000;
    config.batchRotationThreshold = static_cast<std::uint64_t>(state.range(0));
    // The uploader, machine state and module cache are handed on as plain pointers, so they are
    // declared before the serializer and outlive it on the way out.
    CountingUploader uploader;
    QuietMachineState machineState;
    OutputBenchModuleCache cache;
    std::unique_ptr<filters::ILocalFilterRules> filter;
    if (state.range(1) == 0) {
        filter = std::make_unique<filters::KeepAllFilterRules>();
    } else {
        filter = std::make_unique<filters::LocalFilterRules>(dummyReporting(), configuration.get(),
                                                             &cache);
    }
    BatchSerializer serializer(dummyReporting(), &config, &uploader, configuration.get(),
                               &machineState, std::move(filter), nullptr);
    // Both filter settings get the same 10,100 events, so the difference between their rows comes
    // from the filter and from the output it saves.
    const auto events = outputBenchEvents(10000, 10);
    for (auto _ : state) {
        // Cloning is kept off the clock. Each iteration needs new clones because the batch owns
        // its events and is passed on as a mutable reference, while the pool must stay intact for
        // the next round.
        state.PauseTiming();
        IOwnedBatchEventsConsumer::Batch batch;
        for (const auto& event : events) {
            batch.push_back(event->clone());
        }
        state.ResumeTiming();
        serializer.consumeBatch(batch);
        // Inside the timed part, because the work happens on another thread and the call to
        // consumeBatch alone would not cover it. The same serializer then takes the next
        // iteration's batch, so it has to stay usable after finish().
        serializer.finish();
    }
    // Counts the events going in, including those the filter drops, which keeps the rates of the
    // two filters comparable.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    // Averaged over iterations: the bytes of all batches one iteration produced together, not the
    // size of a single batch.
    state.counters["batch_bytes"] = benchmark::Counter(static_cast<double>(uploader.bytes.load()),
                                                       benchmark::Counter::kAvgIterations);
}
// The work runs on the serializer's thread: wall time, not the caller's processor time.
BENCHMARK(BM_SerializerEventsToBatches)
    ->ArgsProduct({{0, 65536}, {0, 1}})
    ->ArgNames({"rotation", "filter"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One server for both upload benchmarks, so that they meet the same peer.
transport_test::LoopbackHttpsServer& outputBenchServer() {
    static transport_test::LoopbackHttpsServer server;
    return server;
}

// 4,194,304 bytes; four such batches make an iteration move a little over 16 MiB.
constexpr std::size_t kUploadBenchBatchBytes = 4 << 20;
constexpr int kUploadBenchBatches = 4;

// A valid event log of about kUploadBenchBatchBytes.
const std::string& uploadBenchBatch() {
    // Built on the first call and then shared, so both upload benchmarks send identical bytes.
    // They call this before their loops, which keeps the building out of the timings.
    static const std::string bytes = [] {
        std::ostringstream out;
        PBEStreamWriter writer(dummyReporting());
        writer.setOutputStream(&out);
        // The size is tested only between blocks of 1,010 events (1,000 file events and 10 hits),
        // so the log can pass the target by up to one block.
        while (writer.batchSize() < kUploadBenchBatchBytes) {
            for (auto& event : outputBenchEvents(1000)) {
                writer.consume(event.get());
            }
        }
        // Must come before the stream is read, so that nothing the writer still holds is left out
        // of the log.
        writer.flush();
        return out.str();
    }();
    return bytes;
}

void BM_UploadOverLoopbackTls(benchmark::State& state) {
    auto& server = outputBenchServer();
    upload_test::UploadSettings settings;
    settings.set("Agent.OfflineFilesPath", (settings.folder() / "offline").string());
    settings.set("Agent.CaStorePath", test_support::tlsFixturesDir() + "/ca");
    settings.set("Agent.ServerAddress", "localhost");
    settings.set("Agent.ServerDataPort", std::to_string(server.port()));
    // The settings are all in place before make() builds the configuration, from which both the
    // offline config and the uploader are then fed.
    settings.set("Offline.uploadTimeout", "1ms");
    auto configuration = settings.make();
    const OfflineConfig config = readOfflineConfig(*configuration, false);
    QuietMachineState machineState;
    const std::string& batch = uploadBenchBatch();
    for (auto _ : state) {
        // In the raw literal the \r\n stay as backslash escapes for the JSON reader to decode. The
        // reply is planned before the uploader exists, so it is ready for the first request.
        server.plan(R"({"raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})");
        // A new uploader per iteration, so its construction and destruction are part of the
        // measured time.
        BatchUploader uploader(dummyReporting(), configuration.get(), &config, &machineState, true);
        for (int i = 0; i < kUploadBenchBatches; ++i) {
            uploader.addBatch(batch);
        }
        uploader.requestUpload();
        // The end of an iteration is judged at the server, when it lists exactly 4 requests. The
        // server outlives the iterations, so this relies on its list starting empty in each one.
        if (!upload_test::waitUntil([&] { return server.requests().size() == kUploadBenchBatches; },
                                    std::chrono::seconds(120))) {
            state.SkipWithError("the batches did not arrive");
            break;
        }
    }
    // Payload only: request headers and TLS overhead are not counted.
    state.SetBytesProcessed(state.iterations() * kUploadBenchBatches *
                            static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_UploadOverLoopbackTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes, as many requests, sent by curl: the floor a client of the same server meets.
void BM_CurlUploadFileOverLoopbackTls(benchmark::State& state) {
    auto& server = outputBenchServer();
    test_support::TempDir dir;
    const auto file = dir.path() / "batch.pbd";
    test_support::writeFile(file, uploadBenchBatch());
    const std::string command = "curl -s -o /dev/null --cacert " + test_support::tlsFixturesDir() +
                                "/ca.pem --upload-file " + file.string() +
                                " https://localhost:" + std::to_string(server.port()) +
                                "/EVENTS/V2/bench";
    // The curl processes run one after another, and each pays for its own start, TLS handshake and
    // reading of the file; only writing the file is outside the loop.
    for (auto _ : state) {
        server.plan(R"({"raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})");
        for (int i = 0; i < kUploadBenchBatches; ++i) {
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("curl failed");
                // Returns rather than breaks, since a break here would leave only the inner loop
                // and the benchmark would go on after the error.
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kUploadBenchBatches *
                            static_cast<std::int64_t>(uploadBenchBatch().size()));
}
// Wall time, because the transfer runs in child processes while the caller merely waits in
// system().
BENCHMARK(BM_CurlUploadFileOverLoopbackTls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
