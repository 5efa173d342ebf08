// The inflate operations over streams that others made: the zlib format by zlib's own
// compress (python3's zlib module), the gzip format by Debian's gzip tool, which deflates with
// its own code. The body holds varied bytes, a long run and a tail, so that it spans many
// input and output blocks.
#include "update/download/inflate/UpdaterInflateStream.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "libwardhook/tutils/CBuffer.h"
#include "support/PythonOracle.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

// Makes reference streams once for the suite, then drives InflateOpen, InflateBlock and
// InflateClose over them and compares the CBuffer they fill with the plain body. SetUpTestSuite
// fills a shared map that the tests only read, so they can run in any order. Compressed bytes go
// in through feed(), except in the unknown-mode test, which calls InflateBlock directly. Each test
// has its own stream and output.
class UpdaterInflateStreamSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::TempDir dir;
        // The seeded generator and gzip's -n, which leaves out name and time, keep the inputs the
        // same on each run. The body is 10000 + 30000 + 15 = 40015 bytes. Random bytes hardly
        // shrink, so the compressed forms stay above 10000 bytes, while the zero run packs to very
        // little.
        test_support::runPython(
            "import os, random, subprocess, zlib\n"
            "folder = '" +
            dir.path().string() +
            "'\n"
            "plain = random.Random(7).randbytes(10000) + bytes(30000) + b'end of the body'\n"
            "gzip = subprocess.run(['gzip', '-9', '-n', '-c'], input=plain, capture_output=True,\n"
            "                      check=True).stdout\n"
            "vectors = {'plain': plain, 'zlib': zlib.compress(plain), 'gzip': gzip}\n"
            "word = b'pico update dictionary'\n"
            "with_dictionary = zlib.compressobj(zdict=word)\n"
            "vectors['dictionary'] = with_dictionary.compress(word * 3) + with_dictionary.flush()\n"
            "for name, data in vectors.items():\n"
            "    open(os.path.join(folder, name), 'wb').write(data)\n");
        vectors_ = new std::map<std::string, std::string>;
        for (const char* name : {"plain", "zlib", "gzip", "dictionary"})
            (*vectors_)[name] = test_support::readFile(dir.path() / name);
    }
    static void TearDownTestSuite() {
        delete vectors_;
        vectors_ = nullptr;
    }
    // at() throws for a name that was not loaded, where operator[] would quietly add an empty
    // vector.
    static const std::string& vector(const std::string& name) { return vectors_->at(name); }

    // Feeds the bytes in pieces of `piece` (all at once for 0): the first failure, else 0.
    static std::uint32_t feed(UpdaterInflateStream& stream, const std::string& bytes,
                              std::size_t piece, CBuffer& output) {
        // Empty input with piece 0 gives a step of 0, but the loop is then never entered, so it
        // cannot spin.
        const std::size_t step = piece == 0 ? bytes.size() : piece;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            // The last piece may be shorter: 2500 bytes in pieces of 1000 go in as 1000, 1000 and
            // 500.
            const std::size_t length = std::min(step, bytes.size() - at);
            if (const std::uint32_t code = InflateBlock(stream, bytes.data() + at, length, output))
                return code;
        }
        return 0;
    }
    // The length is passed explicitly because the body holds zero bytes, at which a C string would
    // end.
    static std::string text(const CBuffer& buffer) {
        return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
    }

    static inline std::map<std::string, std::string>* vectors_ = nullptr;
};

TEST_F(UpdaterInflateStreamSuite, InflatesEitherFormatFedInPiecesOfAnySize) {
    // Without more than two blocks of input, the piece sizes below would not exercise the crossing
    // from one block to the next.
    ASSERT_GT(vector("zlib").size(), 2 * kInflateBlockSize);
    for (const auto& [mode, format] :
         {std::pair{kInflateZlib, "zlib"}, std::pair{kInflateGzip, "gzip"}}) {
        // Single bytes split the header and the check value across calls, while 0 hands over more
        // than two blocks in one call.
        for (const std::size_t piece :
             {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kInflateBlockSize}) {
            SCOPED_TRACE(std::string(format) + " in pieces of " + std::to_string(piece));
            UpdaterInflateStream stream;
            // A start value other than 0 shows that InflateOpen itself writes the status.
            std::uint32_t status = 99;
            ASSERT_EQ(InflateOpen(stream, mode, &status), 0u);
            EXPECT_EQ(status, 0u);
            CBuffer output;
            EXPECT_EQ(feed(stream, vector(format), piece, output), 0u);
            EXPECT_TRUE(stream.ended);
            EXPECT_EQ(text(output), vector("plain"));
            InflateClose(stream);
            EXPECT_FALSE(stream.valid);
            // Closing a stream that is already closed must be harmless.
            InflateClose(stream);
        }
    }
}

