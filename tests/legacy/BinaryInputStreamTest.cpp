/*
 * Exercises stream readers over a memory block, an opened file and a host-service handle, mostly
 * on the same nine bytes, together with BinaryInputStream, which wraps one of them and decodes
 * integers in either byte order. The wrapper moves the position of the stream beneath it, so tests
 * mix calls on both and compare the results. A scripted stream supplies what the real ones do not:
 * small pieces, chosen end answers and a refused seek. The tests also pin how results differ, such
 * as a short buffer read that succeeds where a short integer read fails, and who closes a handle
 * or frees a block.
 */
#include "legacy/BinaryInputStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/HostFileServices.h"
#include "legacy/TextConversion.h"
#include "legacy/platform/OsFile.h"
#include "support/FileTestSupport.h"

namespace {

namespace isr = input_stream_result;

// Each byte is its offset plus one, so a value read tells where it came from. Nine bytes leave
// room for a 64-bit read starting at offset 1.
const unsigned char kStreamBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// A stream that hands out at most `piece` bytes per call and then answers `endAnswer`, and
// that cannot seek: the paths a file or memory stream never takes.
class PiecewiseStream final : public IInputStream {
public:
    // `piece` has to be above zero, or the stream answers `endAnswer` from the first call. With
    // `direct` false, ReadDirect is refused and callers have to fall back to Read.
    PiecewiseStream(std::string bytes, std::uint64_t piece, int endAnswer, bool direct)
        : bytes_(std::move(bytes)), piece_(piece), endAnswer_(endAnswer), direct_(direct) {}

    int Close() override { return isr::kOk; }
    // The subtraction cannot wrap as long as a direct-read callback reports no more bytes taken
    // than it was offered; Read limits itself.
    int GetRemaining(std::uint64_t* count) override {
        *count = bytes_.size() - position_;
        return isr::kOk;
    }
    int Read(void* buffer, std::uint64_t length, std::uint64_t* count) override {
        // Seven bytes in pieces of three, with ten requested, come out as 3, 3 and 1, and then 0.
        const std::uint64_t n = std::min({length, piece_, bytes_.size() - position_});
        *count = n;
        // A request for zero bytes ends here too, even with data left.
        if (n == 0) {
            return endAnswer_;
        }
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        ++reads;
        return isr::kOk;
    }
    // Clears the count before anything can fail, so a refusal or the end of data leaves zero
    // there.
    int ReadDirect(InputStreamDirectCallback callback, void* context, std::uint64_t length,
                   std::uint64_t* count) override {
        *count = 0;
        if (!direct_) {
            return isr::kNotSupported;
        }
        const std::uint64_t n = std::min({length, piece_, bytes_.size() - position_});
        if (n == 0) {
            return endAnswer_;
        }
        std::uint64_t taken = 0;
        // The offset passed is 0 on each call because this stream knows just its own piece. A
        // caller that joins several pieces has to add what came before.
        const int answer =
            callback(context, reinterpret_cast<const unsigned char*>(bytes_.data()) + position_, 0,
                     n, &taken);
        // The position moves by what the callback took, and not at all when it refuses, so refused
        // bytes can be read again.
        if (answer == isr::kOk) {
            position_ += taken;
            *count = taken;
        }
        return answer;
    }
    int Seek(std::int64_t, int) override { return isr::kNotSupported; }
    int Tell(std::uint64_t* position) override {
        *position = position_;
        return isr::kOk;
    }

