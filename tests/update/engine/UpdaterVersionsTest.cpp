// Version parsing and formatting, names of this platform, and the hex digests against the
// Debian tools (sha1sum, md5sum, openssl dgst).

#include "update/engine/UpdaterVersions.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

// Checks the version packing, the name helpers and the digest helpers against fixed expectations
// and command line tools. A four-part version fills a 64-bit number with 16 bits per part, the
// first part highest, while a document version gives its third part the low 32 bits. The digest
// test writes the same bytes to a file that it hashes in memory, and toolDigest supplies the
// expected text.
TEST(UpdaterVersions, ParsesAndFormats) {
    struct Case {
        const char* text;
        std::uint64_t version;
        const char* formatted;
    };
    // Parts wrap at 16 bits: 70000 - 65536 = 4464. Prefixes choose the base, so 0x10 is 16 and 010
    // is 8. Parsing stops at the first part that is no number, which drops the 5 of "3.y.5", and a
    // part beyond 32 bits makes the whole version 0.
    const Case cases[] = {
        {"1.2.3.4", 0x0001000200030004ull, "1.2.3.4"},
        {"1.2", 0x0001000200000000ull, "1.2.0.0"},
        {"70000.1", (4464ull << 48) | (1ull << 32), "4464.1.0.0"},
        {"0x10.010.9", (16ull << 48) | (8ull << 32) | (9ull << 16), "16.8.9.0"},
        {"x.1", 0, "0.0.0.0"},
        {"3.y.5", 3ull << 48, "3.0.0.0"},
        {"5000000000.1", 0, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UpdaterParseVersion(c.text), c.version);
        char text[32];
        ASSERT_TRUE(FormatVersion(c.version, text, sizeof(text)));
        EXPECT_STREQ(text, c.formatted);
    }
    char cut[4];
    EXPECT_TRUE(FormatVersion(0x0001000200030004ull, cut, sizeof(cut)));
    EXPECT_STREQ(cut, "1.2");

    // 100000 does not fit in 16 bits and would wrap in the four-part form; here it survives the
    // round trip.
    const std::uint64_t document = ParseDocumentVersion("2.7.100000");
    EXPECT_EQ(document, (2ull << 48) | (7ull << 32) | 100000);
    char text[32];
    ASSERT_TRUE(FormatDocumentVersion(document, text, sizeof(text)));
    EXPECT_STREQ(text, "2.7.100000");

    std::uint64_t build = 0;
    ParseDottedBuild("3.0.40000.7", &build);
    EXPECT_EQ(build, (3ull << 48) | (40000ull << 16) | 7);
    // The variable still holds the previous build, so this also shows that absent parts are set to
    // zero.
    ParseDottedBuild("1.2", &build);
    EXPECT_EQ(build, (1ull << 48) | (2ull << 32));
}

TEST(UpdaterVersions, NamesOfThisPlatform) {
    char tag[] = "zh-cn";
    EXPECT_STREQ(NormalizeLanguageTag(tag, sizeof(tag)), "zh_CN");
    char plain[] = "en";
    EXPECT_STREQ(NormalizeLanguageTag(plain, sizeof(plain)), "en");
    // Case does not matter and the "mobile_" prefix is optional, but the name has to end in 64.
    const std::pair<const char*, bool> loaders[] = {
        {"LOADER64", true}, {"mobile_loader64", true}, {"MOBILE_Loader64", true},
        {"loader", false},  {"loader32", false},       {"mobile_loader", false}};
    for (const auto& [name, expected] : loaders)
        EXPECT_EQ(IsLoaderModuleName(name), expected) << name;
    EXPECT_STREQ(OsName(), "mac");
    EXPECT_STREQ(ArchitectureNameOfBuild(), "x64");
    EXPECT_EQ(ArchitectureOfBuild(), 1);
    EXPECT_STREQ(LoaderBitness("anything"), "64");
}

std::string toolDigest(const std::string& command, const std::filesystem::path& file) {
    test_support::TempDir dir;
    const auto out = dir.path() / "digest.txt";
    const std::string line = command + " '" + file.string() + "' > '" + out.string() + "'";
    // A tool that is missing or fails throws here, instead of leaving an empty digest to be
    // compared.
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("tool failed: " + line);
    std::string text = test_support::readFile(out);
    // "SHA2-256(path)= hex" from openssl, "hex  path" from the coreutils.
    const auto eq = text.find("= ");
    text = eq != std::string::npos ? text.substr(eq + 2) : text.substr(0, text.find(' '));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

TEST(UpdaterVersions, DigestsMatchTheDebianTools) {
    test_support::TempDir dir;
    // The lengths cover no input, less than one block, and many blocks: 10000 bytes are 156 blocks
    // of 64 and 16 bytes over.
    for (const std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{10000}}) {
        SCOPED_TRACE(length);
        std::string data;
        // The bytes run 7, 38, 69 and so on; as 31 is odd, the long input contains all 256 values,
        // zero included.
        for (std::size_t i = 0; i < length; ++i)
            data += static_cast<char>((i * 31 + 7) & 0xFF);
        const auto file = dir.path() / "data.bin";
        test_support::writeFile(file, data);
        char hex[129];
        ASSERT_TRUE(Sha1Hex(data.data(), data.size(), hex, 41));
        std::string upper = toolDigest("sha1sum", file);
        // Sha1Hex writes upper case while the other digests match the tools' lower case. The cast
        // matters because toupper is undefined for negative char values.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex, upper);
        ASSERT_TRUE(FileSha1Hex(file.c_str(), hex, 41));
        EXPECT_EQ(hex, upper);
        ASSERT_TRUE(Md5Hex(data.data(), data.size(), hex, 33));
        EXPECT_EQ(hex, toolDigest("md5sum", file));
        ASSERT_TRUE(Sha256Hex(data.data(), data.size(), hex, 65));
        EXPECT_EQ(hex, toolDigest("openssl dgst -sha256", file));
        ASSERT_TRUE(Sha512_256Hex(data.data(), data.size(), hex, 65));
        EXPECT_EQ(hex, toolDigest("openssl dgst -sha512-256", file));
    }
    char small[64];
    // 64 digits need 65 bytes with the terminator, and SHA-1 needs 41, so both sizes are one short
    // and are refused.
    EXPECT_FALSE(Sha256Hex("a", 1, small, 64));
    EXPECT_FALSE(Sha1Hex("a", 1, small, 40));
    EXPECT_FALSE(FileSha1Hex((dir.path() / "missing").c_str(), small, sizeof(small)));
    // Without a buffer the call still reports success for a readable file; data.bin is left from
    // the last round.
    EXPECT_TRUE(FileSha1Hex((dir.path() / "data.bin").c_str(), nullptr, 0));
}

}  // namespace
