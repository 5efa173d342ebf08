#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/DumpTestSupport.h"
#include "ETWMonitorCommon/acquisition/SingleFilePacketsWriter.h"
#include "ETWMonitorCommon/acquisition/SyncedFilePacketsParser.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

using test_support::dumpPacketBytes;
using test_support::dumpRecordsReadByPython;
using test_support::hexOfBytes;
using test_support::processBytes;

// Writes go to a device that refuses them once the stream's buffer is flushed; packets
// larger than any stdio buffer reach it at once.
constexpr const char* kFullDevice = "/dev/full";
constexpr std::size_t kUnbufferedPacketSize = 70000;

std::vector<RecordingReporting::Line> linesAtLeast(const RecordingReporting& reporting, int level) {
    std::vector<RecordingReporting::Line> lines;
    for (const auto& line : reporting.lines) {
        if (line.first >= level) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(SingleFilePacketsWriter, RecordsAreTheDecimalLengthThenTheBytes) {
    test_support::TempDir dir;
    const std::filesystem::path first = dir.path() / "first.rp";
    const std::filesystem::path second = dir.path() / "second.rp";
    const std::string packet57 = dumpPacketBytes(57, 1);
    const std::string packet9 = dumpPacketBytes(9, 2);
    const std::string packet1000 = dumpPacketBytes(1000, 3);
    RecordingReporting reporting;
    {
        SingleFilePacketsWriter writer(&reporting);
        const mode_t umaskBefore = ::umask(0);  // the file's mode must not come from it
        const bool opened = writer.open(first.string());
        ::umask(umaskBefore);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(processBytes(writer, packet57));
        // Packets without bytes leave no record: "0" would merge with the next record's
        // digits, and at the end a reader would find a record that never was.
        EXPECT_TRUE(processBytes(writer, ""));
        EXPECT_TRUE(processBytes(writer, packet9));
        EXPECT_TRUE(processBytes(writer, packet1000));
        EXPECT_TRUE(processBytes(writer, ""));

        // Opening the next file flushes and closes the first.
        ASSERT_TRUE(writer.open(second.string()));
        EXPECT_EQ(test_support::readFile(first),
                  "57" + packet57 + "9" + packet9 + "1000" + packet1000);
        EXPECT_EQ(dumpRecordsReadByPython(first),
                  (std::vector<std::string>{hexOfBytes(packet57), hexOfBytes(packet9),
                                            hexOfBytes(packet1000)}));
        EXPECT_TRUE(processBytes(writer, packet9));
    }
    EXPECT_EQ(test_support::readFile(second), "9" + packet9);
    EXPECT_EQ(std::filesystem::status(first).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(linesAtLeast(reporting, ReportingLevelDebug).empty());
}

TEST(SingleFilePacketsWriter, OpenFailureIsLoggedAtDebugAndTakesNoPackets) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "missing" / "dump.rp").string();
    RecordingReporting reporting;
    SingleFilePacketsWriter writer(&reporting);
    EXPECT_FALSE(writer.open(path));
    EXPECT_EQ(reporting.lines,
              (std::vector<RecordingReporting::Line>{
                  {ReportingLevelDebug, "RawPacketsWriter: cannot create \"" + path + "\""}}));
    EXPECT_FALSE(processBytes(writer, dumpPacketBytes(20)));
}

TEST(SingleFilePacketsWriter, AWriteErrorIsReportedOnceAndRefusesLaterPackets) {
    RecordingReporting reporting;
    {
        SingleFilePacketsWriter writer(&reporting);
        ASSERT_TRUE(writer.open(kFullDevice));
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(processBytes(writer, dumpPacketBytes(kUnbufferedPacketSize)));
        }
    }  // nor is the failed stream's close reported again
    const auto errors = linesAtLeast(reporting, ReportingLevelError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, ReportingLevelError);
    EXPECT_TRUE(errors[0].second.starts_with("RawPacketsWriter: cannot write \"/dev/full\""))
        << errors[0].second;
}

TEST(SingleFilePacketsWriter, AWriteErrorMetOnlyWhenClosingIsReported) {
    RecordingReporting reporting;
    {
        SingleFilePacketsWriter writer(&reporting);
        ASSERT_TRUE(writer.open(kFullDevice));
        EXPECT_TRUE(processBytes(writer, dumpPacketBytes(20)));  // still in the buffer
    }
    EXPECT_EQ(linesAtLeast(reporting, ReportingLevelError).size(), 1u);
}

TEST(SyncedFilePacketsParser, RecordsFromSeveralThreadsStayWhole) {
    test_support::TempDir dir;
    const std::filesystem::path file = dir.path() / "synced.rp";
    RecordingReporting reporting;
    constexpr int kPacketsPerThread = 300;
    {
        SyncedFilePacketsParser synced(std::make_unique<SingleFilePacketsWriter>(&reporting),
                                       &reporting);
        ASSERT_TRUE(synced.open(file.string()));
        std::vector<std::thread> threads;
        for (unsigned char seed : {0x10, 0x80}) {
            threads.emplace_back([&synced, seed] {
                for (int i = 0; i < kPacketsPerThread; ++i) {
                    processBytes(synced, dumpPacketBytes(100 + 37 * (i % 7), seed));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    const std::vector<std::string> records = dumpRecordsReadByPython(file);
    ASSERT_EQ(records.size(), 2u * kPacketsPerThread);
    for (const std::string& record : records) {
        EXPECT_NE(record, "truncated");
        EXPECT_NE(record, "no digits");
    }
}

TEST(SimpleMsgProcessorForwarder, ADumpThatCannotWriteCostsTheParserNothing) {
    RecordingReporting reporting;
    auto synced = std::make_unique<SyncedFilePacketsParser>(
        std::make_unique<SingleFilePacketsWriter>(&reporting), &reporting);
    ASSERT_TRUE(synced->open(kFullDevice));
    test_support::KeptPacketsSink parser(&reporting);
    SimpleMsgProcessorForwarder<std::unique_ptr<RawPacketsWriter>, RawPacketsProcessor*> forwarder(
        &reporting, std::move(synced), &parser);

    const std::vector<std::string> packets = {dumpPacketBytes(kUnbufferedPacketSize, 1),
                                              dumpPacketBytes(kUnbufferedPacketSize, 2)};
    std::string batch;
    for (const std::string& packet : packets) {
        std::string header(hv::kAttributeHeaderSize, '\0');
        hv::storeLe32(header.data(), hv::ATT_EVENT_RAW_DATA);
        hv::storeLe32(header.data() + 4, static_cast<std::uint32_t>(packet.size()));
        batch += header + packet;
    }
    const std::string reply = forwarder.process(
        nullptr, ipc_requests::EventReport{reinterpret_cast<const unsigned char*>(batch.data()),
                                           batch.size()});
    EXPECT_EQ(reply,
              hv::encodeAgentReply({static_cast<std::uint32_t>(batch.size()), hv::kReplyComplete}));
    EXPECT_EQ(parser.packets, packets);
    EXPECT_EQ(linesAtLeast(reporting, ReportingLevelError).size(), 1u);
}

}  // namespace
