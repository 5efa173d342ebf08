// The update-file container on files that make_update_files.py wrote and gpg signed: the
// markers, the header-only window, the payload's length and CRC-32, the signature, and the
// container looked for only inside what the signature covers.

#include "legacy/text/UpdateFile.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/text/IniFile.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "support/FileTestSupport.h"

namespace {

namespace ufr = update_file_result;
using signed_container_test::fixture;
using signed_container_test::signedFixture;

class UpdateFileTest : public ::testing::Test {
protected:
    void TearDown() override { IniFileCacheClear(); }

    std::string write(const std::string& name, const std::string& bytes) {
        return folder_.addFile(name, bytes).string();
    }
    std::string out(const std::string& name) const { return (folder_.path() / name).string(); }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The payload as the content file holds it: after the data marker, "filesize" bytes.
    static std::string expectedPayload(const std::string& name) {
        const std::string content = fixture("src/" + name + ".nup");
        const std::size_t marker = content.find(std::string("\x1A\0", 2));
        return content.substr(marker + 2);
    }

    signed_container_test::ScopedTestTrust trust_;
    test_support::TempFolder folder_;
};

struct UpdateFileCase {
    const char* name;
    std::uint32_t result;
};

TEST_F(UpdateFileTest, SignedFilesExtractOrFailAsTheirHeaderSays) {
    const UpdateFileCase cases[] = {
        {"plain", ufr::kOk},
        {"capitals", ufr::kOk},          // "[UPDATE_INFO]" and "[Update_DATA]"
        {"stray", ufr::kOk},             // '[' that begin no marker
        {"far-marker", ufr::kOk},        // a full read sees the marker beyond 4,096 bytes
        {"empty", ufr::kOk},             // filesize 0, crc 0
        {"no-zero", ufr::kFormat},       // data marker without its closing 0x00
        {"empty-no-crc", ufr::kFormat},  // crc defaults to all ones
        {"hex-crc", ufr::kFormat},       // "0x..." reads as 0
        {"short", ufr::kFormat},         // one byte fewer than filesize
    };
    for (const UpdateFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string update = write(std::string(c.name) + ".nup", signedFixture(c.name));
        const std::string payload = out(std::string(c.name) + ".out");
        EXPECT_EQ(ExtractUpdateFile(update.c_str(), payload.c_str(), nullptr, 0, 0), c.result);
        EXPECT_EQ(ExtractUpdateFile(update.c_str(), kUpdateFileVerifyOnly, nullptr, 0, 0),
                  c.result);
        if (c.result == ufr::kOk) {
            EXPECT_TRUE(read(payload) == expectedPayload(c.name));
        } else {
            EXPECT_FALSE(boost::filesystem::exists(payload));
        }
    }
}

TEST_F(UpdateFileTest, HeaderOnlyReadsTheFirst4096Bytes) {
    // Unsigned contents: a header read checks no signature. The far marker starts at 4,078,
    // whose 19 bytes no longer fit in 4,096.
    const std::string plain = write("plain.nup", fixture("src/plain.nup"));
    const std::string far = write("far.nup", fixture("src/far-marker.nup"));
    char header[1024];
    ASSERT_EQ(ExtractUpdateFile(plain.c_str(), nullptr, header, sizeof(header), 0), ufr::kOk);
    EXPECT_EQ(IniGetInt("update_info", "build", 0, header), 712);
    EXPECT_EQ(read(header).rfind("[update_info]\r\n", 0), 0u);
    IniWriteString(nullptr, nullptr, nullptr, header);
    boost::filesystem::remove(header);
    EXPECT_EQ(ExtractUpdateFile(far.c_str(), nullptr, header, sizeof(header), 0), ufr::kFormat);
    EXPECT_EQ(header[0], 0);

    // The same container signed: a full call finds the marker.
    const std::string farSigned = write("far-signed.nup", signedFixture("far-marker"));
    EXPECT_EQ(ExtractUpdateFile(farSigned.c_str(), nullptr, nullptr, 0, 0), ufr::kFormat);
    EXPECT_EQ(ExtractUpdateFile(farSigned.c_str(), out("far.out").c_str(), nullptr, 0, 0),
              ufr::kOk);
}

TEST_F(UpdateFileTest, TemporaryHeaderIsDeletedUnlessAskedFor) {
    const std::string update = write("plain.nup", signedFixture("plain"));
    char header[1024];
    ASSERT_EQ(ExtractUpdateFile(update.c_str(), kUpdateFileVerifyOnly, header, sizeof(header), 0),
              ufr::kOk);
    EXPECT_NE(std::string(header).find("NSFX"), std::string::npos);
    EXPECT_EQ(IniGetInt("update_info", "filesize", 0, header), 3000);
    IniWriteString(nullptr, nullptr, nullptr, header);
    EXPECT_TRUE(boost::filesystem::remove(header));
}

TEST_F(UpdateFileTest, SignatureIsCheckedWheneverAPayloadIsWritten) {
    std::string flipped = signedFixture("plain");
    flipped[flipped.size() - 1] ^= 0x01;
    const std::string tampered = write("flipped.nup", flipped);
    const std::string unsignedFile = write("unsigned.nup", fixture("src/plain.nup"));
    const std::string payload = out("payload.out");

    EXPECT_EQ(ExtractUpdateFile(tampered.c_str(), payload.c_str(), nullptr, 0, 0),
              ufr::kBadSignature);
    EXPECT_EQ(ExtractUpdateFile(tampered.c_str(), kUpdateFileVerifyOnly, nullptr, 0, 0),
              ufr::kBadSignature);
    // The skip flag lets a check pass where nothing is written, never a payload file.
    EXPECT_EQ(ExtractUpdateFile(unsignedFile.c_str(), kUpdateFileVerifyOnly, nullptr, 0, 1),
              ufr::kOk);
    EXPECT_EQ(ExtractUpdateFile(unsignedFile.c_str(), payload.c_str(), nullptr, 0, 1),
              ufr::kBadSignature);
    EXPECT_FALSE(boost::filesystem::exists(payload));

    EXPECT_NE(VerifyUpdateFileSignature(unsignedFile.c_str()), 0);
    EXPECT_NE(VerifyUpdateFileSignature(tampered.c_str()), 0);
    EXPECT_EQ(VerifyUpdateFileSignature(write("good.nup", signedFixture("plain")).c_str()), 0);
    EXPECT_EQ(VerifyUpdateFileSignature(out("missing").c_str()), 9);
    ClearSignedContainerTrust();
    EXPECT_NE(VerifyUpdateFileSignature(out("good.nup").c_str()), 0);
}

TEST_F(UpdateFileTest, ForgedContainerBeforeTheSignedStreamIsNotRead) {
    // A complete container of the forger's in a private packet (tag 60, which the stream
    // check passes over) ahead of a genuine signed stream: only the signed one may come out.
    const std::string evil = "EVIL PAYLOAD";
    std::string body = "[update_info]\r\nfilesize=" + std::to_string(evil.size()) + "\r\ncrc=" +
                       std::to_string(crc32(0, reinterpret_cast<const Bytef*>(evil.data()),
                                            static_cast<uInt>(evil.size()))) +
                       "\r\n[update_data]\r\n\x1A" + std::string(1, '\0') + evil;
    ASSERT_LT(body.size(), 192u);
    const std::string packet =
        std::string(1, static_cast<char>(0xC0 | 60)) + static_cast<char>(body.size()) + body;
    const std::string update = write("forged.nup", packet + signedFixture("plain"));
    const std::string payload = out("payload.out");
    ASSERT_EQ(ExtractUpdateFile(update.c_str(), payload.c_str(), nullptr, 0, 0), ufr::kOk);
    EXPECT_TRUE(read(payload) == expectedPayload("plain"));
}

TEST_F(UpdateFileTest, MissingFileGives4113) {
    EXPECT_EQ(ExtractUpdateFile(out("missing").c_str(), nullptr, nullptr, 0, 0), ufr::kOpenFailed);
    EXPECT_EQ(SetSignedContainerTrust(SignedContainerTrust{}), false);
}

}  // namespace
