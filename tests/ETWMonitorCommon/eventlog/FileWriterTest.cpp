#include "ETWMonitorCommon/eventlog/FileWriter.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "support/Protoc.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/MockReporting.h"

namespace {

class FileWriterFolder : public ::testing::Test {
protected:
    FileWriterFolder()
        : folder(boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("norvs-filewriter-%%%%%%%%")) {
        boost::filesystem::create_directories(folder);
    }
    ~FileWriterFolder() override { boost::filesystem::remove_all(folder); }

    boost::filesystem::path folder;
    RecordingReporting reporting;
};

TEST_F(FileWriterFolder, OpenAddsTheDefaultExtensionOnlyToAPathWithoutOne) {
    struct Row {
        std::string name;
        bool add;
        std::string opened;
    };
    const std::vector<Row> rows = {
        {"batch", true, "batch.pbd"},
        {"batch", false, "batch"},
        {"batch.", true, "batch."},
        {"batch.bin", true, "batch.bin"},
    };
    for (const auto& row : rows) {
        PBEWriter writer(&reporting);
        auto path = folder / row.name;
        ASSERT_TRUE(writer.open(path, row.add)) << row.name;
        EXPECT_EQ(path.filename().string(), row.opened);
        EXPECT_TRUE(boost::filesystem::exists(folder / row.opened));
        writer.flush();
        boost::filesystem::remove(folder / row.opened);
    }
    EXPECT_TRUE(reporting.messages().empty());
}

TEST_F(FileWriterFolder, FlushWritesTheBatchIntoTheFileAndClosesIt) {
    PBEWriter writer(&reporting);
    EXPECT_TRUE(writer.isBinary());
    EXPECT_EQ(writer.defaultExtension(), "pbd");
    auto path = folder / "events";
    ASSERT_TRUE(writer.open(path, true));
    const auto process = test_support::makeProcess(12);
    auto event = event_samples::makeSample<FileIoCreateEvent>(process, event_samples::kTime);
    ASSERT_TRUE(writer.consume(event.get()));
    writer.flush();
    EXPECT_TRUE(writer.finish());
    const std::string bytes = test_support::readFile(path.string());
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(bytes));
    EXPECT_EQ(log.events_size(), 4);
    EXPECT_NO_THROW(test_support::runProtoc("--decode=pbEvents.EventLog", bytes));

    // The next file gets the whole batch again: it is a batch of its own.
    auto next = folder / "next.pbd";
    ASSERT_TRUE(writer.open(next, true));
    writer.flush();
    EXPECT_EQ(test_support::readFile(next.string()).size(), bytes.size());
}

// A second open must neither replace nor spoil the file being written.
TEST_F(FileWriterFolder, ASecondOpenFailsAndKeepsTheFirstFile) {
    PBEWriter writer(&reporting);
    auto first = folder / "first.pbd";
    auto second = folder / "second.pbd";
    ASSERT_TRUE(writer.open(first, true));
    EXPECT_FALSE(writer.open(second, true));
    EXPECT_FALSE(boost::filesystem::exists(second));
    ASSERT_EQ(reporting.messages().size(), 1u);
    EXPECT_EQ(
        reporting.lines[0],
        RecordingReporting::Line(ReportingLevelError, "Cannot create \"" + second.string() + "\""));

    const auto process = test_support::makeProcess(13);
    auto event = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    ASSERT_TRUE(writer.consume(event.get()));
    writer.flush();
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(test_support::readFile(first.string())));
    EXPECT_EQ(log.events_size(), 4);
    EXPECT_EQ(reporting.messages().size(), 1u);
}

TEST_F(FileWriterFolder, AFileThatCannotBeCreatedIsReported) {
    PBEWriter writer(&reporting);
    auto path = folder / "missing" / "batch";
    EXPECT_FALSE(writer.open(path, true));
    ASSERT_EQ(reporting.messages().size(), 1u);
    EXPECT_EQ(reporting.messages()[0], "Cannot create \"" + path.string() + "\"");
    EXPECT_EQ(path.filename().string(), "batch.pbd");
}

}  // namespace