    // Counts the Read calls that delivered bytes; the call that meets the end is left out, and so
    // are direct reads.
    int reads = 0;

private:
    std::string bytes_;
    std::uint64_t position_ = 0;
    std::uint64_t piece_;
    int endAnswer_;
    bool direct_;
};

// Rewinds between reads so that both orders decode the same bytes: 01 02 gives 0x0102 big-endian
// and 0x0201 little-endian.
TEST(BinaryInputStream, ReadsBothByteOrdersOfTheSameBytes) {
    MemoryInputStream memory;
    ASSERT_EQ(memory.SetBuffer(kStreamBytes, sizeof(kStreamBytes), false), isr::kOk);
    BinaryInputStream stream(&memory);

    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    ASSERT_EQ(stream.ReadUInt16BE(&u16), isr::kOk);
    EXPECT_EQ(u16, 0x0102);
    ASSERT_EQ(stream.Seek(0, 0), isr::kOk);
    ASSERT_EQ(stream.ReadUInt16(&u16), isr::kOk);
    EXPECT_EQ(u16, 0x0201);
    ASSERT_EQ(stream.Seek(0, 0), isr::kOk);
    ASSERT_EQ(stream.ReadUInt32BE(&u32), isr::kOk);
    EXPECT_EQ(u32, 0x01020304u);
    ASSERT_EQ(stream.Seek(0, 0), isr::kOk);
    ASSERT_EQ(stream.ReadUInt32(&u32), isr::kOk);
    EXPECT_EQ(u32, 0x04030201u);
    // From offset 1 exactly eight bytes remain, so the 64-bit reads also cover a value that ends
    // at the last byte.
    ASSERT_EQ(stream.Seek(1, 0), isr::kOk);
    ASSERT_EQ(stream.ReadUInt64BE(&u64), isr::kOk);
    EXPECT_EQ(u64, 0x0203040506070809u);
    ASSERT_EQ(stream.Seek(1, 0), isr::kOk);
    ASSERT_EQ(stream.ReadUInt64(&u64), isr::kOk);
    EXPECT_EQ(u64, 0x0908070605040302u);

    ASSERT_EQ(stream.Seek(0, 0), isr::kOk);
    bool flag = false;
    std::uint8_t byte = 0;
    // The bool takes one byte, 0x01, which leaves the next read at 0x02.
    ASSERT_EQ(stream.ReadBool(&flag), isr::kOk);
    EXPECT_TRUE(flag);
    ASSERT_EQ(stream.ReadUInt8(&byte), isr::kOk);
    EXPECT_EQ(byte, 0x02);
}

TEST(BinaryInputStream, ShortFixedSizeReadsGive15AndAShortBufferReadSucceeds) {
    MemoryInputStream memory;
    ASSERT_EQ(memory.SetBuffer(kStreamBytes, sizeof(kStreamBytes), false), isr::kOk);
    BinaryInputStream stream(&memory);
    // Origin 2 counts from the end: the position becomes 6, with three bytes left for a four-byte
    // value.
    ASSERT_EQ(stream.Seek(-3, 2), isr::kOk);
    std::uint32_t value = 0xAAAAAAAA;
    EXPECT_EQ(stream.ReadUInt32BE(&value), isr::kShortValue);
    // The pattern set beforehand shows that a short read leaves the output untouched. The three
    // bytes are consumed all the same, as the zero remaining below shows.
    EXPECT_EQ(value, 0xAAAAAAAAu);
    std::uint64_t remaining = 1;
    ASSERT_EQ(stream.GetRemaining(&remaining), isr::kOk);
    EXPECT_EQ(remaining, 0u);

    // A buffer read at the end is short, with success.
    ASSERT_EQ(stream.Seek(5, 0), isr::kOk);
    unsigned char buffer[8] = {};
    std::uint64_t count = 99;
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer), &count), isr::kOk);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(buffer[0], 0x06);
    // At the end the memory stream gives success with a count of zero, so callers have to look at
    // the count and not wait for an error.
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer), &count), isr::kOk);
    EXPECT_EQ(count, 0u);
}

TEST(BinaryInputStream, WithoutAStreamEveryOperationGives12) {
    BinaryInputStream stream;
    unsigned char buffer[4];
    // The nonzero start values make it visible that Read resets the count even when there is no
    // stream.
    std::uint64_t count = 7;
    std::uint64_t position = 7;
    std::uint32_t value = 0;
    bool flag = false;
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer), &count), isr::kNoStream);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream.ReadDirect([](void*, const unsigned char*, std::uint64_t, std::uint64_t,
                                   std::uint64_t*) { return 0; },
                                nullptr, 4, &count),
              isr::kNoStream);
    EXPECT_EQ(stream.GetRemaining(&count), isr::kNoStream);
    EXPECT_EQ(stream.Seek(0, 0), isr::kNoStream);
    EXPECT_EQ(stream.Tell(&position), isr::kNoStream);
    EXPECT_EQ(stream.Close(), isr::kNoStream);
    EXPECT_EQ(stream.ReadUInt32BE(&value), isr::kNoStream);
    EXPECT_EQ(stream.ReadBool(&flag), isr::kNoStream);
}

