#include "ETWMonitorCommon/eventlog/FileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"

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

    // The next file is a batch of its own, without the records of the first.
    auto next = folder / "next.pbd";
    ASSERT_TRUE(writer.open(next, true));
    writer.flush();
    pbEvents::EventLog nextLog;
    ASSERT_TRUE(nextLog.ParseFromString(test_support::readFile(next.string())));
    EXPECT_EQ(nextLog.events_size(), 0);
}

// The files of three rotations each hold their own events once: those written while the file
// was open, and those written between the previous file and this one.
TEST_F(FileWriterFolder, EachRotatedFileHoldsItsOwnEventsOnce) {
    PBEWriter writer(&reporting);
    const auto process = test_support::makeProcess(14);
    const auto write = [&](const wchar_t* name) {
        auto event = event_samples::makeSample<FileIoCreateEvent>(process, event_samples::kTime);
        event->path = Path(64, std::wstring(L"/tmp/") + name);
        ASSERT_TRUE(writer.consume(event.get()));
    };
    const auto strings = [](const boost::filesystem::path& path) {
        pbEvents::EventLog log;
        EXPECT_TRUE(log.ParseFromString(test_support::readFile(path.string())));
        std::string joined;
        for (const std::string& text : log.strings()) {
            joined += text + ",";
        }
        return joined;
    };
    auto first = folder / "1.pbd";
    auto second = folder / "2.pbd";
    auto third = folder / "3.pbd";
    ASSERT_TRUE(writer.open(first, false));
    write(L"alpha");
    EXPECT_TRUE(writer.flushFile());
    write(L"between");  // no file open
    EXPECT_FALSE(writer.flushFile());
    ASSERT_TRUE(writer.open(second, false));
    write(L"beta");
    EXPECT_TRUE(writer.flushFile());
    ASSERT_TRUE(writer.open(third, false));
    write(L"gamma");
    EXPECT_TRUE(writer.flushFile());

    const std::string names[] = {strings(first), strings(second), strings(third)};
    EXPECT_NE(names[0].find("alpha,"), std::string::npos) << names[0];
    EXPECT_EQ(names[0].find("beta,"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("between,"), std::string::npos) << names[1];
    EXPECT_NE(names[1].find("beta,"), std::string::npos) << names[1];
    EXPECT_EQ(names[1].find("alpha,"), std::string::npos) << names[1];
    EXPECT_NE(names[2].find("gamma,"), std::string::npos) << names[2];
    EXPECT_EQ(names[2].find("alpha,"), std::string::npos) << names[2];
    EXPECT_EQ(names[2].find("beta,"), std::string::npos) << names[2];
    for (const auto& path : {first, second, third}) {
        EXPECT_NO_THROW(test_support::runProtoc("--decode=pbEvents.EventLog",
                                                test_support::readFile(path.string())));
    }
}

// A file the batch did not reach (a full disk) reports it, and the next file gets the batch.
TEST_F(FileWriterFolder, AFlushThatFailsKeepsTheBatchForTheNextFile) {
    if (!boost::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    PBEWriter writer(&reporting);
    boost::filesystem::path full("/dev/full");
    ASSERT_TRUE(writer.open(full, false));
    const auto process = test_support::makeProcess(15);
    auto event = event_samples::makeSample<FileIoCreateEvent>(process, event_samples::kTime);
    event->path = Path(64, L"/tmp/kept");
    ASSERT_TRUE(writer.consume(event.get()));
    EXPECT_FALSE(writer.flushFile());
    auto next = folder / "next.pbd";
    ASSERT_TRUE(writer.open(next, false));
    EXPECT_TRUE(writer.flushFile());
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(test_support::readFile(next.string())));
    EXPECT_EQ(log.events_size(), 4);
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

// Files rotated by one thread while another writes events: every event lands in exactly one
// file, none torn by a write into a batch being written out and replaced.
TEST_F(FileWriterFolder, FilesRotatedWhileEventsAreWrittenHoldEachEventOnce) {
    PBEWriter writer(&reporting);
    constexpr int kEvents = 3000;
    const auto process = test_support::makeProcess(16);
    std::atomic<bool> written{false};
    std::thread events([&] {
        for (int i = 0; i < kEvents; ++i) {
            auto event =
                event_samples::makeSample<FileIoCreateEvent>(process, event_samples::kTime);
            event->path = Path(64, L"/tmp/e" + std::to_wstring(i));
            EXPECT_TRUE(writer.consume(event.get()));
        }
        written = true;
    });
    std::vector<boost::filesystem::path> files;
    const auto rotate = [&] {
        auto path = folder / (std::to_string(files.size()) + ".pbd");
        ASSERT_TRUE(writer.open(path, false));
        files.push_back(path);
        EXPECT_TRUE(writer.flushFile());
    };
    while (!written) {
        rotate();
    }
    events.join();
    rotate();

    std::map<std::string, int> seen;
    for (const auto& path : files) {
        pbEvents::EventLog log;
        ASSERT_TRUE(log.ParseFromString(test_support::readFile(path.string()))) << path;
        for (const std::string& text : log.strings()) {
            if (text.size() > 1 && text[0] == 'e') {
                ++seen[text];
            }
        }
    }
    EXPECT_GT(files.size(), 2u);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
    for (const auto& [name, count] : seen) {
        EXPECT_EQ(count, 1) << name;
    }
}

TEST_F(FileWriterFolder, AFileThatCannotBeCreatedIsReported) {
    PBEWriter writer(&reporting);
    auto path = folder / "missing" / "batch";
    EXPECT_FALSE(writer.open(path, true));
    ASSERT_EQ(reporting.messages().size(), 1u);
    EXPECT_EQ(reporting.messages()[0], "Cannot create \"" + path.string() + "\"");
    EXPECT_EQ(path.filename().string(), "batch.pbd");
}

// A stream writer that counts the calls it is given and those that began while another was
// still inside it.
class OverlapCountingWriter : public StreamWriter {
public:
    explicit OverlapCountingWriter(IReporting*) {}

    bool consume(BaseEvent*) override {
        enterAndLeave();
        ++consumed;
        return true;
    }
    void flush() override {
        enterAndLeave();
        ++flushed;
    }

    // Only ever changed inside the writer: the lock is what keeps them exact.
    int consumed = 0;
    int flushed = 0;
    std::atomic<int> overlaps{0};

private:
    void enterAndLeave() {
        if (inside_.fetch_add(1) != 0) {
            ++overlaps;
        }
        // Long enough for the other threads to find the lock held and wait for it.
        std::this_thread::yield();
        inside_.fetch_sub(1);
    }
    std::atomic<int> inside_{0};
};

// Written to a stream, the batch goes out a piece at a time as it grows, so that the writer
// holds no more than a piece; the stream reads back as one log of every event, in order.
TEST(PBEWriterPieces, TheBatchGoesOutAsItGrowsAndTheWriterHoldsAPiece) {
    constexpr std::uint64_t kPiece = 16 << 10;
    constexpr int kEvents = 4000;
    PBEWriter writer(dummyReporting());
    std::ostringstream stream;
    writer.inner().setOutputStream(&stream);
    writer.setPieceLimits(kPiece, std::chrono::steady_clock::duration::zero());
    std::uint64_t held = 0;
    for (int i = 0; i < kEvents; ++i) {
        // A process of its own for every tenth event, whose record a later piece needs again.
        const auto process = test_support::makeProcess(100 + static_cast<std::uint32_t>(i / 10));
        auto event = event_samples::makeSample<FileIoCreateEvent>(process, event_samples::kTime);
        event->path =
            Path(64, L"/tmp/dir" + std::to_wstring(i % 7) + L"/file" + std::to_wstring(i));
        ASSERT_TRUE(writer.consume(event.get()));
        held = std::max(held, writer.inner().batchSize());
    }
    EXPECT_GT(stream.str().size(), 8 * kPiece) << "the batch did not go out while it grew";
    EXPECT_LT(held, kPiece + 2048);
    writer.flush();

    class Paths : public IEventsConsumer {
    public:
        bool consume(BaseEvent* event) override {
            if (const auto* created = dynamic_cast<FileIoCreateEvent*>(event)) {
                paths.push_back(created->path.remainderW());
                pids.push_back(created->process->pid);
            }
            return true;
        }
        std::vector<std::wstring> paths;
        std::vector<std::uint32_t> pids;
    } replayed;
    std::istringstream in(stream.str());
    PBEParser parser(dummyReporting(), &replayed, 16);
    ASSERT_TRUE(parser.load(in));
    ASSERT_EQ(replayed.paths.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; i += 397) {
        EXPECT_EQ(replayed.paths[i],
                  L"/tmp/dir" + std::to_wstring(i % 7) + L"/file" + std::to_wstring(i));
        EXPECT_EQ(replayed.pids[i], 100 + static_cast<std::uint32_t>(i / 10));
    }
    EXPECT_NO_THROW(test_support::runProtoc("--decode=pbEvents.EventLog", stream.str()));
}

// A quiet writer still writes what it holds once the interval has passed, with the next event.
TEST(PBEWriterPieces, AnEventAfterTheIntervalTakesWhatWaitsOut) {
    PBEWriter writer(dummyReporting());
    std::ostringstream stream;
    writer.inner().setOutputStream(&stream);
    writer.setPieceLimits(0, std::chrono::milliseconds(50));
    const auto process = test_support::makeProcess(14);
    auto event = event_samples::makeSample<FileIoCreateEvent>(process, event_samples::kTime);
    event->path = Path(64, L"/tmp/first");
    ASSERT_TRUE(writer.consume(event.get()));
    EXPECT_TRUE(stream.str().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    event->path = Path(64, L"/tmp/second");
    ASSERT_TRUE(writer.consume(event.get()));
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(stream.str()));
    EXPECT_EQ(log.strings_size() > 0 ? log.strings(log.strings_size() - 1) : "", "second");
}

class OverlapCountingFileWriter : public FileWriterSynced<OverlapCountingWriter> {
public:
    using FileWriterSynced<OverlapCountingWriter>::FileWriterSynced;
    std::string defaultExtension() const override { return "txt"; }
};

// Three threads writing events while a fourth flushes: every call runs alone, each waiting
// thread is woken when the lock is given back, and all of them finish.
TEST(FileWriterSynced, CallsFromManyThreadsRunOneAtATimeAndAllFinish) {
    OverlapCountingFileWriter writer(dummyReporting());
    constexpr int kThreads = 3;
    constexpr int kEventsEach = 20000;
    std::atomic<int> writing{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEventsEach; ++i) {
                writer.consume(nullptr);
            }
            --writing;
        });
    }
    int flushes = 0;
    while (writing > 0) {
        writer.flush();
        ++flushes;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(writer.inner().overlaps.load(), 0);
    EXPECT_EQ(writer.inner().consumed, kThreads * kEventsEach);
    EXPECT_EQ(writer.inner().flushed, flushes);
}

}  // namespace
