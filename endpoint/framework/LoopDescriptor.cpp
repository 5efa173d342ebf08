/*
 * Moves bytes between file descriptors and a run loop. When a descriptor is readable, up to 4096
 * bytes go into its input buffer and on to onData; end of stream and hard errors are passed along
 * as an ended mark on that buffer. Writers queue bytes under a mutex and ask the loop for write
 * interest, which lasts for one callback, so onWritable asks again while output remains. Queued
 * output may also come from providers, which are asked for more as the output buffer runs low.
 * Closing is requested through the loop, and the descriptor number is given up once, by closeNow
 * or the destructor.
 */
#include "endpoint/framework/LoopDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/framework/RunLoop.h"
#include "legacy/OsSocket.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::size_t kDescriptorReadSize = 4096;
constexpr std::size_t kOutputCompactionThreshold = 512000;
// Above 1024 waiting bytes the providers are left alone; at or below it they are asked until 4096
// is reached. With 1000 bytes waiting and a chunk of 5000 next, the buffer grows to 6000, since a
// chunk is not split.
constexpr std::size_t kRefillBelow = 1024;
constexpr std::size_t kRefillUpTo = 4096;
constexpr std::uint32_t kLayerInterrupted = 17;
constexpr int kOwnedDescriptorBit = 0x40000000;

ByteBuffer* newDescriptorBuffer() {
    ByteBuffer* buffer = ByteBuffer::create(0);
    if (buffer == nullptr) {
        fatalOutOfMemory();
    }
    return buffer;
}

void appendOrExit(ByteBuffer* buffer, const void* bytes, std::size_t length) {
    if (ByteBuffer::append(buffer, bytes, length) == nullptr) {
        fatalOutOfMemory();
    }
}

}  // namespace

// ---- LoopDescriptor ----

LoopDescriptor::LoopDescriptor(int fd, ERunLoop* loop) : fd_(fd), loop_(loop) {}

// The exchange finds -1 if closeNow has already run, so the number is not closed twice. onClosed
// is not called on this path.
LoopDescriptor::~LoopDescriptor() {
    const auto fd = static_cast<int>(fd_.exchange(-1));
    if (fd != -1) {
        OsClose(fd);
    }
}

void LoopDescriptor::sendClose(int) {}
void LoopDescriptor::onClosed() {}
void LoopDescriptor::OnCloseNotification(int) {}

// The first call posts and later ones find `closing_` set. Nothing is closed here: reading is
// switched off first, then the loop is asked to close. The reference keeps the object alive until
// both changes are posted, even if another holder lets go in between.
void LoopDescriptor::requestClose() {
    if (closing_.exchange(1) != 0) {
        return;
    }
    const auto hold = Ref<LoopDescriptor>::retain(this);
    loop_->postChange(this, kLoopDisableRead);
    loop_->postChange(this, kLoopCloseWhenIdle);
}

// Has no effect without an earlier requestClose. The stored number becomes -1 before the close, so
// that nobody picks up a number the system may already have given to another file, and onClosed
// runs with the descriptor gone.
void LoopDescriptor::closeNow() {
    if (!isClosing() || fd_.load() == -1) {
        return;
    }
    const auto fd = static_cast<int>(fd_.exchange(-1));
    OsClose(fd);
    onClosed();
}

// ---- AcceptLoopDescriptor ----

AcceptLoopDescriptor::AcceptLoopDescriptor(int listeningFd, ERunLoop* loop)
    : LoopDescriptor(listeningFd, loop) {
    loop->postChange(this, kLoopEnableRead);
}

// Takes one connection per call. Nothing here closes the accepted descriptor, so onAccepted has to
// look after it.
void AcceptLoopDescriptor::onReadable() {
    const int accepted = OsSocketAccept(fd(), nullptr);
    if (accepted != -1) {
        onAccepted(accepted);
    }
}

// This class asks for read interest alone, so a call here means that the loop's bookkeeping is
// broken.
void AcceptLoopDescriptor::onWritable() {
    std::abort();
}

// ---- RefFD, UniqueFD, attachments ----

RefFD::RefFD(int fd) : block_(new Block{1, fd}) {}

RefFD::RefFD(const RefFD& other) : block_(other.block_) {
    if (block_ != nullptr) {
        block_->count.fetch_add(1, std::memory_order_relaxed);
    }
}