TEST(BinaryInputStream, GathersPiecesAndTakesEndOfDataAfterBytesAsSuccess) {
    PiecewiseStream pieces("abcdefg", 3, isr::kEndOfData, true);
    BinaryInputStream stream(&pieces);
    char buffer[10] = {};
    std::uint64_t count = 0;
    // The wrapper keeps asking after pieces of 3, 3 and 1. The fourth call answers end of data,
    // which becomes success because seven bytes have already arrived.
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer), &count), isr::kOk);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(std::string(buffer, 7), "abcdefg");
    EXPECT_EQ(pieces.reads, 3);
    // With nothing delivered the inner end-of-data answer stands.
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer), &count), isr::kEndOfData);
    EXPECT_EQ(count, 0u);

    // Another inner error ends the read with the bytes so far counted.
    PiecewiseStream failing("abcde", 2, isr::kReadFailed, true);
    BinaryInputStream failingStream(&failing);
    // Pieces of 2, 2 and 1 arrive before the failure. The caller gets the error together with a
    // count of five, so the delivered bytes are not lost.
    EXPECT_EQ(failingStream.Read(buffer, sizeof(buffer), &count), isr::kReadFailed);
    EXPECT_EQ(count, 5u);
}

TEST(BinaryInputStream, DirectReadsReportOffsetsFromTheStartOfTheWholeRead) {
    PiecewiseStream pieces("0123456789", 4, isr::kEndOfData, true);
    BinaryInputStream stream(&pieces);
    std::string gathered(10, '.');
    std::vector<std::uint64_t> offsets;
    // The callback captures nothing, so its targets travel through the context pointer.
    struct Sink {
        std::string* gathered;
        std::vector<std::uint64_t>* offsets;
    } sink{&gathered, &offsets};
    std::uint64_t count = 0;
    const int result = stream.ReadDirect(
        [](void* context, const unsigned char* data, std::uint64_t offset, std::uint64_t n,
           std::uint64_t* taken) {
            auto* s = static_cast<Sink*>(context);
            s->offsets->push_back(offset);
            // Copying to the reported offset checks it twice: an offset restarting at 0 for each
            // piece would overwrite the earlier bytes.
            std::memcpy(s->gathered->data() + offset, data, n);
            *taken = n;
            return 0;
        },
        &sink, 9, &count);
    EXPECT_EQ(result, isr::kOk);
    EXPECT_EQ(count, 9u);
    // Nine of the ten bytes were asked for, in pieces of 4, 4 and 1; the dot is filler that must
    // stay.
    EXPECT_EQ(gathered, "012345678.");
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4, 8}));

    // A callback's refusal ends the read with its answer.
    std::uint64_t refusedCount = 0;
    // One byte is still unread, so the callback really is called. At the end of the data the inner
    // stream would answer by itself before reaching it.
    EXPECT_EQ(stream.ReadDirect([](void*, const unsigned char*, std::uint64_t, std::uint64_t,
                                   std::uint64_t*) { return 9; },
                                nullptr, 1, &refusedCount),
              9);
    EXPECT_EQ(refusedCount, 0u);
}

