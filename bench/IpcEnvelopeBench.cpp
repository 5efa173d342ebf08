// Parse, size and serialise of IPC envelopes as the framing code does them, beside memcpy of the
// same bytes: event batches (`report_event`) of 1 KiB, 64 KiB and 4 MiB, an ECS export reply of
// 1,000 records of 1 KiB, and a frame without fields (an empty `reset_blacklist_request`), whose
// whole round trip should stay well under a microsecond. Bytes per second count the frame.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/Message.pb.h"

namespace {

std::string reportEventFrame(std::size_t packetSize) {
    Kelda::Message envelope;
    envelope.set_token(0xC000000000000001ULL);
    envelope.mutable_report_event()->set_packet(std::string(packetSize, '\x5a'));
    return envelope.SerializeAsString();
}

std::string ecsLogsFrame() {
    Kelda::Message envelope;
    envelope.set_token(0x8000000000000002ULL);
    auto* reply = envelope.mutable_get_ecs_logs_response();
    for (int i = 0; i < 1000; ++i) {
        reply->add_logs(std::string(1024, static_cast<char>('a' + i % 26)));
    }
    return envelope.SerializeAsString();
}

std::string emptyMemberFrame() {
    Kelda::Message envelope;
    envelope.mutable_reset_blacklist_request();
    return envelope.SerializeAsString();  // A2 D4 0E 00
}

std::string frameFor(std::int64_t kind) {
    switch (kind) {
        case 0:
            return emptyMemberFrame();
        case 1:
            return reportEventFrame(1024);
        case 2:
            return reportEventFrame(64 * 1024);
        case 3:
            return reportEventFrame(4 * 1024 * 1024 - 64);
        default:
            return ecsLogsFrame();
    }
}

void setIpcLabel(benchmark::State& state, const std::string& frame) {
    static const char* const kNames[] = {"empty member", "report_event 1 KiB",
                                         "report_event 64 KiB", "report_event 4 MiB",
                                         "get_ecs_logs_response 1000 x 1 KiB"};
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_IpcEnvelopeParse(benchmark::State& state) {
    const std::string frame = frameFor(state.range(0));
    Kelda::Message envelope;
    for (auto _ : state) {
        const bool parsed = envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
        benchmark::DoNotOptimize(parsed);
    }
    setIpcLabel(state, frame);
}

// The size pass and the write into a buffer of exactly that size, as a frame is written.
void BM_IpcEnvelopeSizeAndSerialise(benchmark::State& state) {
    const std::string frame = frameFor(state.range(0));
    Kelda::Message envelope;
    envelope.ParseFromString(frame);
    std::vector<char> buffer(frame.size());
    for (auto _ : state) {
        const std::size_t size = envelope.ByteSizeLong();
        const bool written = envelope.SerializeToArray(buffer.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    setIpcLabel(state, frame);
}

void BM_IpcEnvelopeMemcpy(benchmark::State& state) {
    const std::string frame = frameFor(state.range(0));
    std::vector<char> buffer(frame.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    setIpcLabel(state, frame);
}

BENCHMARK(BM_IpcEnvelopeParse)->DenseRange(0, 4);
BENCHMARK(BM_IpcEnvelopeSizeAndSerialise)->DenseRange(0, 4);
BENCHMARK(BM_IpcEnvelopeMemcpy)->DenseRange(0, 4);

}  // namespace
