#pragma once
// Loop descriptors: the units a run loop watches. One file descriptor with its read and
// write interest, its buffers and the handlers the loop calls on its thread.
//
// - LoopDescriptor: the abstract base. The loop keeps its interest flags; requestClose()
//   (any thread) removes read interest and closes the file descriptor once no interest is
//   left, so queued output still drains first; onClosed() follows the close.
// - AcceptLoopDescriptor: a listening socket; one connection accepted per readable event.
// - IOLoopDescriptor: received bytes go to an input buffer whose `ended` flag marks end of
//   input or a receive failure; output waits in a write queue under the descriptor's mutex.
//   RecvSendLoopDescriptor (sockets, descriptors passed alongside the bytes) and
//   ReadWriteLoopDescriptor (plain read/write) are its two flavours.
//
// Senders, on any thread, queue output with queueOutput(), which holds the mutex while it
// appends at most one attachment and the bytes and posts write interest. Only the loop
// thread removes output. Each passed descriptor leaves on a sendmsg of its own, in queue
// order: while further attachments wait behind it, a descriptor goes with one byte; the
// last goes with everything left.
//
// A file descriptor handed over as an int with bit 30 set is owned by the framework and
// closed after use (attachmentFromTaggedFd); without it it stays the caller's.
//
// Out of memory in a buffer ends the process (FrameworkEventLog.h); a failing mutex aborts.
// Receive and send failures are not errors here: they mark the input or output buffer ended
// and the derived class decides (typically requestClose).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "endpoint/framework/RefObj.h"

struct ByteBuffer;
class ERunLoop;

class LoopDescriptor : public RefObj {
public:
    // Registers nothing.
    LoopDescriptor(int fd, ERunLoop* loop);

    // Tells the peer that the connection closes; nothing here.
    virtual void sendClose(int reason);
    // After the loop closed the file descriptor; nothing here.
    virtual void onClosed();
    // The peer announced its close; nothing here.
    virtual void OnCloseNotification(int reason);
    virtual void onReadable() = 0;
    virtual void onWritable() = 0;

    // Any thread; only the first call acts.
    void requestClose();
    // Loop thread: closes a descriptor that is closing and still open, then onClosed().
    void closeNow();

    // -1 once closed.
    int fd() const { return static_cast<int>(fd_.load()); }
    ERunLoop* loop() const { return loop_; }
    bool isClosing() const { return closing_.load() != 0; }
    // kInterestRead | kInterestWrite as registered in the kernel queue; loop thread only.
    std::uint32_t interestFlags() const { return interest_.load(); }
    std::uint32_t exchangeInterestFlags(std::uint32_t flags) { return interest_.exchange(flags); }

protected:
    ~LoopDescriptor() override;

private:
    std::atomic<std::int64_t> fd_;
    ERunLoop* loop_;  // not counted: the loop outlives what it watches
    std::atomic<std::uint32_t> interest_{0};
    std::atomic<std::uint8_t> closing_{0};
};

class AcceptLoopDescriptor : public LoopDescriptor {
public:
    // Registers read interest at once; the listening socket is already non-blocking.
    AcceptLoopDescriptor(int listeningFd, ERunLoop* loop);

    // A new connection, close-on-exec; the handler owns it.
    virtual void onAccepted(int fd) = 0;
    void onReadable() override;
    void onWritable() override;  // never asked for: ends the process
};

// A shared file descriptor: copies share one count, and the last holder closes it. Copies
// may be made and dropped on different threads (a reply's descriptor goes from the loop thread
// to the thread that waited for it); one RefFD object itself is used by one thread at a time.
class RefFD {
public:
    RefFD() = default;
    explicit RefFD(int fd);
    RefFD(const RefFD& other);
    RefFD(RefFD&& other) noexcept;
    RefFD& operator=(RefFD other) noexcept;
    ~RefFD() { reset(); }

    void reset();
    int get() const { return block_ != nullptr ? block_->fd : -1; }
    std::int64_t useCount() const { return block_ != nullptr ? block_->count.load() : 0; }

private:
    struct Block {
        std::atomic<std::int64_t> count;
        int fd;
    };
    Block* block_ = nullptr;
};

// An owned file descriptor, closed on destruction; moving leaves -1 behind.
class UniqueFD {
public:
    UniqueFD() = default;
    explicit UniqueFD(int fd) : fd_(fd) {}
    UniqueFD(UniqueFD&& other) noexcept : fd_(other.release()) {}
    UniqueFD& operator=(UniqueFD&& other) noexcept;
    ~UniqueFD() { reset(); }