TEST(MemoryInputStream, SeeksWithinItsBlockOnly) {
    MemoryInputStream memory;
    std::uint64_t remaining = 0;
    EXPECT_EQ(memory.Seek(0, 0), isr::kNotOpen);
    EXPECT_EQ(memory.SetBuffer(nullptr, 4, false), isr::kInvalidArgument);
    EXPECT_EQ(memory.SetBuffer(kStreamBytes, 0, false), isr::kInvalidArgument);
    ASSERT_EQ(memory.SetBuffer(kStreamBytes, sizeof(kStreamBytes), false), isr::kOk);

    // The position just past the last byte is valid and means the end; one further is refused.
    EXPECT_EQ(memory.Seek(sizeof(kStreamBytes), 0), isr::kOk);
    ASSERT_EQ(memory.GetRemaining(&remaining), isr::kOk);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(memory.Seek(sizeof(kStreamBytes) + 1, 0), isr::kInvalidArgument);
    // Origin 1 counts from the current position, and 9 - 10 falls before the start. Origin 3 on
    // the next line is none of start, current or end.
    EXPECT_EQ(memory.Seek(-10, 1), isr::kInvalidArgument);
    EXPECT_EQ(memory.Seek(0, 3), isr::kInvalidArgument);
    std::uint64_t position = 0;
    ASSERT_EQ(memory.Tell(&position), isr::kOk);
    // The three refused seeks left the position where the last good one had put it.
    EXPECT_EQ(position, sizeof(kStreamBytes));
    EXPECT_EQ(memory.Seek(-4, 2), isr::kOk);
    ASSERT_EQ(memory.GetRemaining(&remaining), isr::kOk);
    EXPECT_EQ(remaining, 4u);

    // An owned block is freed by the stream (the sanitizer's leak check watches).
    void* owned = std::malloc(3);
    // Passing true hands the block over, so the test must not free it. A memory stream accepts a
    // new block while it holds one, and starts it at its beginning.
    ASSERT_EQ(memory.SetBuffer(owned, 3, true), isr::kOk);
    ASSERT_EQ(memory.GetRemaining(&remaining), isr::kOk);
    EXPECT_EQ(remaining, 3u);
}

// Gives each test its own file holding the nine bytes, and keeps at most one host handle, which is
// closed after the test.
class FileInputStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The length is passed because the array has no terminating zero.
        path_ = tmp_.addFile("stream.bin", std::string(reinterpret_cast<const char*>(kStreamBytes),
                                                       sizeof(kStreamBytes)))
                    .string();
    }
    // Runs before `tmp_` is destroyed, so the handle is closed while its folder still exists. In
    // tests that opened no host file, `hostFile_` is still null here.
    void TearDown() override { HostFileClose(hostFile_); }

    // The file opened for reading through the module host services, closed by the fixture.
    OsFile* openHostFile() {
        // A fatal assertion cannot be used in a function that returns a value, so the caller has
        // to check the handle. Call this once per test: a second handle would replace the first,
        // and TearDown closes just the one it finds.
        EXPECT_EQ(HostFileOpen(Utf8ToUtf16String(path_.c_str()).c_str(), nullptr, 1,
                               kOsOpenExisting, 0, &hostFile_),
                  0u);
        return hostFile_;
    }

    test_support::TempFolder tmp_;
    std::string path_;
    OsFile* hostFile_ = nullptr;
};

TEST_F(FileInputStreamTest, ReadsThroughABinaryStreamAndRefusesASecondOpen) {
    FileInputStream file;
    EXPECT_EQ(file.Open(nullptr, nullptr, 0x100001, kOsOpenExisting), isr::kInvalidArgument);
    // A failed open leaves the stream closed, so the next open on the same object succeeds.
    EXPECT_EQ(file.Open((path_ + ".missing").c_str(), nullptr, 0x100001, kOsOpenExisting),
              isr::kOpenFailed);
    ASSERT_EQ(file.Open(path_.c_str(), nullptr, 0x100001, kOsOpenExisting), isr::kOk);
    BinaryInputStream stream(&file);
    std::uint32_t value = 0;
    ASSERT_EQ(stream.ReadUInt32BE(&value), isr::kOk);
    EXPECT_EQ(value, 0x01020304u);

    // The held handle stays, with its position.
    EXPECT_EQ(file.Open(path_.c_str(), nullptr, 0x100001, kOsOpenExisting), isr::kAlreadyOpen);
    std::uint64_t remaining = 0;
    ASSERT_EQ(stream.GetRemaining(&remaining), isr::kOk);
    // Nine bytes less the four already read: the refused second open has not moved the position.
    EXPECT_EQ(remaining, 5u);
    ASSERT_EQ(stream.Seek(-3, 2), isr::kOk);
    EXPECT_EQ(stream.ReadUInt32BE(&value), isr::kShortValue);

    EXPECT_EQ(file.Close(), isr::kOk);
    unsigned char buffer[4];
    std::uint64_t count = 9;
    // A read on a closed file stream succeeds with zero bytes, whereas a seek on one that is not
    // open gives kNotOpen.
    EXPECT_EQ(file.Read(buffer, sizeof(buffer), &count), isr::kOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file.Reopen(path_.c_str(), nullptr, 0x100001, kOsOpenExisting), isr::kOk);
    ASSERT_EQ(file.Read(buffer, sizeof(buffer), &count), isr::kOk);
    EXPECT_EQ(count, 4u);
}

