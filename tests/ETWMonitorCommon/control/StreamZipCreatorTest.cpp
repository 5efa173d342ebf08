#include "ETWMonitorCommon/control/StreamZipCreator.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "legacy/CFileStream.h"
#include "legacy/OsTime.h"
#include "support/PythonOracle.h"

namespace {

namespace fs = std::filesystem;

// A file stream that counts its reads and can be told to come up short from one on.
class ZipInputStream : public CFileStream {
public:
    std::int64_t Read(std::int64_t offset, void* buffer, std::uint64_t length) override {
        ++reads;
        if (failFromRead > 0 && reads >= failFromRead) {
            return length > 0 ? static_cast<std::int64_t>(length) - 1 : -1;
        }
        return CFileStream::Read(offset, buffer, length);
    }
    int reads = 0;
    int failFromRead = 0;
};

std::string zipRandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(engine());
    }
    return bytes;
}

std::string zipCompressibleBytes(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < size; ++i) {
        bytes += fmt::format("line {} of a compressible input\n", i % 97);
    }
    bytes.resize(size);
    return bytes;
}

int runZipTool(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str());
}

class StreamZipCreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ASSERT_EQ(output_.Open(archive_.c_str(), nullptr, 0xB0, 0), 0);
    }

    std::string addInput(const std::string& name, const std::string& content) {
        const fs::path path = dir_.path() / name;
        test_support::writeFile(path, content);
        return path.string();
    }

    std::string archiveBytes() {
        output_.Flush();
        return test_support::readFile(archive_);
    }

    test_support::TempDir dir_;
    const std::string archive_ = (dir_.path() / "out.zip").string();
    CFileStream output_;
};

TEST_F(StreamZipCreatorTest, StandardToolsReadEveryEntryBack) {
    struct Case {
        const char* name;
        std::string content;
        int method;        // what the entry must end up with
        int readsPerPass;  // CRC pass; the compressed data pass reads again unless buffered
    };
    const std::vector<Case> cases = {
        {"empty.bin", "", 0, 0},
        {"noise.bin", zipRandomBytes(3000, 1), 0, 1},
        {"exact.txt", zipCompressibleBytes(65535), 8, 1},
        {"over.txt", zipCompressibleBytes(65536), 8, 2},
    };
    for (const char* password : {"s3cret pass", ""}) {
        SCOPED_TRACE(password);
        ASSERT_EQ(output_.Write(0, nullptr, 0), 0);
        const bool encrypted = *password != '\0';
        StreamZipCreator writer =
            encrypted ? StreamZipCreator(&output_, password, 8) : StreamZipCreator(&output_, 8);
        ASSERT_TRUE(writer.ready());
        for (const Case& c : cases) {
            ZipInputStream input;
            ASSERT_EQ(input.Open(addInput(c.name, c.content).c_str(), nullptr, 0x5010, 0), 0);
            ASSERT_EQ(writer.addFile(input), 0) << c.name;
            const int passes = c.method == 8 && c.readsPerPass > 1 ? 2 : 1;
            EXPECT_EQ(input.reads, c.readsPerPass * passes + (c.method == 0 ? c.readsPerPass : 0))
                << c.name;
        }
        ASSERT_EQ(writer.finish(), 0);
        EXPECT_EQ(writer.finish(), 7010);
        ZipInputStream late;
        ASSERT_EQ(late.Open(addInput("late", "x").c_str(), nullptr, 0x5010, 0), 0);
        EXPECT_EQ(writer.addFile(late), 5000);
        const std::string archive = archiveBytes();

        const std::string pass = encrypted ? fmt::format("-P '{}' ", password) : "";
        EXPECT_EQ(runZipTool(fmt::format("unzip -t {}'{}'", pass, archive_)), 0);
        for (const Case& c : cases) {
            const fs::path extracted = dir_.path() / (std::string(c.name) + ".out");
            const std::string extract = fmt::format("unzip -p {}'{}' '{}' > '{}'", pass, archive_,
                                                    c.name, extracted.string());
            ASSERT_EQ(std::system(extract.c_str()), 0);
            EXPECT_EQ(test_support::readFile(extracted), c.content) << c.name;
        }
        const std::string info =
            test_support::runPython(fmt::format("import subprocess\n"
                                                "print(subprocess.run(['zipinfo', '-v', '{}'], "
                                                "capture_output=True, text=True).stdout)\n",
                                                archive_));
        EXPECT_NE(info.find("PKWARE 64-bit sizes"), std::string::npos) << info;
        EXPECT_NE(info.find("compression method:                             deflated"),
                  std::string::npos)
            << info;

        // zipfile checks the twelfth header byte against the CRC before it decrypts.
        const std::string report = test_support::runPython(
            fmt::format("import zipfile\n"
                        "z = zipfile.ZipFile('{}')\n"
                        "for i in z.infolist():\n"
                        "    data = z.read(i.filename, pwd=b'{}' or None)\n"
                        "    print(i.filename, i.compress_type, hex(i.flag_bits), i.file_size,\n"
                        "          i.compress_size, len(data), i.extra[:2].hex())\n",
                        archive_, password));
        const int overhead = encrypted ? 12 : 0;
        const std::string flags = encrypted ? "0x801" : "0x800";
        std::string expected;
        for (const Case& c : cases) {
            const auto line =
                fmt::format("{} {} {} {} ", c.name, c.method, flags, c.content.size());
            const std::size_t at = report.find(line);
            ASSERT_NE(at, std::string::npos) << line << "\n" << report;
            const std::string rest =
                report.substr(at + line.size(), report.find('\n', at) - at - line.size());
            const std::size_t compressed = std::stoul(rest);
            if (c.method == 0) {
                EXPECT_EQ(compressed, c.content.size() + overhead) << c.name;
            } else {
                EXPECT_LT(compressed, c.content.size()) << c.name;
            }
            EXPECT_NE(rest.find(fmt::format(" {} 0100", c.content.size())), std::string::npos)
                << rest;
        }
        EXPECT_EQ(archive.substr(archive.size() - 22, 4), "PK\x05\x06");
    }
}