    void reset(int fd = -1);
    int release() { return std::exchange(fd_, -1); }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The file descriptor sent with one outgoing chunk: borrowed (a plain int, never closed
// here), shared (RefFD) or owned (UniqueFD).
using DescriptorAttachment = std::variant<int, RefFD, UniqueFD>;

// The attachment's descriptor; std::bad_variant_access for a valueless one.
int descriptorOf(const DescriptorAttachment& attachment);

// Bit 30 set: an owned descriptor of the value without that bit; otherwise the value
// borrowed. (-1 gives a borrowed -1; callers queue no attachment for it.)
DescriptorAttachment attachmentFromTaggedFd(int value);

namespace LoopDataProviders {

class WriteQueue;

// A producer of outgoing bytes, asked for more while the output buffer runs low.
class DataProvider {
public:
    virtual ~DataProvider() = default;
    // 0 nothing to give now, 1 finished (remove me), 2 failed, anything else: gave something,
    // ask again.
    virtual int provide(WriteQueue& queue) = 0;
};

// The output of an IO descriptor: an output buffer sent from its front, and providers that
// refill it. Bytes appended while providers are pending queue behind them, so that output
// leaves in the order it was queued. The caller holds the descriptor's mutex.
class WriteQueue {
public:
    WriteQueue();
    ~WriteQueue();
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    void append(const void* bytes, std::size_t length);
    // Queues an owned provider behind everything queued so far.
    void addProvider(std::unique_ptr<DataProvider> provider);
    // Tops the output buffer up from the providers (only while it holds 1,024 bytes or
    // fewer, and up to 4,096).
    void refill();

    ByteBuffer* output() const { return output_; }
    bool failed() const { return failed_ != 0; }
    bool hasPendingProviders() const { return !pending_.empty(); }

    // Chunks appended while providers were pending, handed to the output in turn.
    class RawDataQueueProvider final : public DataProvider {
    public:
        RawDataQueueProvider();
        ~RawDataQueueProvider() override;
        RawDataQueueProvider(const RawDataQueueProvider&) = delete;
        RawDataQueueProvider& operator=(const RawDataQueueProvider&) = delete;
        int provide(WriteQueue& queue) override;
        void push(const void* bytes, std::size_t length);

    private:
        std::deque<std::uint64_t> lengths_;
        ByteBuffer* chunks_;
    };

private:
    ByteBuffer* output_;
    RawDataQueueProvider raw_;
    std::deque<DataProvider*> pending_;  // owned, except entries pointing to raw_
    std::uint8_t failed_ = 0;
};

}  // namespace LoopDataProviders

class IOLoopDescriptor : public LoopDescriptor {
public:
    // Makes the file descriptor non-blocking; registers read interest when asked.
    IOLoopDescriptor(int fd, ERunLoop* loop, bool registerRead);

    virtual void enableRead();
    virtual void disableRead();
    // The write queue reported a failed provider; nothing here.
    virtual void OnProviderError();

    // Queues bytes (any thread) and asks for write interest.
    void queueOutput(const void* bytes, std::size_t length);

    // Loop thread only.
    ByteBuffer* input() const { return input_; }
    // Under mutex() only.
    LoopDataProviders::WriteQueue& writeQueue() { return writeQueue_; }
    std::mutex& mutex() { return mutex_; }

protected:
    ~IOLoopDescriptor() override;

    // The start of a writable event: locks the (deferred) lock and refills the write queue.
    // The output buffer when it holds something to send, with the lock held; null when it is
    // empty, or when the queue failed, which OnProviderError has then heard (lock released).
    ByteBuffer* beginWrite(std::unique_lock<std::mutex>& lock);

private:
    ByteBuffer* input_;
    LoopDataProviders::WriteQueue writeQueue_;
    std::mutex mutex_;
};

class RecvSendLoopDescriptor : public IOLoopDescriptor {
public:
    RecvSendLoopDescriptor(int fd, ERunLoop* loop, bool registerRead);

    // Receives once (up to 4,096 bytes and one passed descriptor), then onData.
    void onReadable() override;
    // Sends from the front of the output, with the next attachment when there is one.
    void onWritable() override;
    // Here: an ended input closes the descriptor; otherwise bytes and received descriptors
    // are discarded.
    virtual void onData(ByteBuffer& input);
    virtual void onWriteDone();
    virtual bool reservedQuery();

    // Queues bytes (at least one) with a descriptor to pass alongside them (any thread).
    void queueOutput(const void* bytes, std::size_t length, DescriptorAttachment attachment);
    using IOLoopDescriptor::queueOutput;

    // Loop thread: the oldest received descriptor, now the caller's, or -1.
    int takeReceivedDescriptor();
    std::size_t receivedDescriptorCount() const { return received_.size(); }

protected:
    ~RecvSendLoopDescriptor() override;

private:
    std::deque<int> received_;                   // newest at the front
    std::deque<DescriptorAttachment> outgoing_;  // under mutex()
};

class ReadWriteLoopDescriptor : public IOLoopDescriptor {
public:
    ReadWriteLoopDescriptor(int fd, ERunLoop* loop, bool registerRead);

    void onReadable() override;
    void onWritable() override;
    virtual void onData(ByteBuffer& input);
    virtual void onWriteDone();
};
