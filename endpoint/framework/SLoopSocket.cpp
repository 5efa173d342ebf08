#include "endpoint/framework/SLoopSocket.h"

#include <mutex>

#include "endpoint/framework/ByteBuffer.h"

// ---- SLoopSocketDescriptor ----

SLoopSocket::SLoopSocketDescriptor::SLoopSocketDescriptor(int fd, ERunLoop* loop)
    : RecvSendLoopDescriptor(fd, loop, true) {}

bool SLoopSocket::SLoopSocketDescriptor::outputDrained() {
    return ByteBuffer::isEmpty(writeQueue().output()) && !writeQueue().hasPendingProviders();
}

void SLoopSocket::SLoopSocketDescriptor::onClosed() {
    loop()->stop();
}

void SLoopSocket::SLoopSocketDescriptor::onData(ByteBuffer& input) {
    if (ByteBuffer::isEnded(&input)) {
        // The loop stops once the descriptor is closed (onClosed).
        requestClose();
        return;
    }
    if (ByteBuffer::isEmpty(&input)) {
        return;
    }
    waiting_ = false;
    std::unique_lock lock(mutex());
    if (outputDrained()) {
        lock.unlock();
        loop()->stop();
        return;
    }
    lock.unlock();
    // The reply is here before everything was sent: onWriteDone stops the loop once the
    // rest has gone.
    loop()->postChange(this, kLoopEnableWrite);
}

void SLoopSocket::SLoopSocketDescriptor::onWriteDone() {
    if (ByteBuffer::isEnded(writeQueue().output())) {
        requestClose();
        return;
    }
    std::unique_lock lock(mutex());
    if (outputDrained()) {
        lock.unlock();
        if (!waiting_) {
            loop()->stop();
        }
        return;
    }
    lock.unlock();
    loop()->postChange(this, kLoopEnableWrite);
}

// ---- SLoopTimer ----

bool SLoopSocket::SLoopTimer::onTimeout(std::int64_t) {
    owner_->timedOut_ = 1;
    owner_->loop_->stop();
    return false;
}

// ---- SLoopSocket ----

SLoopSocket::SLoopSocket(int fd) : loop_(Ref<ERunLoopKevent>::adopt(new ERunLoopKevent())) {
    descriptor_ = Ref<SLoopSocketDescriptor>::adopt(new SLoopSocketDescriptor(fd, loop_.get()));
}

SLoopSocket::~SLoopSocket() {
    loop_.reset();
    descriptor_.reset();
}

int SLoopSocket::waitForData(int milliseconds) {
    if (descriptor_->fd() == -1) {
        return 1;
    }
    timedOut_ = 0;
    descriptor_->setWaiting(true);
    LoopTimerHandle timer;
    if (milliseconds > 0) {
        timer = startLoopTimer(
            new SLoopTimer(loop_.get(), static_cast<std::uint32_t>(milliseconds), this));
    }
    loop_->run();
    timer.cancel();
    return timedOut_ != 0 ? 0 : 1;
}
