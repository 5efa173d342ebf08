#include "libwardhook/util/DataSourceSerializer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/CapturedLog.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using test_support::CapturedLog;
using test_support::readFile;
using test_support::runPython;
using test_support::TempDir;

class DataSourceSerializerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path base = dir.path() / "hips_data_es";
    std::filesystem::path file = dir.path() / ("hips_data_es_" + std::to_string(getpid()));
};

TEST_F(DataSourceSerializerTest, NothingRecordedWritesNothing) {
    {
        DataSourceSerializer serializer(base.string());
        EXPECT_FALSE(serializer.stop());  // never started
        serializer.add_event({{"dropped", 1}});
        ASSERT_TRUE(serializer.start());
        EXPECT_FALSE(serializer.stop());  // started, but nothing came
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Two recordings land one after the other in the file the first one opened, each as the
// document python writes for the same records (indent 1, keys sorted, UTF-8 kept).
TEST_F(DataSourceSerializerTest, RecordingsAppendPrettyDocumentsToOneFile) {
    DataSourceSerializer serializer(base.string());
    ASSERT_TRUE(serializer.start());
    serializer.add_event(
        {{"type", "exec"}, {"path", "/Applications/Café.app"}, {"argv", {"a", "b"}}});
    serializer.add_event({{"type", "exit"}, {"status", -1}, {"signed", true}, {"parent", nullptr}});
    ASSERT_TRUE(serializer.stop());
    serializer.add_event({{"type", "late"}});  // after stop: dropped

    ASSERT_TRUE(serializer.start());  // appends the suffix again, but the file stays open
    serializer.add_event({{"type", "open"},
                          {"path", std::string("/tmp/\xff-bad")},
                          {"empty", nlohmann::json::array()}});
    ASSERT_TRUE(serializer.stop());

    const std::string expected = runPython(R"(
import json, sys
pid = )" + std::to_string(getpid()) + R"(
first = [{"type": "exec", "path": "/Applications/Café.app", "argv": ["a", "b"]},
         {"type": "exit", "status": -1, "signed": True, "parent": None}]
second = [{"type": "open", "path": b"/tmp/\xff-bad".decode("utf-8", "replace"), "empty": []}]
for events in (first, second):
    document = json.dumps({"pid": pid, "events": events}, indent=1, sort_keys=True,
                          ensure_ascii=False)
    sys.stdout.buffer.write((document + "\n").encode("utf-8"))
)");
    EXPECT_EQ(readFile(file), expected);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(DataSourceSerializerTest, UnopenableFileKeepsTheRecordsForLater) {
    const auto missing = dir.path() / "not-yet";
    DataSourceSerializer serializer((missing / "hips_data_es").string());
    ASSERT_TRUE(serializer.start());
    serializer.add_event({{"n", 1}});
    EXPECT_FALSE(serializer.serialize());
    std::filesystem::create_directory(missing);
    EXPECT_TRUE(serializer.serialize());
    EXPECT_NE(readFile(missing / ("hips_data_es_" + std::to_string(getpid()))).find("\"n\": 1"),
              std::string::npos);
}

// The recording holds every process's arguments: only its owner may read it, and a link
// planted under its name is not followed.
TEST_F(DataSourceSerializerTest, FileIsPrivateAndNoLinkIsFollowed) {
    {
        DataSourceSerializer serializer(base.string());
        ASSERT_TRUE(serializer.start());
        serializer.add_event({{"n", 1}});
        ASSERT_TRUE(serializer.stop());
    }
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto victim = dir.path() / "victim";
    const auto linked = dir.path() / "linked";
    std::filesystem::create_symlink(victim, dir.path() / ("linked_" + std::to_string(getpid())));
    DataSourceSerializer serializer(linked.string());
    ASSERT_TRUE(serializer.start());
    serializer.add_event({{"n", 2}});
    EXPECT_FALSE(serializer.stop());
    EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(DataSourceSerializerTest, DestructionWritesWhatIsStillRecorded) {
    {
        DataSourceSerializer serializer(base.string());
        ASSERT_TRUE(serializer.start());
        serializer.add_event({{"n", 2}});
    }
    EXPECT_NE(readFile(file).find("\"n\": 2"), std::string::npos);
}

// Python's json module reads every document of the file (each a pretty-printed document
// and a line feed) and prints, per document, its pid and the "n" member of each record.
std::string documentsAsPythonReadsThem(const std::filesystem::path& file) {
    return runPython(R"(
import json
decoder = json.JSONDecoder()
text = open(')" + file.string() +
                     R"(', encoding='utf-8').read()
at = 0
while at < len(text):
    document, end = decoder.raw_decode(text, at)
    assert sorted(document) == ['events', 'pid'] and text[end] == '\n'
    print(document['pid'], ' '.join(str(record['n']) for record in document['events']))
    at = end + 1
)");
}

// Records beyond the cap are dropped and counted, with one warning; the recording written
// is still one whole document of the records held, and the next recording starts anew.
TEST_F(DataSourceSerializerTest, RecordsBeyondTheCapAreDroppedAndCounted) {
    CapturedLog log;
    DataSourceSerializer serializer(base.string(), 5);
    ASSERT_TRUE(serializer.start());
    for (int n = 0; n < 12; ++n) {
        serializer.add_event({{"n", n}, {"path", "/tmp/\xff-" + std::to_string(n)}});
    }
    EXPECT_EQ(serializer.dropped_records(), 7u);
    ASSERT_TRUE(serializer.stop());
    EXPECT_EQ(log.out.str(),
              "warning Data-source recording full with 5 records held (caps: 5 records, "
              "67108864 bytes); later records of this recording are dropped and counted\n");

    ASSERT_TRUE(serializer.start());
    EXPECT_EQ(serializer.dropped_records(), 0u);
    serializer.add_event({{"n", 100}});
    ASSERT_TRUE(serializer.stop());

    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(documentsAsPythonReadsThem(file), pid + " 0 1 2 3 4\n" + pid + " 100\n");
}

// Handler threads adding at once: every record offered while recording is either held or
// counted as dropped.
TEST_F(DataSourceSerializerTest, CapHoldsUnderConcurrentAdds) {
    CapturedLog log;
    DataSourceSerializer serializer(base.string(), 1500);
    ASSERT_TRUE(serializer.start());
    std::vector<std::thread> sources;
    for (int t = 0; t < 4; ++t) {
        sources.emplace_back([&serializer, t] {
            for (int i = 0; i < 1000; ++i) {
                serializer.add_event({{"n", t * 1000 + i}});
            }
        });
    }
    for (auto& source : sources) {
        source.join();
    }
    EXPECT_EQ(serializer.dropped_records(), 2500u);
    ASSERT_TRUE(serializer.stop());
    const auto lines = test_support::splitLines(documentsAsPythonReadsThem(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ' '), 1500);
    const std::string logged = log.out.str();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

// The byte cap counts the records' text: a record that does not fit is dropped, a smaller
// one after it is still taken.
TEST_F(DataSourceSerializerTest, RecordsBeyondTheByteCapAreDropped) {
    CapturedLog log;
    DataSourceSerializer serializer(base.string(), 100, 200);
    ASSERT_TRUE(serializer.start());
    serializer.add_event({{"n", 1}, {"text", std::string(120, 'a')}});
    serializer.add_event({{"n", 2}, {"text", std::string(120, 'b')}});  // 120 + 120 > 200
    serializer.add_event({{"n", 3}});
    serializer.add_event({{"n", 4}, {"text", std::string(120, 'c')}});
    EXPECT_EQ(serializer.dropped_records(), 2u);
    ASSERT_TRUE(serializer.stop());
    EXPECT_EQ(documentsAsPythonReadsThem(file), std::to_string(getpid()) + " 1 3\n");
    EXPECT_EQ(log.out.str(),
              "warning Data-source recording full with 1 records held (caps: 100 records, 200 "
              "bytes); later records of this recording are dropped and counted\n");
}

// A write that fails or falls short is a failure: the file is cut back to the documents
// written before, and the records are kept for the next serialize.
TEST_F(DataSourceSerializerTest, FailedWriteIsReportedAndLeavesWholeDocuments) {
    DataSourceSerializer serializer(base.string());
    ASSERT_TRUE(serializer.start());
    serializer.add_event({{"n", 1}});
    ASSERT_TRUE(serializer.stop());
    const std::string first = readFile(file);

    ASSERT_TRUE(serializer.start());
    for (int n = 2; n < 2000; ++n) {
        serializer.add_event({{"n", n}, {"padding", std::string(100, 'p')}});
    }
    // The disk fills up 4096 bytes into any file this process writes.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = serializer.stop();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(file), first);
    // With room again, the kept records are written whole.
    EXPECT_TRUE(serializer.serialize());
    std::string expected = std::to_string(getpid()) + " 1\n" + std::to_string(getpid());
    for (int n = 2; n < 2000; ++n) {
        expected += " " + std::to_string(n);
    }
    EXPECT_EQ(documentsAsPythonReadsThem(file), expected + "\n");
}

}  // namespace
}  // namespace macOS_hips
