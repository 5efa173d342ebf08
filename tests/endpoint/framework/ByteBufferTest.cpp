#include "endpoint/framework/ByteBuffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kIpcCompactionThreshold = 512000;

struct FreeByteBuffer {
    void operator()(ByteBuffer* buffer) const { ByteBuffer::free(buffer); }
};
using BufferHolder = std::unique_ptr<ByteBuffer, FreeByteBuffer>;

BufferHolder bufferWith(const std::string& content, std::size_t capacity = 0) {
    BufferHolder buffer(ByteBuffer::create(capacity));
    ByteBuffer::append(buffer.get(), content.data(), content.size());
    return buffer;
}

std::string contentOf(const ByteBuffer* buffer) {
    if (buffer->bytes == nullptr) {
        return {};
    }
    // The zero byte after the content is part of the contract.
    EXPECT_EQ(buffer->bytes[buffer->start + buffer->length], 0);
    return std::string(reinterpret_cast<const char*>(buffer->bytes + buffer->start),
                       buffer->length);
}

TEST(ByteBuffer, GrowthFollowsTheRule) {
    BufferHolder empty(ByteBuffer::create(0));
    EXPECT_EQ(empty->bytes, nullptr);
    ASSERT_NE(ByteBuffer::append(empty.get(), "abcde", 5), nullptr);
    EXPECT_EQ(empty->capacity, 1030U);  // need 6 + 1,024

    BufferHolder large(ByteBuffer::create(0));
    const std::string bytes(20000, 'x');
    ByteBuffer::append(large.get(), bytes.data(), bytes.size());
    EXPECT_EQ(large->capacity, 22001U);  // need 20,001 + 2,000

    BufferHolder records(ByteBuffer::create(0));
    ASSERT_EQ(ByteBuffer::appendRecordU32(records.get(), 7, 0x01020304), 0);
    EXPECT_EQ(records->capacity, 1033U);  // one growth for the header: need 9 + 1,024
    const std::uint32_t expected[] = {7, 4, 0x01020304};
    ASSERT_EQ(records->length, sizeof expected);
    EXPECT_EQ(std::memcmp(records->bytes, expected, sizeof expected), 0);

    BufferHolder noStorage(ByteBuffer::create(0));
    ASSERT_NE(ByteBuffer::data(noStorage.get()), nullptr);
    EXPECT_EQ(*ByteBuffer::data(noStorage.get()), 0);
    EXPECT_EQ(noStorage->capacity, 1U);
}

TEST(ByteBuffer, ConsumeEraseAndTruncate) {
    struct Case {
        const char* content;
        std::size_t position;
        std::size_t count;
        const char* left;
    };
    const Case cases[] = {{"abcdefg", 2, 3, "abfg"},
                          {"abcdefg", 5, 10, "abcde"},
                          {"abcd", 0, 10, ""},
                          {"abcdefg", 0, 2, "cdefg"},
                          {"abc", 7, 1, "abc"}};
    for (const Case& c : cases) {
        BufferHolder buffer = bufferWith(c.content);
        ByteBuffer::erase(buffer.get(), c.position, c.count, kIpcCompactionThreshold);
        EXPECT_EQ(contentOf(buffer.get()), c.left) << c.content << " " << c.position;
    }

    // Consuming from the front moves nothing until the threshold is passed.
    BufferHolder buffer = bufferWith(std::string(300, 'a') + "tail");
    ByteBuffer::consume(buffer.get(), 100, kIpcCompactionThreshold);
    EXPECT_EQ(buffer->start, 100U);
    EXPECT_EQ(buffer->length, 204U);
    ByteBuffer::consume(buffer.get(), 150, 200);
    EXPECT_EQ(buffer->start, 0U);
    EXPECT_EQ(contentOf(buffer.get()), std::string(50, 'a') + "tail");

    BufferHolder text = bufferWith("abcdef");
    ByteBuffer::truncate(text.get(), 9);
    EXPECT_EQ(contentOf(text.get()), "abcdef");
    ByteBuffer::truncate(text.get(), 3);
    EXPECT_EQ(contentOf(text.get()), "abc");
}

