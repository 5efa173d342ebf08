#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/LoopDescriptor.h"

namespace {

using LoopDataProviders::DataProvider;
using LoopDataProviders::WriteQueue;

std::string outputOf(const WriteQueue& queue) {
    ByteBuffer* output = queue.output();
    return {reinterpret_cast<const char*>(ByteBuffer::data(output)), ByteBuffer::size(output)};
}

// Gives `rounds` chunks of `chunk` bytes, one per call, then finishes; or fails.
class ChunkProvider final : public DataProvider {
public:
    ChunkProvider(char fill, std::size_t chunk, int rounds, int answer = 1)
        : fill_(fill), chunk_(chunk), rounds_(rounds), answer_(answer) {}
    int provide(WriteQueue& queue) override {
        if (answer_ != 1) {
            return answer_;
        }
        if (rounds_ == 0) {
            return 1;
        }
        --rounds_;
        const std::string chunk(chunk_, fill_);
        ByteBuffer::append(queue.output(), chunk.data(), chunk.size());
        return 3;  // gave something: ask again
    }

private:
    char fill_;
    std::size_t chunk_;
    int rounds_;
    int answer_;
};

TEST(WriteQueue, BytesQueuedBehindAProviderLeaveAfterIt) {
    WriteQueue queue;
    queue.append("head", 4);
    queue.addProvider(std::make_unique<ChunkProvider>('p', 3, 2));
    queue.append("tail", 4);  // behind the provider, not straight into the output
    EXPECT_EQ(outputOf(queue), "head");
    queue.refill();
    EXPECT_EQ(outputOf(queue), "headpppppptail");
    EXPECT_FALSE(queue.hasPendingProviders());
}

TEST(WriteQueue, RefillWaitsWhileTheOutputIsFullAndStopsAtFourKilobytes) {
    WriteQueue queue;
    const std::string full(1025, 'o');
    queue.append(full.data(), full.size());
    queue.addProvider(std::make_unique<ChunkProvider>('p', 1000, 10));
    queue.refill();
    EXPECT_EQ(ByteBuffer::size(queue.output()), 1025u);  // above 1,024: not refilled
    ByteBuffer::consume(queue.output(), 1, 512000);
    queue.refill();
    EXPECT_TRUE(queue.hasPendingProviders());
    EXPECT_GE(ByteBuffer::size(queue.output()), 4096u);
    EXPECT_LT(ByteBuffer::size(queue.output()), 4096u + 1000u);
}

TEST(WriteQueue, FailedProviderMarksTheQueueFailed) {
    WriteQueue queue;
    queue.addProvider(std::make_unique<ChunkProvider>('p', 1, 1, 2));
    EXPECT_FALSE(queue.failed());
    queue.refill();
    EXPECT_TRUE(queue.failed());
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(DescriptorAttachments, TaggedDescriptorsAreOwnedOthersBorrowed) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    {
        const DescriptorAttachment owned = attachmentFromTaggedFd(0x40000000 | ends[0]);
        ASSERT_TRUE(std::holds_alternative<UniqueFD>(owned));
        EXPECT_EQ(descriptorOf(owned), ends[0]);
        const DescriptorAttachment borrowed = attachmentFromTaggedFd(ends[1]);
        ASSERT_TRUE(std::holds_alternative<int>(borrowed));
        EXPECT_EQ(descriptorOf(borrowed), ends[1]);
    }
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_TRUE(isOpen(ends[1]));
    EXPECT_TRUE(std::holds_alternative<int>(attachmentFromTaggedFd(-1)));
    close(ends[1]);
}

TEST(DescriptorAttachments, SharedDescriptorClosesWithItsLastHolderAndMovesLeaveNothing) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    RefFD first(ends[0]);
    {
        RefFD copy = first;
        EXPECT_EQ(first.useCount(), 2);
        DescriptorAttachment attachment(std::move(copy));
        EXPECT_EQ(copy.get(), -1);
        EXPECT_EQ(descriptorOf(attachment), ends[0]);
    }
    EXPECT_TRUE(isOpen(ends[0]));
    first.reset();
    EXPECT_FALSE(isOpen(ends[0]));

    UniqueFD owned(ends[1]);
    UniqueFD target(std::move(owned));
    EXPECT_EQ(owned.get(), -1);
    EXPECT_EQ(target.get(), ends[1]);
    target.reset();
    EXPECT_FALSE(isOpen(ends[1]));
}

}  // namespace