RefFD::RefFD(RefFD&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

// The by-value parameter serves copies and moves alike and makes self-assignment harmless. After
// the swap it carries the old block, which is let go with it.
RefFD& RefFD::operator=(RefFD other) noexcept {
    std::swap(block_, other.block_);
    return *this;
}

// fetch_sub returns the count before the subtraction: of two holders, the first sees 2 and just
// lets go, the second sees 1, closes the descriptor and deletes the block.
void RefFD::reset() {
    if (block_ == nullptr) {
        return;
    }
    // The last holder closes, after every other holder's use of the descriptor.
    if (block_->count.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        if (block_->fd != -1) {
            close(block_->fd);
        }
        delete block_;
    }
    block_ = nullptr;
}

UniqueFD& UniqueFD::operator=(UniqueFD&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

// `fd` must not be the number already held, which would be closed and yet stay stored.
void UniqueFD::reset(int fd) {
    const int old = std::exchange(fd_, fd);
    if (old != -1) {
        close(old);
    }
}

int descriptorOf(const DescriptorAttachment& attachment) {
    return std::visit(
        [](const auto& held) -> int {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, int>) {
                return held;
            } else {
                return held.get();
            }
        },
        attachment);
}

// Bit 30 marks a descriptor whose ownership comes with it: 0x40000005 becomes a UniqueFD holding
// 5, while a plain 5 stays an int that is not closed here. The sign is tested first because -1 has
// that bit set too.
DescriptorAttachment attachmentFromTaggedFd(int value) {
    if (value >= 0 && (value & kOwnedDescriptorBit) != 0) {
        return DescriptorAttachment(std::in_place_type<UniqueFD>, value & ~kOwnedDescriptorBit);
    }
    return DescriptorAttachment(std::in_place_type<int>, value);
}

// ---- WriteQueue ----

namespace LoopDataProviders {

WriteQueue::RawDataQueueProvider::RawDataQueueProvider() : chunks_(newDescriptorBuffer()) {}

WriteQueue::RawDataQueueProvider::~RawDataQueueProvider() {
    ByteBuffer::free(chunks_);
}

// The lengths keep the chunk borders that the joined bytes lose. One push goes with one entry of
// `raw_` in the pending list, and provide takes out one chunk for it, so the two counts must stay
// in step.
void WriteQueue::RawDataQueueProvider::push(const void* bytes, std::size_t length) {
    appendOrExit(chunks_, bytes, length);
    lengths_.push_back(length);
}

int WriteQueue::RawDataQueueProvider::provide(WriteQueue& queue) {
    const std::uint64_t length = lengths_.front();
    lengths_.pop_front();
    appendOrExit(queue.output_, ByteBuffer::data(chunks_), length);
    ByteBuffer::consume(chunks_, length, kOutputCompactionThreshold);
    return 1;
}

WriteQueue::WriteQueue() : output_(newDescriptorBuffer()) {}

// `raw_` is a member and may be listed several times, so it must not be deleted; the other entries
// are owned by the list.
WriteQueue::~WriteQueue() {
    for (DataProvider* provider : pending_) {
        if (provider != &raw_) {
            delete provider;
        }
    }
    ByteBuffer::free(output_);
}

// Bytes may go straight to the output only while nothing is pending. Behind a waiting provider
// they have to queue as well, or they would overtake what it still has to deliver.
void WriteQueue::append(const void* bytes, std::size_t length) {
    if (pending_.empty()) {
        appendOrExit(output_, bytes, length);
        return;
    }
    raw_.push(bytes, length);
    pending_.push_back(&raw_);
}

void WriteQueue::addProvider(std::unique_ptr<DataProvider> provider) {
    pending_.push_back(provider.release());
}

// The provider's answer decides: 1 means finished, so it is removed; 0 means nothing for now, so
// it stays in front and blocks those behind it; 2 marks the whole queue as failed. After other
// answers the same provider is asked again while there is room.
void WriteQueue::refill() {
    if (ByteBuffer::size(output_) > kRefillBelow) {
        return;
    }
    while (ByteBuffer::size(output_) < kRefillUpTo && !pending_.empty()) {
        DataProvider* front = pending_.front();
        const int answer = front->provide(*this);
        if (answer == 1) {
            pending_.pop_front();
            if (front != &raw_) {
                delete front;
            }
        } else if (answer == 0) {
            return;
        } else if (answer == 2) {
            failed_ = 1;
            return;
        }
    }
}

}  // namespace LoopDataProviders

// ---- IOLoopDescriptor ----

IOLoopDescriptor::IOLoopDescriptor(int fd, ERunLoop* loop, bool registerRead)
    : LoopDescriptor(fd, loop), input_(newDescriptorBuffer()) {
    OsSocketSetOptionInt(fd, 1, 1);
    if (registerRead) {
        loop->postChange(this, kLoopEnableRead);
    }
}

IOLoopDescriptor::~IOLoopDescriptor() {
    ByteBuffer::free(input_);
}

void IOLoopDescriptor::enableRead() {
    loop()->postChange(this, kLoopEnableRead);
}

void IOLoopDescriptor::disableRead() {
    loop()->postChange(this, kLoopDisableRead);
}

void IOLoopDescriptor::OnProviderError() {}

// Expects an unlocked `lock`. It comes back locked with the output, and also with null when there
// is nothing to send. After a provider failure it comes back unlocked, because OnProviderError
// runs without the mutex and may queue output itself.
ByteBuffer* IOLoopDescriptor::beginWrite(std::unique_lock<std::mutex>& lock) {
    lock.lock();
    writeQueue_.refill();
    if (writeQueue_.failed()) {
        lock.unlock();
        OnProviderError();
        return nullptr;
    }
    return ByteBuffer::isEmpty(writeQueue_.output()) ? nullptr : writeQueue_.output();
}

// Write interest is asked for after the append; the other way round, it could be used up on an
// empty queue.
void IOLoopDescriptor::queueOutput(const void* bytes, std::size_t length) {
    std::lock_guard guard(mutex_);
    writeQueue_.append(bytes, length);
    loop()->postChange(this, kLoopEnableWrite);
}

// ---- RecvSendLoopDescriptor ----

RecvSendLoopDescriptor::RecvSendLoopDescriptor(int fd, ERunLoop* loop, bool registerRead)
    : IOLoopDescriptor(fd, loop, registerRead) {}

RecvSendLoopDescriptor::~RecvSendLoopDescriptor() {
    for (const int fd : received_) {
        close(fd);
    }
}

void RecvSendLoopDescriptor::queueOutput(const void* bytes, std::size_t length,
                                         DescriptorAttachment attachment) {
    if (length == 0) {
        return;  // a descriptor never travels without a byte; the attachment goes here
    }
    std::lock_guard guard(mutex());
    outgoing_.push_back(std::move(attachment));
    writeQueue().append(bytes, length);
    loop()->postChange(this, kLoopEnableWrite);
}

// New descriptors enter at the front and leave from the back, so they come out in order of
// arrival. The caller then has to close the one it gets.
int RecvSendLoopDescriptor::takeReceivedDescriptor() {
    if (received_.empty()) {
        return -1;
    }
    const int fd = received_.back();
    received_.pop_back();
    return fd;
}

// An interrupted receive changes nothing and skips onData. End and failure still reach onData,
// which learns of them from the ended mark.
void RecvSendLoopDescriptor::onReadable() {
    char bytes[kDescriptorReadSize];
    int passed = -1;
    const std::int64_t received = OsSocketRecvWithDescriptor(fd(), bytes, sizeof bytes, 0, &passed);
    if (received < 0) {
        if (OsGetLastError() == kLayerInterrupted) {
            return;
        }
        ByteBuffer::markEnded(input());
    } else if (received == 0) {
        ByteBuffer::markEnded(input());
    } else {
        appendOrExit(input(), bytes, static_cast<std::size_t>(received));
        if (passed != -1) {
            received_.push_front(passed);
        }
    }
    onData(*input());
}

// Default handling drops the data and closes the descriptors that came with it, so that neither
// piles up. At the end of the stream it asks for the close and leaves any remaining descriptors to
// the destructor.
void RecvSendLoopDescriptor::onData(ByteBuffer& input) {
    if (ByteBuffer::isEnded(&input)) {
        requestClose();
        return;
    }
    ByteBuffer::clear(&input);
    for (const int fd : received_) {
        close(fd);
    }
    received_.clear();
}

void RecvSendLoopDescriptor::onWriteDone() {}

bool RecvSendLoopDescriptor::reservedQuery() {
    return false;
}

void RecvSendLoopDescriptor::onWritable() {
    std::unique_lock lock(mutex(), std::defer_lock);
    ByteBuffer* output = beginWrite(lock);
    if (output == nullptr) {
        return;
    }
    LoopDataProviders::WriteQueue& queue = writeQueue();
    const std::size_t size = ByteBuffer::size(output);
    std::int64_t sent = 0;
    if (!outgoing_.empty()) {
        DescriptorAttachment attachment = std::move(outgoing_.front());
        outgoing_.pop_front();
        // While further attachments wait, one byte goes with this one, so that bytes remain to
        // carry the rest. Three attachments over 100 queued bytes are sent with 1, 1 and 98 bytes.
        const std::size_t length = outgoing_.empty() ? size : 1;
        sent = OsSocketSendWithDescriptor(fd(), ByteBuffer::data(output), length, 0,
                                          descriptorOf(attachment));
        if (sent < 0 && OsGetLastError() == kLayerInterrupted) {
            // Nothing left: the descriptor goes with the same bytes on the next attempt.
            outgoing_.push_front(std::move(attachment));
        }
    } else {
        sent = OsSocketSend(fd(), ByteBuffer::data(output), size, 0);
    }
    if (sent < 0) {
        if (OsGetLastError() == kLayerInterrupted) {
            // The loop removed write interest before this call; without asking again the
            // bytes would wait for the next sender.
            loop()->postChange(this, kLoopEnableWrite);
            return;
        }
        ByteBuffer::markEnded(output);
        // onWriteDone runs without the mutex, so that it can queue more output without locking
        // against itself.
        lock.unlock();
    } else {
        ByteBuffer::consume(output, static_cast<std::size_t>(sent), kOutputCompactionThreshold);
        // A send may take just part of the buffer, and providers may hold more, so either one
        // calls for another round.
        if (!ByteBuffer::isEmpty(output) || queue.hasPendingProviders()) {
            loop()->postChange(this, kLoopEnableWrite);
        }
        lock.unlock();
    }
    onWriteDone();
}

// ---- ReadWriteLoopDescriptor ----

ReadWriteLoopDescriptor::ReadWriteLoopDescriptor(int fd, ERunLoop* loop, bool registerRead)
    : IOLoopDescriptor(fd, loop, registerRead) {}

void ReadWriteLoopDescriptor::onData(ByteBuffer&) {}
void ReadWriteLoopDescriptor::onWriteDone() {}

void ReadWriteLoopDescriptor::onReadable() {
    char bytes[kDescriptorReadSize];
    const ssize_t received = read(fd(), bytes, sizeof bytes);
    if (received > 0) {
        appendOrExit(input(), bytes, static_cast<std::size_t>(received));
    } else if (received == 0) {
        ByteBuffer::markEnded(input());
    } else {
        if (errno == EINTR) {
            return;
        }
        // read reports through errno, so the error is copied to the OS layer's last error, where
        // onData can find it.
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        ByteBuffer::markEnded(input());
    }
    onData(*input());
}

void ReadWriteLoopDescriptor::onWritable() {
    std::unique_lock lock(mutex(), std::defer_lock);
    ByteBuffer* output = beginWrite(lock);
    if (output == nullptr) {
        return;
    }
    LoopDataProviders::WriteQueue& queue = writeQueue();
    const ssize_t written = write(fd(), ByteBuffer::data(output), ByteBuffer::size(output));
    if (written > 0) {
        ByteBuffer::consume(output, static_cast<std::size_t>(written), kOutputCompactionThreshold);
        // Worked out while the mutex is still held, since another thread may change the queue once
        // it is released.
        const bool more = !ByteBuffer::isEmpty(output) || queue.hasPendingProviders();
        lock.unlock();
        if (more) {
            loop()->postChange(this, kLoopEnableWrite);
        }
        onWriteDone();
        return;
    }
    // Zero bytes written count neither as failure nor as progress: the output stays, another round
    // is asked for, and onWriteDone is not told.
    if (written == 0) {
        lock.unlock();
        loop()->postChange(this, kLoopEnableWrite);
        return;
    }
    if (errno == EINTR) {
        // As for sockets: ask again, or the bytes wait for the next writer.
        lock.unlock();
        loop()->postChange(this, kLoopEnableWrite);
        return;
    }
    // Saved first, because later calls may change errno and onWriteDone may want to know the
    // reason.
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    ByteBuffer::markEnded(output);
    lock.unlock();
    onWriteDone();
}