// What follows the end of the stream is not inflated; a stream cut short inflates what came
// and does not count as ended.
TEST_F(UpdaterInflateStreamSuite, StopsAtTheEndAndTellsACutStream) {
    UpdaterInflateStream stream;
    ASSERT_EQ(InflateOpen(stream, kInflateGzip, nullptr), 0u);
    CBuffer output;
    EXPECT_EQ(feed(stream, vector("gzip") + "more bytes after the end", 0, output), 0u);
    EXPECT_TRUE(stream.ended);
    EXPECT_EQ(text(output), vector("plain"));
    // Also when they come in a later block.
    EXPECT_EQ(feed(stream, vector("gzip"), 0, output), 0u);
    // The output was not emptied in between, so inflating the second copy would have doubled the
    // text.
    EXPECT_EQ(text(output), vector("plain"));

    // Opening again starts a new stream.
    ASSERT_EQ(InflateOpen(stream, kInflateZlib, nullptr), 0u);
    EXPECT_FALSE(stream.ended);
    output.Empty();
    const std::string& zlib = vector("zlib");
    // A zlib stream ends in a 4-byte check value, so cutting 9 bytes also takes 5 bytes of the
    // deflate data.
    EXPECT_EQ(feed(stream, zlib.substr(0, zlib.size() - 9), 1000, output), 0u);
    EXPECT_FALSE(stream.ended);
    EXPECT_GT(output.GetLength(), 0u);
    EXPECT_TRUE(vector("plain").starts_with(text(output)));
    InflateClose(stream);
}

TEST_F(UpdaterInflateStreamSuite, ADamagedStreamGives0x1004) {
    const std::string& zlib = vector("zlib");
    const std::string& gzip = vector("gzip");
    // Takes the bytes by value, so the shared vector stays intact. XOR with a nonzero mask is
    // certain to change the byte.
    auto flipped = [](std::string bytes, std::size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        return bytes;
    };
    // The flips hit chosen fields. The first zlib byte 0x78 becomes 0x2D, which no longer names
    // the deflate method. The last zlib byte belongs to its check value, and the eighth from the
    // end of a gzip stream starts its CRC.
    const struct {
        const char* name;
        std::uint32_t mode;
        std::string bytes;
    } cases[] = {
        {"gzip read as zlib", kInflateZlib, gzip},
        {"zlib read as gzip", kInflateGzip, zlib},
        {"zlib header", kInflateZlib, flipped(zlib, 0)},
        {"zlib check value", kInflateZlib, flipped(zlib, zlib.size() - 1)},
        {"gzip check value", kInflateGzip, flipped(gzip, gzip.size() - 8)},
        {"preset dictionary", kInflateZlib, vector("dictionary")},
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        UpdaterInflateStream stream;
        ASSERT_EQ(InflateOpen(stream, damaged.mode, nullptr), 0u);
        CBuffer output;
        // A wrong check value shows up only after the body has been inflated, a wrong header
        // before any output. The prefix test below holds for both, since an empty text is a prefix
        // too.
        EXPECT_EQ(feed(stream, damaged.bytes, kInflateBlockSize, output),
                  updater_result::kBodyDecodeFailed);
        // What came before the damage stays.
        EXPECT_TRUE(vector("plain").starts_with(text(output)));
        InflateClose(stream);
    }
}

TEST_F(UpdaterInflateStreamSuite, AnUnknownModeIsRefusedWith3) {
    for (const std::uint32_t mode : {0u, 3u, 15u, 31u}) {
        SCOPED_TRACE(mode);
        UpdaterInflateStream stream;
        std::uint32_t status = 0;
        // Two codes come back: the return value says that opening failed, the status gives the
        // reason.
        EXPECT_EQ(InflateOpen(stream, mode, &status), kInflateOpenFailed);
        EXPECT_EQ(status, 3u);
        EXPECT_FALSE(stream.valid);
        CBuffer output;
        // A stream that failed to open must refuse input, even a valid one, without touching the
        // output, and can still be closed.
        EXPECT_EQ(InflateBlock(stream, vector("zlib").data(), vector("zlib").size(), output),
                  updater_result::kBodyDecodeFailed);
        EXPECT_EQ(output.GetLength(), 0u);
        InflateClose(stream);
    }
}

// A buffer whose memory has run out.
class FullBuffer : public CBuffer {
public:
    // Both ways of getting memory fail, so the buffer can neither make its first allocation nor
    // grow.
    void* Realloc(void*, std::size_t) override { return nullptr; }
    void* Malloc(std::size_t) override { return nullptr; }
};

TEST_F(UpdaterInflateStreamSuite, AnOutputThatCannotGrowGives0x3101) {
    UpdaterInflateStream stream;
    ASSERT_EQ(InflateOpen(stream, kInflateGzip, nullptr), 0u);
    FullBuffer output;
    EXPECT_EQ(feed(stream, vector("gzip"), 0, output), updater_result::kOutOfMemory);
    EXPECT_EQ(output.GetLength(), 0u);
    InflateClose(stream);
}

}  // namespace