TEST_F(StreamZipCreatorTest, FailedEntryLeavesTheArchiveAsItWas) {
    StreamZipCreator writer(&output_, "pw", 8);
    ZipInputStream good;
    ASSERT_EQ(good.Open(addInput("good.txt", "good content").c_str(), nullptr, 0x5010, 0), 0);
    ASSERT_EQ(writer.addFile(good), 0);
    const std::string before = archiveBytes();

    // The CRC pass reads 2 chunks; the third read, in the compression pass, comes up short,
    // and so do those of the stored retry.
    ZipInputStream failing;
    ASSERT_EQ(
        failing.Open(addInput("big.txt", zipCompressibleBytes(100000)).c_str(), nullptr, 0x5010, 0),
        0);
    failing.failFromRead = 3;
    EXPECT_EQ(writer.addFile(failing), 9001);
    EXPECT_TRUE(archiveBytes() == before);
    EXPECT_EQ(output_.Seek(0, 1), static_cast<std::int64_t>(before.size()));

    // Without random bytes no header the password could check can be made.
    StreamZipCreator noRandom(&output_, "pw", 8,
                              [](void*, std::size_t) -> std::int64_t { return -1; });
    ZipInputStream other;
    ASSERT_EQ(other.Open(addInput("other.txt", "other").c_str(), nullptr, 0x5010, 0), 0);
    EXPECT_EQ(noRandom.addFile(other), zip_result::kNoRandomBytes);
    EXPECT_TRUE(archiveBytes() == before);
    StreamZipCreator shortRandom(&output_, "pw", 0, [](void*, std::size_t n) -> std::int64_t {
        return static_cast<std::int64_t>(n) - 1;
    });
    EXPECT_EQ(shortRandom.addFile(other), zip_result::kNoRandomBytes);
    EXPECT_TRUE(archiveBytes() == before);

    ASSERT_EQ(writer.finish(), 0);
    EXPECT_GT(archiveBytes().size(), before.size());
    EXPECT_EQ(runZipTool(fmt::format("unzip -t -P pw '{}'", archive_)), 0);
    EXPECT_EQ(test_support::runPython(fmt::format(
                  "import zipfile\nprint(zipfile.ZipFile('{}').namelist())\n", archive_)),
              "['good.txt']\n");
}

TEST_F(StreamZipCreatorTest, UnusablePasswordsAndEmptyArchivesLeaveNoOutput) {
    {
        StreamZipCreator writer(&output_, 8);
        EXPECT_EQ(writer.finish(), 5000);
        EXPECT_EQ(archiveBytes(), "");
    }
    for (const std::string& password :
         {std::string(), std::string(128, 'p'), std::string("p\xc3\xa4ss")}) {
        StreamZipCreator writer(&output_, password, 8);
        EXPECT_FALSE(writer.ready());
        ZipInputStream input;
        ASSERT_EQ(input.Open(addInput("in.txt", "text").c_str(), nullptr, 0x5010, 0), 0);
        writer.addFile(input);
        EXPECT_EQ(writer.finish(), 7010);
        EXPECT_EQ(archiveBytes(), "");
    }
    StreamZipCreator longest(&output_, std::string(127, 'p'), 8);
    EXPECT_TRUE(longest.ready());
    StreamZipCreator cut(&output_, std::string("abc\0def", 7), 8);
    EXPECT_TRUE(cut.ready());
}

TEST_F(StreamZipCreatorTest, EntryNameAndTime) {
    StreamZipCreator writer(&output_, 0);
    ZipInputStream input;
    ASSERT_EQ(input.Open(addInput("source.dat", "abc").c_str(), nullptr, 0x5010, 0), 0);
    // 2023-06-15 13:45:59 UTC
    const std::uint64_t time = UnixTimeToFileTime(1686836759);
    ASSERT_EQ(writer.addFile(input, "given/näme.txt", &time), 0);
    ASSERT_EQ(writer.addFile(input), 0);
    ASSERT_EQ(writer.finish(), 0);
    const std::string archive = archiveBytes();
    const auto dosTime = static_cast<std::uint16_t>(static_cast<unsigned char>(archive[10]) |
                                                    static_cast<unsigned char>(archive[11]) << 8);
    EXPECT_EQ(dosTime & 0x1F, 29);
    EXPECT_EQ(dosTime >> 5 & 0x3F, 45);
    EXPECT_EQ(dosTime >> 11, 13);
    const std::string listing = test_support::runPython(
        fmt::format("import zipfile\n"
                    "for i in zipfile.ZipFile('{}').infolist(): print(i.filename, i.date_time)\n",
                    archive_));
    EXPECT_EQ(listing.substr(0, listing.find('\n')), "given/näme.txt (2023, 6, 15, 13, 45, 58)");
    EXPECT_NE(listing.find("\nsource.dat ("), std::string::npos) << listing;
}

}  // namespace
