// IPC frames over a Unix socket pair, through the framework and beside the kernel alone.
//
// - BM_IpcFramesThroughLoops/<packet>: the benchmark thread frames `report_event` envelopes
//   with service_send (serialise, then queue under the socket's lock); one run loop sends
//   them, a second one receives them and the message socket's frame loop decodes each into a
//   Kelda::Message. An iteration is about 1 MiB of frames, done when the reader counted them.
// - BM_IpcFramesPlainRead/<packet>: the floor: the same frame bytes, written by a thread with
//   blocking write() and read by a plain blocking read() loop into a 64 KiB buffer, with no
//   decoding at all.
// - BM_IpcFrameDecode/<packet>: the frame reader alone (readIpcFrame) over the same batch in
//   memory, to tell its share from that of the loops and sockets around it.
// - BM_IpcPairedRoundTrip: one paired request (an empty member) from the benchmark thread
//   through a run loop to a second run loop that answers with the request's token, until the
//   waiting handler hears the reply. BM_IpcPlainRoundTrip is the same exchange of bytes
//   between two threads with blocking read and write.
//
// Bytes per second count whole frames (header and body) on both sides of each comparison, so
// the ratio of two throughputs is the framework's share of the floor.
//
// Measured on the shared 8-core development VM (load about 10), medians of three: 1 KiB frames
// through the loops 153 MB/s against a floor of 5.5 GB/s (0.03); 64 B 14 MB/s (0.003); 64 KiB
// 390 MB/s (0.07). The frame reader alone decodes 1 KiB frames at 9.3 GB/s, so it is not what
// holds the loops back: the sending thread spends about 3 us of CPU per frame, nearly all in
// waking the writer's run loop (every queued frame posts a change, whose wake-up check is a
// poll(2) on the loop's pipe, and contends with the loop thread for its locks: strace counts
// about one poll and two futex calls per frame), and the reading loop takes at most 4 KiB per
// readable event, each with its own wait, FIONREAD and recvmsg. A paired round trip took
// 150 us against 25 us for the same bytes between two blocking threads, with about 60 system
// calls against 4.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/Service.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "ipc/Message.pb.h"