TEST_F(FileInputStreamTest, SeeksWithinTheFileOnly) {
    FileInputStream file;
    EXPECT_EQ(file.Seek(0, 0), isr::kNotOpen);
    OsFile* handle = OsFileOpen(path_.c_str(), nullptr, 1, kOsOpenExisting);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(file.Attach(nullptr, true), isr::kInvalidArgument);
    // Passing false lends the handle, so the test keeps the duty to close it.
    ASSERT_EQ(file.Attach(handle, false), isr::kOk);
    EXPECT_EQ(file.Seek(sizeof(kStreamBytes), 0), isr::kOk);
    // The position is already 9, so one more from there lies outside the file.
    EXPECT_EQ(file.Seek(1, 1), isr::kInvalidArgument);
    std::uint64_t position = 0;
    ASSERT_EQ(file.Tell(&position), isr::kOk);
    EXPECT_EQ(position, sizeof(kStreamBytes));
    // A borrowed handle outlives the stream's close.
    EXPECT_EQ(file.Close(), isr::kOk);
    EXPECT_EQ(OsFileSeek(handle, 0, 0), 0);
    EXPECT_EQ(OsFileClose(handle), 0);
}

TEST_F(FileInputStreamTest, HostServiceStreamsReadBothByteOrdersAndSeekWithinTheFile) {
    AndvarInputStream andvar;
    EXPECT_EQ(andvar.Attach(nullptr), isr::kInvalidArgument);
    EXPECT_EQ(andvar.Seek(0, 0), isr::kNotOpen);
    OsFile* file = openHostFile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(andvar.Attach(file), isr::kOk);
    // Refused even for the handle it already holds; the stream has to be closed before another
    // attach.
    EXPECT_EQ(andvar.Attach(file), isr::kAlreadyOpen);
    BinaryInputStream stream(&andvar);

    std::uint32_t value = 0;
    ASSERT_EQ(stream.ReadUInt32BE(&value), isr::kOk);
    EXPECT_EQ(value, 0x01020304u);
    ASSERT_EQ(stream.Seek(0, 0), isr::kOk);
    ASSERT_EQ(stream.ReadUInt32(&value), isr::kOk);
    EXPECT_EQ(value, 0x04030201u);
    ASSERT_EQ(stream.Seek(-3, 2), isr::kOk);
    EXPECT_EQ(stream.ReadUInt32BE(&value), isr::kShortValue);

    EXPECT_EQ(stream.Seek(sizeof(kStreamBytes), 0), isr::kOk);
    std::uint64_t remaining = 1;
    ASSERT_EQ(stream.GetRemaining(&remaining), isr::kOk);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(stream.Seek(sizeof(kStreamBytes) + 1, 0), isr::kInvalidArgument);
    std::uint64_t position = 0;
    ASSERT_EQ(stream.Tell(&position), isr::kOk);
    EXPECT_EQ(position, sizeof(kStreamBytes));
    std::uint64_t count = 7;
    // Direct reads are refused before the missing callback matters, and the count is cleared.
    EXPECT_EQ(andvar.ReadDirect(nullptr, nullptr, 4, &count), isr::kNotSupported);
    EXPECT_EQ(count, 0u);

    // Closing forgets the handle without closing it.
    EXPECT_EQ(andvar.Close(), isr::kOk);
    unsigned char byte = 0;
    EXPECT_EQ(andvar.Read(&byte, 1, &count), isr::kOk);
    EXPECT_EQ(count, 0u);
    // The handle still reads after the stream let go of it; the fixture closes it later.
    EXPECT_EQ(HostFileRead(file, &byte, 1, 0, &count), 0u);
    EXPECT_EQ(byte, 0x01);
}