TEST(ByteBuffer, CommitReserveAndLineEnds) {
    BufferHolder buffer = bufferWith("ab");
    EXPECT_EQ(ByteBuffer::commit(buffer.get(), -3), -1);
    EXPECT_EQ(contentOf(buffer.get()), "ab");
    EXPECT_EQ(ByteBuffer::commit(buffer.get(), -1), 0);
    EXPECT_EQ(contentOf(buffer.get()), "a");
    EXPECT_EQ(ByteBuffer::commit(buffer.get(), ByteBuffer::freeSpace(buffer.get()) + 1), -1);

    BufferHolder exact(ByteBuffer::create(0));
    EXPECT_EQ(ByteBuffer::commit(exact.get(), 1), -1);
    ASSERT_EQ(ByteBuffer::reserve(exact.get(), 4), 0);
    EXPECT_EQ(exact->capacity, 5U);
    std::memcpy(ByteBuffer::end(exact.get()), "wxyz", 4);
    ASSERT_EQ(ByteBuffer::commit(exact.get(), 4), 0);
    EXPECT_EQ(contentOf(exact.get()), "wxyz");
    EXPECT_EQ(ByteBuffer::freeSpace(exact.get()), 0);

    struct Case {
        const char* content;
        int removed;
    };
    for (const Case& c : {Case{"\r", 0}, Case{"\r\nx", 2}, Case{"\nx", 1}, Case{"x\n", 0}}) {
        BufferHolder lines = bufferWith(c.content);
        EXPECT_EQ(ByteBuffer::consumeLineEnd(lines.get()), c.removed) << c.content;
    }
}

TEST(ByteBuffer, TextFormsAndRecords) {
    BufferHolder buffer(ByteBuffer::create(0));
    ByteBuffer::appendStringAsUtf16(buffer.get(), "abc");
    EXPECT_EQ(contentOf(buffer.get()), std::string("a\0b\0c\0", 6));
    ByteBuffer::appendStringAsUtf16WithNul(buffer.get(), "d");
    EXPECT_EQ(buffer->length, 10U);
    ByteBuffer::appendFormat(buffer.get(), "%d-%s", 42, "x");
    EXPECT_EQ(contentOf(buffer.get()).substr(10), "42-x");

    BufferHolder record(ByteBuffer::create(0));
    ASSERT_EQ(ByteBuffer::appendRecordText(record.get(), 3, "hi"), 0);
    const std::string expected("\x03\0\0\0\x06\0\0\0h\0i\0\0\0", 14);
    EXPECT_EQ(contentOf(record.get()), expected);
    EXPECT_EQ(ByteBuffer::appendRecordText(record.get(), 3, nullptr), -1);
    EXPECT_EQ(ByteBuffer::appendRecord(nullptr, 1, "x", 1), -1);
}

// A buffer that was consumed from the front hands out its block, content first, so the
// caller can free what it got.
TEST(ByteBuffer, DetachHandsOutTheBlockItself) {
    BufferHolder buffer = bufferWith("xxxxpayload");
    ByteBuffer::consume(buffer.get(), 4, kIpcCompactionThreshold);
    ASSERT_EQ(buffer->start, 4U);
    std::uint8_t* taken = ByteBuffer::detach(buffer.get());
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(taken), "payload");
    std::free(taken);  // ASan reports a free of anything but the block's start
    EXPECT_EQ(buffer->bytes, nullptr);
    EXPECT_EQ(buffer->length, 0U);
    EXPECT_EQ(buffer->capacity, 0U);
    EXPECT_EQ(ByteBuffer::detach(nullptr), nullptr);
}

TEST(ByteBuffer, DescriptorsAndStreams) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    BufferHolder out = bufferWith("hello world");
    EXPECT_EQ(ByteBuffer::writeSomeToFd(out.get(), pipeEnds[1], 5), 0);
    EXPECT_EQ(ByteBuffer::writeToFd(out.get(), pipeEnds[1]), 11);
    close(pipeEnds[1]);

    BufferHolder in = bufferWith(">");
    EXPECT_EQ(ByteBuffer::readFromFd(in.get(), pipeEnds[0], 64), 16);
    EXPECT_EQ(contentOf(in.get()), ">hellohello world");
    EXPECT_EQ(ByteBuffer::readFromFd(in.get(), pipeEnds[0], 64), 0);
    close(pipeEnds[0]);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ByteBuffer::writeToFile(in.get(), file), 0);
    EXPECT_EQ(ByteBuffer::writeSomeToFile(in.get(), file, 0), 0);
    EXPECT_EQ(std::ftell(file), 17);
    std::fclose(file);
}

}  // namespace
