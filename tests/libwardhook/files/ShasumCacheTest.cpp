#include "libwardhook/files/ShasumCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libwardhook/files/DigestTools.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::toolDigest;
using test_support::writeFile;

// The real hasher, counting the files it is asked to hash: every call, and each kind asked.
class CountingHasher : public ShaHashFunctions {
public:
    FileDigests hash(const std::string& path, StreamHandle stream, DigestKinds wanted,
                     DigestBudget* budget) override {
        ++calls;
        sha1_calls += wanted.sha1 ? 1 : 0;
        sha256_calls += wanted.sha256 ? 1 : 0;
        return hasher.hash(path, std::move(stream), wanted, budget);
    }

    ShaHasher hasher;
    int calls = 0;
    int sha1_calls = 0;
    int sha256_calls = 0;
};

void setMtime(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ShasumCacheTest : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = (dir.path() / name).string();
        writeFile(path, content);
        return path;
    }

    TempDir dir;
    FileTypeChecker checker;
    CountingHasher hasher;
    ShasumCache cache{checker, hasher};
};

TEST_F(ShasumCacheTest, AnUnchangedFileIsHashedOnce) {
    const std::string path = file("lib.dylib", "library");
    const auto first = cache.hash_sha256(path, nullptr);
    const auto second = cache.hash_sha256(path, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(hasher.sha256_calls, 1);
    EXPECT_EQ(to_string(*first), toolDigest("sha256sum", path));
    // The kinds are remembered apart.
    EXPECT_EQ(to_string(*cache.hash_sha1(path, nullptr)), toolDigest("sha1sum", path));
    EXPECT_EQ(hasher.sha1_calls, 1);
}

// No file event tells us of these changes; the file's identity does.
TEST_F(ShasumCacheTest, AFileChangedWithoutAnEventIsHashedAgain) {
    struct Change {
        const char* name;
        void (*apply)(const std::string& path, const std::string& scratch);
    };
    const Change changes[] = {
        {"rewritten, other size",
         [](const std::string& path, const std::string&) { writeFile(path, "version two!"); }},
        {"rewritten, same size, other time",
         [](const std::string& path, const std::string&) {
             writeFile(path, "version 2");
             setMtime(path, 1700000100);
         }},
        {"replaced, same size and time",
         [](const std::string& path, const std::string& scratch) {
             writeFile(scratch, "version 2");
             setMtime(scratch, 1700000000);
             std::filesystem::rename(scratch, path);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string path = file("tool", "version 1");
        setMtime(path, 1700000000);
        ASSERT_EQ(to_string(*cache.hash_sha1(path, nullptr)), toolDigest("sha1sum", path));
        change.apply(path, (dir.path() / "scratch").string());
        EXPECT_EQ(to_string(*cache.hash_sha1(path, nullptr)), toolDigest("sha1sum", path));
    }
}

// The kernel's clock for file times may move in steps of a few milliseconds: a change made
// within the step of the one before leaves every time as it was. The tests that need a change
// to show in the change time wait a step first.
void waitForTheFileClock() {
    std::this_thread::sleep_for(20ms);
}

// A rewrite of the same size with the modification time set back, which the owner may do:
// through another name of the file, with or without a file event naming that name, and
// through the path itself. The next exec gets the new content's digests.
TEST_F(ShasumCacheTest, AContentChangeWithItsTimeSetBackKeepsNoDigest) {
    struct Case {
        const char* name;
        bool throughLink;
        bool eventNamesTheWriter;
    };
    for (const Case& c : {Case{"through a hard link, with its write event", true, true},
                          Case{"through a hard link, no event", true, false},
                          Case{"through the path itself, no event", false, false}}) {
        SCOPED_TRACE(c.name);
        ShasumCache fresh{checker, hasher};
        const std::string path = file(std::string("tool-") + c.name, "#!/bin/sh\necho 1\n");
        const std::string link = path + ".link";
        std::filesystem::create_hard_link(path, link);
        setMtime(path, 1700000000);
        EventVariant first = ExecveEvent(5, {}, std::nullopt, path, {}, std::nullopt);
        fresh.check_event(first, true, true);
        ASSERT_EQ(to_string(*std::get<ExecveEvent>(first).sha1), toolDigest("sha1sum", path));

        waitForTheFileClock();
        const std::string writer = c.throughLink ? link : path;
        writeFile(writer, "#!/bin/sh\necho 2\n");
        setMtime(writer, 1700000000);
        if (c.eventNamesTheWriter) {
            fresh.forget_changed(FileModifyEvent(6, {}, std::nullopt, writer));
        }
        EventVariant second = ExecveEvent(7, {}, std::nullopt, path, {}, std::nullopt);
        fresh.check_event(second, true, true);
        const ExecveEvent& handled = std::get<ExecveEvent>(second);
        ASSERT_TRUE(handled.sha1 && handled.sha256);
        EXPECT_EQ(to_string(*handled.sha1), toolDigest("sha1sum", path));
        EXPECT_EQ(to_string(*handled.sha256), toolDigest("sha256sum", path));
    }
}

// What is kept belongs to the file: its other names share it, a rename takes it along, an
// open for writing that wrote nothing keeps it, and a name that no longer opens still has it.
TEST_F(ShasumCacheTest, EveryNameOfAnUnchangedFileSharesItsDigests) {
    // Settled at once: the file is as old as a digest needs to outlive an event.
    ShasumCache settled{checker, hasher, std::chrono::nanoseconds(0)};
    const std::string path = file("tool", "#!/bin/sh\nexit 0\n");
    const std::string second = path + "-2";
    const std::string third = path + "-3";
    std::filesystem::create_hard_link(path, second);
    std::filesystem::create_hard_link(path, third);
    const std::string sha256 = toolDigest("sha256sum", path);

    ASSERT_EQ(to_string(*settled.hash_sha256(path, nullptr)), sha256);
    EXPECT_EQ(to_string(*settled.hash_sha256(second, nullptr)), sha256);
    settled.forget_changed(FileModifyEvent(5, {}, std::nullopt, third));
    EXPECT_EQ(to_string(*settled.hash_sha256(third, nullptr)), sha256);
    // The state a rename leaves where it does not touch the file's status: the file at the
    // destination, the source gone.
    EventVariant rename = RenameEvent(5, {}, std::nullopt, second, path + ".old");
    settled.forget_changed(rename);
    settled.check_event(rename, false, true);
    EXPECT_EQ(to_string(*std::get<RenameEvent>(rename).sha256), sha256);
    EXPECT_EQ(hasher.calls, 1);

    std::filesystem::remove(third);
    EXPECT_EQ(to_string(*settled.hash_sha256(third, nullptr)), sha256) << "the path alone";
    EXPECT_EQ(hasher.calls, 1);
}

// Only a digest taken once the file's last change was a settle time old outlives a file
// event that leaves the file as it was: a write within the clock's step of that change would
// leave the same identity.
TEST_F(ShasumCacheTest, AFileEventDropsADigestTakenSoonAfterTheFileChanged) {
    const std::string path = file("tool", "#!/bin/sh\nexit 0\n");
    const std::string other = path + ".name";
    std::filesystem::create_hard_link(path, other);
    ASSERT_TRUE(cache.hash_sha1(path, nullptr));
    // Whatever name the event gives the file.
    cache.forget_changed(FileModifyEvent(5, {}, std::nullopt, other));
    ASSERT_TRUE(cache.hash_sha1(path, nullptr));
    EXPECT_EQ(hasher.sha1_calls, 2);
}

// Both digests of one request come from one call of the hasher, and a kind that was not
// kept is asked for alone.
TEST_F(ShasumCacheTest, OneReadServesBothDigests) {
    const std::string path = file("lib", "library");
    cache.hash_sha1(path, nullptr);
    EXPECT_EQ(hasher.calls, 1);
    const FileDigests both = cache.digests(path, nullptr, {true, true});
    ASSERT_TRUE(both.sha1 && both.sha256);
    EXPECT_EQ(to_string(*both.sha256), toolDigest("sha256sum", path));
    EXPECT_EQ(hasher.calls, 2);
    EXPECT_EQ(hasher.sha1_calls, 1);

    const std::string other = file("other", "other library");
    ASSERT_TRUE(cache.digests(other, nullptr, {true, true}).any());
    EXPECT_EQ(hasher.calls, 3);
    EXPECT_EQ(hasher.sha1_calls, 2);
    EXPECT_EQ(hasher.sha256_calls, 2);
}

TEST_F(ShasumCacheTest, FileEventsDropTheirPaths) {
    const std::string path = file("f", "content");
    ASSERT_TRUE(cache.hash_sha1(path, nullptr));
    ASSERT_TRUE(cache.hash_sha256(path, nullptr));
    std::vector<EventVariant> events;
    events.emplace_back(FileModifyEvent(1, {}, std::nullopt, path));
    events.emplace_back(FileCreateEvent(1, {}, std::nullopt, path));
    events.emplace_back(FileTruncateEvent(1, {}, std::nullopt, path));
    events.emplace_back(UnlinkEvent(1, {}, std::nullopt, path));
    int expected = 1;
    for (const EventVariant& event : events) {
        SCOPED_TRACE(event2string(event));
        cache.forget_changed(event);
        cache.hash_sha1(path, nullptr);
        cache.hash_sha256(path, nullptr);
        ++expected;
        EXPECT_EQ(hasher.sha1_calls, expected);
        EXPECT_EQ(hasher.sha256_calls, expected);
    }
    // A read or a plain tamper event changes nothing.
    for (const EventVariant& event : {EventVariant(FileReadEvent(1, {}, std::nullopt, path)),
                                      EventVariant(FileTamperEvent(1, {}, std::nullopt, path))}) {
        cache.forget_changed(event);
    }
    cache.hash_sha1(path, nullptr);
    EXPECT_EQ(hasher.sha1_calls, expected);
}

TEST_F(ShasumCacheTest, AFailedDigestIsNotRemembered) {
    const std::string path = (dir.path() / "later").string();
    EXPECT_FALSE(cache.hash_sha1(path, nullptr));
    writeFile(path, "now here");
    EXPECT_EQ(to_string(*cache.hash_sha1(path, nullptr)), toolDigest("sha1sum", path));
}

TEST_F(ShasumCacheTest, ExecutableDigestsOnlyForImagesAndScripts) {
    const std::string text = file("notes.txt", "plain text\n");
    const std::string script = file("run.sh", "#!/bin/sh\necho hi\n");
    const std::string image = file("tool", std::string("\xCF\xFA\xED\xFE", 4) + "rest");
    const std::string fat = file("fat", std::string("\xCA\xFE\xBA\xBE", 4) + "rest");
    EXPECT_FALSE(cache.hash_exe_sha1(text));
    EXPECT_FALSE(cache.hash_exe_sha256(text));
    EXPECT_FALSE(cache.hash_exe_sha1((dir.path() / "missing").string()));
    for (const std::string& path : {script, image, fat}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(to_string(*cache.hash_exe_sha1(path)), toolDigest("sha1sum", path));
        EXPECT_EQ(to_string(*cache.hash_exe_sha256(path)), toolDigest("sha256sum", path));
    }
}

TEST_F(ShasumCacheTest, ExecAndSpawnGetTheDigestsThatAreWanted) {
    const std::string path = file("tool", "#!/bin/sh\n");
    const std::string sha1 = toolDigest("sha1sum", path);
    const std::string sha256 = toolDigest("sha256sum", path);
    struct Case {
        bool sha1_wanted;
        bool sha256_wanted;
    };
    for (const Case c :
         {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << c.sha1_wanted << c.sha256_wanted);
        ExecveEvent exec(5, {}, std::nullopt, path, {"tool"}, std::nullopt);
        exec.sha1 = Sha1Digest{};  // stale values are replaced or cleared
        exec.sha256 = Sha256Digest{};
        PosixSpawnEvent spawn(5, {}, std::nullopt, 6, path, {"tool"}, std::nullopt);
        spawn.sha1 = Sha1Digest{};
        spawn.sha256 = Sha256Digest{};
        EventVariant events[] = {exec, spawn};
        for (EventVariant& event : events) {
            cache.check_event(event, c.sha1_wanted, c.sha256_wanted);
            std::visit(
                [&](const auto& e) {
                    if constexpr (requires { e.sha1; }) {
                        EXPECT_EQ(e.sha1 ? to_string(*e.sha1) : "", c.sha1_wanted ? sha1 : "");
                        EXPECT_EQ(e.sha256 ? to_string(*e.sha256) : "",
                                  c.sha256_wanted ? sha256 : "");
                    }
                },
                event);
        }
    }
}

// A program that deletes itself as soon as it runs is gone by the time its exec is handled.
// An exec that reports what it ran gets the digest remembered for its path when that is the
// very file that was hashed; another identity, or the all-zero one of a message without the
// file's status, gives none. An exec that names the path alone gets the remembered digest,
// unless a file event has named the path since.
TEST_F(ShasumCacheTest, AnExecOfAVanishedFileGetsTheDigestRememberedForIt) {
    struct Case {
        const char* name;
        bool hashedBefore;
        bool reported;
        std::int64_t sizeChange;  // of the reported identity
        bool zeroIdentity;
        bool unlinkSeen;  // after the earlier run was handled
        bool digest;
    };
    for (const Case& c : {
             Case{"TheHashedFile", true, true, 0, false, false, true},
             Case{"AnotherFile", true, true, 1, false, false, false},
             Case{"AllZeroIdentity", true, true, 0, true, false, false},
             Case{"PathAlone", true, false, 0, false, false, true},
             Case{"PathAloneAfterAnUnlinkEvent", true, false, 0, false, true, false},
             Case{"NothingRemembered", false, true, 0, false, false, false},
             Case{"NothingRememberedForThePath", false, false, 0, false, false, false},
         }) {
        SCOPED_TRACE(c.name);
        ShasumCache fresh{checker, hasher};
        const std::string path =
            file(std::string("self-deleting-") + c.name, "#!/bin/sh\nrm -f -- \"$0\"\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        const std::string sha1 = toolDigest("sha1sum", path);
        const std::string sha256 = toolDigest("sha256sum", path);
        // What the source reports of the file it ran.
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        FileIdentity identity = c.zeroIdentity ? FileIdentity{} : file_identity_of(status);
        identity.size += c.sizeChange;
        if (c.hashedBefore) {
            // An earlier run of the same file, handled while it was still there.
            EventVariant earlier = ExecveEvent(5, {}, std::nullopt, path, {}, std::nullopt);
            fresh.check_event(earlier, true, true);
            ASSERT_TRUE(std::get<ExecveEvent>(earlier).sha1);
        }
        ASSERT_EQ(std::system(path.c_str()), 0);
        ASSERT_FALSE(std::filesystem::exists(path));
        if (c.unlinkSeen) {
            fresh.forget_changed(UnlinkEvent(6, {}, std::nullopt, path));
        }

        ExecveEvent exec(6, {}, std::nullopt, path, {}, std::nullopt);
        if (c.reported) {
            exec.file_identity = identity;
        }
        EventVariant event = exec;
        fresh.check_event(event, true, true);
        const ExecveEvent& handled = std::get<ExecveEvent>(event);
        EXPECT_EQ(handled.sha1 ? to_string(*handled.sha1) : "", c.digest ? sha1 : "");
        EXPECT_EQ(handled.sha256 ? to_string(*handled.sha256) : "", c.digest ? sha256 : "");
    }
}

// An open for writing is reported before its writes: the settled digest it leaves kept serves
// an exec that opens the file, whose identity shows any write, but no longer one of the path
// alone, which cannot tell. An exec that opens the file again, unchanged, vouches for it anew.
TEST_F(ShasumCacheTest, AnOpenForWritingEndsWhatThePathAloneStandsFor) {
    for (const bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "written after the open" : "opened again unchanged");
        ShasumCache settled{checker, hasher, std::chrono::nanoseconds(0)};
        const std::string path = file("opened-for-writing", "#!/bin/sh\nexit 0\n");
        const std::string sha1 = toolDigest("sha1sum", path);
        const auto exec = [&] {
            EventVariant event = ExecveEvent(5, {}, std::nullopt, path, {}, std::nullopt);
            settled.check_event(event, true, false);
            const auto& digest = std::get<ExecveEvent>(event).sha1;
            return digest ? to_string(*digest) : std::string();
        };
        ASSERT_EQ(exec(), sha1);
        settled.forget_changed(FileModifyEvent(5, {}, std::nullopt, path));
        if (writes) {
            writeFile(path, "#!/bin/sh\nexit 1\n");
        } else {
            EXPECT_EQ(exec(), sha1);
        }
        std::filesystem::remove(path);
        EXPECT_EQ(exec(), writes ? "" : sha1);
    }
}

TEST_F(ShasumCacheTest, RenameTakesTheDigestOfTheMovedExecutableAndForgetsBothPaths) {
    const std::string source = (dir.path() / "old").string();
    const std::string destination = file("new", "#!/bin/sh\nexit 0\n");
    // Hashed before the rename: the rename's digest comes from the cache, and forgetting the
    // rename drops the entry.
    const std::string sha1 = toolDigest("sha1sum", destination);
    ASSERT_TRUE(cache.hash_sha1(destination, nullptr));
    const int calls = hasher.sha1_calls;

    EventVariant event = RenameEvent(5, {}, std::nullopt, destination, source);
    cache.check_event(event, true, false);
    const auto& rename = std::get<RenameEvent>(event);
    ASSERT_TRUE(rename.sha1);
    EXPECT_EQ(to_string(*rename.sha1), sha1);
    EXPECT_FALSE(rename.sha256);
    EXPECT_EQ(hasher.sha1_calls, calls);
    cache.forget_changed(event);
    cache.hash_sha1(destination, nullptr);
    EXPECT_EQ(hasher.sha1_calls, calls + 1);

    // A renamed file that is no executable gets no digest.
    const std::string text = file("text", "just text");
    EventVariant plain = RenameEvent(5, {}, std::nullopt, text, source);
    cache.check_event(plain, true, true);
    EXPECT_FALSE(std::get<RenameEvent>(plain).sha1);
    EXPECT_FALSE(std::get<RenameEvent>(plain).sha256);
}

// An executable renamed into place and then run: the engine forgets the rename's paths as the
// rename arrives, and the digests the rename takes when it is reported serve the exec.
TEST_F(ShasumCacheTest, TheDigestsARenameTookServeTheNextExecOfItsDestination) {
    const std::string source = (dir.path() / "tool.tmp").string();
    const std::string destination = file("tool", "#!/bin/sh\nexit 0\n");
    EventVariant rename = RenameEvent(5, {}, std::nullopt, destination, source);
    cache.forget_changed(rename);
    cache.check_event(rename, true, true);
    ASSERT_EQ(hasher.sha1_calls, 1);
    ASSERT_EQ(hasher.sha256_calls, 1);

    EventVariant exec = ExecveEvent(6, {}, std::nullopt, destination, {"tool"}, std::nullopt);
    cache.check_event(exec, true, true);
    const ExecveEvent& handled = std::get<ExecveEvent>(exec);
    ASSERT_TRUE(handled.sha1 && handled.sha256);
    EXPECT_EQ(to_string(*handled.sha1), toolDigest("sha1sum", destination));
    EXPECT_EQ(to_string(*handled.sha256), toolDigest("sha256sum", destination));
    EXPECT_EQ(hasher.sha1_calls, 1) << "the file was hashed twice";
    EXPECT_EQ(hasher.sha256_calls, 1);
}

}  // namespace
}  // namespace macOS_hips