// The same skips over a memory stream, a file stream and a host-service stream, directly and
// through a binary stream: within the data, to its end, past its end.
TEST_F(FileInputStreamTest, SkipStreamBytesOverMemoryAndFileStreams) {
    // A missing stream is refused even for a skip of zero bytes, which succeeds on a real stream
    // below.
    EXPECT_EQ(SkipStreamBytes(nullptr, 0), isr::kInvalidArgument);
    EXPECT_EQ(SkipStreamBytes(nullptr, 4), isr::kInvalidArgument);

    MemoryInputStream memory;
    ASSERT_EQ(memory.SetBuffer(kStreamBytes, sizeof(kStreamBytes), false), isr::kOk);
    FileInputStream file;
    ASSERT_EQ(file.Open(path_.c_str(), nullptr, 0x100001, kOsOpenExisting), isr::kOk);
    AndvarInputStream andvar;
    ASSERT_EQ(andvar.Attach(openHostFile()), isr::kOk);
    BinaryInputStream overMemory(&memory);
    BinaryInputStream overFile(&file);
    BinaryInputStream overAndvar(&andvar);
    for (IInputStream* stream :
         std::vector<IInputStream*>{&memory, &file, &andvar, &overMemory, &overFile, &overAndvar}) {
        // Each wrapper shares its position with the stream it wraps, which an earlier round has
        // already moved, so each round starts with a rewind.
        ASSERT_EQ(stream->Seek(0, 0), isr::kOk);
        EXPECT_EQ(SkipStreamBytes(stream, 0), isr::kOk);
        // Skipping two leads to byte 0x03 at offset 2; reading it moves to 3, and skipping six
        // more ends exactly at 9.
        EXPECT_EQ(SkipStreamBytes(stream, 2), isr::kOk);
        std::uint8_t byte = 0;
        std::uint64_t count = 0;
        ASSERT_EQ(stream->Read(&byte, 1, &count), isr::kOk);
        EXPECT_EQ(byte, 0x03);
        EXPECT_EQ(SkipStreamBytes(stream, 6), isr::kOk);
        std::uint64_t remaining = 1;
        ASSERT_EQ(stream->GetRemaining(&remaining), isr::kOk);
        EXPECT_EQ(remaining, 0u);
        ASSERT_EQ(stream->Seek(7, 0), isr::kOk);
        // 7 + 3 is 10, one past the end. The skip is refused as a whole and the position stays at
        // 7, not at the end.
        EXPECT_EQ(SkipStreamBytes(stream, 3), isr::kInvalidArgument);
        std::uint64_t position = 0;
        ASSERT_EQ(stream->Tell(&position), isr::kOk);
        EXPECT_EQ(position, 7u);
    }
}

TEST(SkipStreamBytes, FallsBackToDirectAndBlockReadsWhereTheStreamCannotSeek) {
    const std::string bytes(10000, 'x');
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct reads" : "block reads");
        // The end answer is kOk with no bytes, so a skip that trusted the result alone would never
        // finish.
        PiecewiseStream stream(bytes, 3000, isr::kOk, direct);
        EXPECT_EQ(SkipStreamBytes(&stream, 9000), isr::kOk);
        std::uint64_t position = 0;
        ASSERT_EQ(stream.Tell(&position), isr::kOk);
        EXPECT_EQ(position, 9000u);
        // Just 1000 bytes are left, one too few. Without seeking, the shortage shows up while
        // reading, hence kReadFailed and not the kInvalidArgument of seekable streams.
        EXPECT_EQ(SkipStreamBytes(&stream, 1001), isr::kReadFailed);
    }
}

}  // namespace
