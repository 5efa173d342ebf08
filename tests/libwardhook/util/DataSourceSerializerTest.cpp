#include "libwardhook/util/DataSourceSerializer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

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

}  // namespace
}  // namespace macOS_hips
