#pragma once
// A synchronous channel over one connected socket. The socket has a run loop of its own;
// the caller runs it on its own thread inside waitForData until input arrives (and output
// still queued has gone out), the peer closes or the time-out passes. Between waits nothing
// runs, and what arrives meanwhile waits in the kernel.
//
// Senders queue output on descriptor() with the sender calls of LoopDescriptor.h; it leaves
// during the next wait. Readers take what arrived from the descriptor's input buffer and its
// received descriptors, on the waiting thread, after the wait returned.
//
// One thread waits at a time: a second concurrent wait would run the same loop twice, which
// ends the process (RunLoop.h).

#include <cstdint>

#include "endpoint/framework/LoopDescriptor.h"
#include "endpoint/framework/LoopTimer.h"
#include "endpoint/framework/RefObj.h"
#include "endpoint/framework/RunLoop.h"

class SLoopSocket : public RefObj {
public:
    class SLoopSocketDescriptor : public RecvSendLoopDescriptor {
    public:
        SLoopSocketDescriptor(int fd, ERunLoop* loop);

        void onClosed() override;
        void onData(ByteBuffer& input) override;
        void onWriteDone() override;

        // True while a caller waits for input.
        bool waiting() const { return waiting_; }
        void setWaiting(bool waiting) { waiting_ = waiting; }

    protected:
        ~SLoopSocketDescriptor() override = default;

    private:
        // Under the descriptor's mutex: nothing left to send.
        bool outputDrained();

        bool waiting_ = false;
    };

    // Fires once: marks the owner's wait as timed out and stops its loop.
    class SLoopTimer : public ImmutableLoopTimer {
    public:
        SLoopTimer(ERunLoop* loop, std::uint32_t intervalMs, SLoopSocket* owner)
            : ImmutableLoopTimer(loop, intervalMs), owner_(owner) {}
        bool onTimeout(std::int64_t now) override;

    private:
        SLoopSocket* owner_;
    };

    // Takes over the connected socket. Throws std::system_error when the loop's wake-up pipe
    // cannot be made, and std::bad_alloc.
    explicit SLoopSocket(int fd);

    // Runs the loop until it stops: 1 for any reason but the time-out, 0 when `milliseconds`
    // passed first. 0 or less waits without limit. A socket whose descriptor is already
    // closed returns 1 at once: nothing could end the wait.
    int waitForData(int milliseconds);

    SLoopSocketDescriptor* descriptor() const { return descriptor_.get(); }
    ERunLoop* loop() const { return loop_.get(); }

protected:
    ~SLoopSocket() override;

private:
    Ref<ERunLoopKevent> loop_;
    Ref<SLoopSocketDescriptor> descriptor_;
    std::uint8_t timedOut_ = 0;
};