namespace {

constexpr std::int32_t kFramesPlugin = 0x200069E;
constexpr std::size_t kFramesPerIterationBytes = 1 << 20;

// Counts until a target and wakes whoever waits for it.
class FrameCounter {
public:
    void expect(std::uint64_t target) {
        std::lock_guard lock(mutex_);
        target_ = target;
    }
    void add(std::uint64_t count) {
        const std::uint64_t now = count_.fetch_add(count) + count;
        if (now >= target_.load(std::memory_order_relaxed)) {
            std::lock_guard lock(mutex_);
            reached_.notify_all();
        }
    }
    void waitFor(std::uint64_t target) {
        std::unique_lock lock(mutex_);
        reached_.wait(lock, [&] { return count_.load() >= target; });
    }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> target_{~0ULL};
    std::mutex mutex_;
    std::condition_variable reached_;
};

// Decodes frames and counts them (the envelope is parsed by the frame loop itself).
class CountingConnection final : public Service::MainLoop::ServerConnSocket {
public:
    CountingConnection(Service::MainLoop* loop, std::int32_t plugin, int fd, FrameCounter* counter)
        : ServerConnSocket(loop, plugin, fd), counter_(counter) {}
    void handleMessage(FDMessage&) override { counter_->add(1); }

private:
    FrameCounter* counter_;
};

// Answers every request at once, with its token.
class AnsweringConnection final : public Service::MainLoop::ServerConnSocket {
public:
    using ServerConnSocket::ServerConnSocket;
    void handleMessage(FDMessage& message) override {
        Kelda::Message reply;
        reply.mutable_reset_blacklist_response();
        reply.set_token(message.message->token());
        service_send(this, reply, -1);
    }
};

// A main loop whose connections are made by `Make`.
template <class Make>
class BenchMainLoop final : public SignalingMainLoop {
public:
    explicit BenchMainLoop(Make make)
        : SignalingMainLoop(new ERunLoopKevent, nullptr,
                            std::make_shared<InternalLogs::NullLogger>(InternalLogs::kLevelOff)),
          make_(std::move(make)) {}
    Ref<ServerConnSocket> createServerConnSocket(std::int32_t plugin, int fd) override {
        return make_(this, plugin, fd);
    }

private:
    Make make_;
};

// A main loop on a thread of its own, stopped and joined when it goes.
class LoopOnThread {
public:
    explicit LoopOnThread(std::unique_ptr<SignalingMainLoop> loop) : loop_(std::move(loop)) {
        loop_->markThreadStarted();
        thread_ = std::thread([this] { loop_->run(); });
    }
    ~LoopOnThread() {
        loop_->stopAndWait();
        thread_.join();
    }
    LoopOnThread(const LoopOnThread&) = delete;
    LoopOnThread& operator=(const LoopOnThread&) = delete;
    SignalingMainLoop& operator*() { return *loop_; }
    SignalingMainLoop* operator->() { return loop_.get(); }

private:
    std::unique_ptr<SignalingMainLoop> loop_;
    std::thread thread_;
};

template <class Make>
std::unique_ptr<SignalingMainLoop> makeBenchLoop(Make make) {
    return std::make_unique<BenchMainLoop<Make>>(std::move(make));
}

std::unique_ptr<SignalingMainLoop> plainBenchLoop() {
    return makeBenchLoop([](Service::MainLoop* loop, std::int32_t plugin, int fd) {
        return Ref<Service::MainLoop::ServerConnSocket>::adopt(
            new Service::MainLoop::ServerConnSocket(loop, plugin, fd));
    });
}

void makeSocketPair(int ends[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair");
    }
}

Kelda::Message reportEvent(std::size_t packetSize) {
    Kelda::Message message;
    message.mutable_report_event()->set_packet(std::string(packetSize, '\x5a'));
    return message;
}

std::string frameOf(const Kelda::Message& message) {
    const std::string body = message.SerializeAsString();
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    return frame + body;
}

std::size_t framesPerIteration(std::size_t frameSize) {
    return std::max<std::size_t>(1, kFramesPerIterationBytes / frameSize);
}

void setFramesLabel(benchmark::State& state, std::size_t frameBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
    state.SetLabel(std::to_string(state.range(0)) + " B packets");
}

void BM_IpcFramesThroughLoops(benchmark::State& state) {
    Kelda::Message message = reportEvent(static_cast<std::size_t>(state.range(0)));
    const std::size_t count = framesPerIteration(frameOf(message).size());
    FrameCounter counter;
    int ends[2];
    makeSocketPair(ends);
    LoopOnThread reader(
        makeBenchLoop([&counter](Service::MainLoop* loop, std::int32_t plugin, int fd) {
            return Ref<Service::MainLoop::ServerConnSocket>::adopt(
                new CountingConnection(loop, plugin, fd, &counter));
        }));
    LoopOnThread writer(plainBenchLoop());
    reader->attachServerConnSocket(kFramesPlugin, ends[1]);
    const Ref<Service::MainLoop::ServerConnSocket> socket =
        writer->attachServerConnSocket(kFramesPlugin, ends[0]);

    std::uint64_t done = 0;
    for (auto _ : state) {
        done += count;
        counter.expect(done);
        for (std::size_t i = 0; i < count; ++i) {
            if (service_send(socket.get(), message, -1) != 0) {
                state.SkipWithError("service_send failed");
                return;
            }
        }
        counter.waitFor(done);
    }
    setFramesLabel(state, count * frameOf(message).size());
}

void BM_IpcFramesPlainRead(benchmark::State& state) {
    const std::string frame = frameOf(reportEvent(static_cast<std::size_t>(state.range(0))));
    std::string bytes;
    for (std::size_t i = framesPerIteration(frame.size()); i > 0; --i) {
        bytes += frame;
    }
    int ends[2];
    makeSocketPair(ends);
    std::counting_semaphore<> go(0);
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        for (;;) {
            go.acquire();
            if (finished.load()) {
                return;
            }
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t wrote = write(ends[0], bytes.data() + done, bytes.size() - done);
                if (wrote <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(wrote);
            }
        }
    });
    std::unique_ptr<char[]> buffer(new char[65536]);
    for (auto _ : state) {
        go.release();
        for (std::size_t got = 0; got < bytes.size();) {
            const ssize_t read = ::read(ends[1], buffer.get(), 65536);
            if (read <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += static_cast<std::size_t>(read);
        }
        benchmark::DoNotOptimize(buffer[0]);
    }
    finished.store(true);
    go.release();
    writer.join();
    close(ends[0]);
    close(ends[1]);
    setFramesLabel(state, bytes.size());
}

// The frame reader alone: the same batch decoded from memory, into a new envelope per frame
// as the message socket makes them, without sockets or loops.
void BM_IpcFrameDecode(benchmark::State& state) {
    const std::string frame = frameOf(reportEvent(static_cast<std::size_t>(state.range(0))));
    std::string bytes;
    for (std::size_t i = framesPerIteration(frame.size()); i > 0; --i) {
        bytes += frame;
    }
    ByteBuffer* buffer = ByteBuffer::create(bytes.size() + 1);
    for (auto _ : state) {
        state.PauseTiming();
        ByteBuffer::clear(buffer);
        ByteBuffer::append(buffer, bytes.data(), bytes.size());
        state.ResumeTiming();
        for (;;) {
            auto envelope = std::make_unique<Kelda::Message>();
            if (readIpcFrame(*buffer, *envelope) != 1) {
                break;
            }
            benchmark::DoNotOptimize(envelope.get());
        }
    }
    ByteBuffer::free(buffer);
    setFramesLabel(state, bytes.size());
}

// Hears the one reply and wakes the benchmark thread.
class RoundTripHandler final : public Service::PairedMessageHandler {
public:
    explicit RoundTripHandler(FrameCounter* counter) : counter_(counter) {}
    void onReply(FDMessage&) override { counter_->add(1); }
    void onConnectionClosed() override {}

private:
    FrameCounter* counter_;
};

void BM_IpcPairedRoundTrip(benchmark::State& state) {
    FrameCounter counter;
    int ends[2];
    makeSocketPair(ends);
    LoopOnThread server(makeBenchLoop([](Service::MainLoop* loop, std::int32_t plugin, int fd) {
        return Ref<Service::MainLoop::ServerConnSocket>::adopt(
            new AnsweringConnection(loop, plugin, fd));
    }));
    LoopOnThread client(plainBenchLoop());
    server->attachServerConnSocket(kFramesPlugin, ends[1]);
    client->attachServerConnSocket(kFramesPlugin, ends[0]);
    Kelda::Message request;
    request.mutable_reset_blacklist_request();

    std::uint64_t done = 0;
    for (auto _ : state) {
        counter.expect(++done);
        request.set_token(0);
        if (!client->sendPairedMessage(
                kFramesPlugin, request,
                Ref<Service::PairedMessageHandler>::adopt(new RoundTripHandler(&counter)))) {
            state.SkipWithError("sendPairedMessage failed");
            return;
        }
        counter.waitFor(done);
    }
}

void BM_IpcPlainRoundTrip(benchmark::State& state) {
    Kelda::Message request;
    request.mutable_reset_blacklist_request();
    request.set_token(0xC000000000000000ULL);
    const std::string frame = frameOf(request);
    int ends[2];
    makeSocketPair(ends);
    std::thread echo([&] {
        char bytes[64];
        for (;;) {
            std::size_t got = 0;
            while (got < frame.size()) {
                const ssize_t read = ::read(ends[1], bytes + got, frame.size() - got);
                if (read <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(read);
            }
            if (write(ends[1], bytes, frame.size()) != static_cast<ssize_t>(frame.size())) {
                return;
            }
        }
    });
    char reply[64];
    for (auto _ : state) {
        if (write(ends[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("write failed");
            break;
        }
        for (std::size_t got = 0; got < frame.size();) {
            const ssize_t read = ::read(ends[0], reply + got, frame.size() - got);
            if (read <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += static_cast<std::size_t>(read);
        }
    }
    shutdown(ends[0], SHUT_RDWR);
    echo.join();
    close(ends[0]);
    close(ends[1]);
}

}  // namespace

BENCHMARK(BM_IpcFramesThroughLoops)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_IpcFramesPlainRead)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_IpcFrameDecode)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_IpcPairedRoundTrip)->UseRealTime();
BENCHMARK(BM_IpcPlainRoundTrip)->UseRealTime();
