#include "endpoint/framework/FrameworkEventLog.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "legacy/platform/OsEventLog.h"

namespace {

// Keeps what the sink saw, each argument as its emitted text.
class RecordingSink final : public EventLogBase {
public:
    void log(std::uint32_t level, std::uint32_t code, const EventLogArgBase& a1,
             const EventLogArgBase& a2, const EventLogArgBase& a3, const EventLogArgBase& a4,
             const EventLogArgBase& a5, const EventLogArgBase& a6,
             const EventLogArgBase& a7) override {
        EventLogCMacroData data;
        for (const EventLogArgBase* arg : {&a1, &a2, &a3, &a4, &a5, &a6, &a7}) {
            arg->emit(data);
        }
        levels.push_back(level);
        codes.push_back(code);
        texts.emplace_back(data.text() != nullptr ? data.text() : "");
    }
    std::vector<std::uint32_t> levels;
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
};

class SinkInstalled : public ::testing::Test {
protected:
    void SetUp() override { frameworkEventLog = &sink_; }
    void TearDown() override { frameworkEventLog = nullptr; }
    RecordingSink sink_;
};

TEST_F(SinkInstalled, RecordsCarryTheirArgumentsAsOneEscapedText) {
    logFrameworkEvent(0, 0x14100001);  // level 0: nothing, even with a sink
    ASSERT_TRUE(sink_.codes.empty());

    errno = ENOENT;
    const EventLogArg syscall("Syscall", "kevent");
    const EventLogArgErrno reason;
    const EventLogArgFmt path("Path", "%s/%d", "a|b", 7);
    const EventLogArg none("Nothing", static_cast<const char*>(nullptr));
    recordFrameworkEvent(kEventLevelFailure, kEventKqueueWaitFailed, syscall, reason, path, none);
    ASSERT_EQ(sink_.codes.size(), 1u);
    EXPECT_EQ(sink_.levels[0], kEventLevelFailure);
    EXPECT_EQ(sink_.codes[0], kEventKqueueWaitFailed);
    // ENOENT is the layer's error 11: 0x1410000B, written in decimal.
    EXPECT_EQ(sink_.texts[0], "${Syscall}=kevent|#{Reason}=336592907|${Path}=a\\|b/7|${Nothing}=");

    logFrameworkEvent(kEventLevelFailure, kEventOutOfMemory);
    ASSERT_EQ(sink_.codes.size(), 2u);
    EXPECT_EQ(sink_.texts[1], "");
}

TEST(FrameworkEventCodes, ErrnoAndResolverErrorsBecomeEventCodes) {
    EXPECT_EQ(eventCodeFromErrno(ENAMETOOLONG), 0x15100118u);
    EXPECT_EQ(eventCodeFromErrno(0), 0x14100000u);
    EXPECT_EQ(eventCodeFromErrno(ENOMEM), 0x14100002u);
    EXPECT_EQ(eventCodeFromErrno(EINTR), 0x14100011u);
    EXPECT_EQ(eventCodeFromErrno(EPIPE), 0x1410005Du);
    EXPECT_EQ(eventCodeFromErrno(EBADF), 0x14100029u);  // layer 34 + 7

    const std::pair<int, std::uint32_t> resolver[] = {{EAI_ADDRFAMILY, 0x15100120},
                                                      {EAI_AGAIN, 0x14100010},
                                                      {EAI_BADFLAGS, 0x15100119},
                                                      {EAI_FAIL, 0x1510011B},
                                                      {EAI_FAMILY, 0x1510011C},
                                                      {EAI_MEMORY, 0x14100002},
                                                      {EAI_NODATA, 0x1510011F},
                                                      {EAI_NONAME, 0x1510011A},
                                                      {EAI_SERVICE, 0x1510011E},
                                                      {EAI_SOCKTYPE, 0x1510011D},
                                                      {EAI_OVERFLOW, 0x14100043},
                                                      {13, 0x14100001},
                                                      {0, 0x14100001}};
    for (const auto& [error, code] : resolver) {
        EXPECT_EQ(EventLogArgGaiError("Reason", error).code(), static_cast<std::int32_t>(code))
            << error;
    }
    errno = ETIMEDOUT;
    EXPECT_EQ(EventLogArgGaiError("Reason", EAI_SYSTEM).code(), 0x1410000F);
}

TEST(FrameworkCopies, CopiesStopAtTheFirstNulOrTheLength) {
    struct Case {
        const char* bytes;
        std::size_t length;
        const char* expected;
    };
    const Case cases[] = {{"ab\0cd", 5, "ab"}, {"abc", 2, "ab"}, {"abc", 0, ""}};
    for (const Case& c : cases) {
        char* copy = copyUntilNul(c.bytes, c.length);
        EXPECT_STREQ(copy, c.expected);
        std::free(copy);
    }
    EXPECT_EQ(copyUntilNul(nullptr, 3), nullptr);
    EXPECT_EQ(duplicateString(nullptr), nullptr);
    char* text = duplicateString("text");
    EXPECT_STREQ(text, "text");
    std::free(text);
    void* bytes = duplicateBytes("a\0b", 3);
    EXPECT_EQ(std::memcmp(bytes, "a\0b", 3), 0);
    std::free(bytes);

    char* formatted = nullptr;
    const std::string longText(500, 'x');
    EXPECT_EQ(formatAllocChecked(&formatted, "%s-%d", longText.c_str(), 42), 503);
    EXPECT_EQ(formatted, longText + "-42");
    std::free(formatted);
}

TEST(FrameworkFatalExit, EndsTheProcessWithItsStatusAndNoExitHandlers) {
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("exit handler ran", stderr); });
            fatalOutOfMemory();
        },
        ::testing::ExitedWithCode(71), "^$");
    EXPECT_EXIT(fatalExit(3, 0x14100001), ::testing::ExitedWithCode(3), "");
}

// What the platform layer reports as it ends the process reaches this event log once the
// program installed it; with no sink installed the record is dropped all the same.
TEST(FrameworkFatalExit, ThePlatformLayersFatalExitReportsToThisLog) {
    class StderrSink final : public EventLogBase {
    public:
        void log(std::uint32_t level, std::uint32_t code, const EventLogArgBase&,
                 const EventLogArgBase&, const EventLogArgBase&, const EventLogArgBase&,
                 const EventLogArgBase&, const EventLogArgBase&, const EventLogArgBase&) override {
            std::fprintf(stderr, "record 0x%08X 0x%08X\n", level, code);
        }
    };
    EXPECT_EXIT(
        {
            static StderrSink sink;
            frameworkEventLog = &sink;
            InstallPlatformLayerEventLog();
            OsFatalExit(71, kEventOutOfMemory);
        },
        ::testing::ExitedWithCode(71), "^record 0x80000000 0x14100002\n$");
    EXPECT_EXIT(
        {
            InstallPlatformLayerEventLog();
            OsFatalExit(71, kEventOutOfMemory);
        },
        ::testing::ExitedWithCode(71), "^$");
}

// The name as seen by a child process running under `uid`, written to a pipe.
std::string userNameInChild(uid_t uid) {
    int ends[2];
    if (pipe(ends) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        if (setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        char* name = currentUserName();
        const ssize_t written = write(ends[1], name, std::strlen(name));
        _exit(written >= 0 ? 0 : 3);
    }
    close(ends[1]);
    std::string name;
    char bytes[256];
    for (ssize_t got; (got = read(ends[0], bytes, sizeof bytes)) > 0;) {
        name.append(bytes, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return name;
}

TEST(FrameworkUserName, KnownUsersByNameUnknownOnesByNumber) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the user id needs root";
    }
    // An id no account has: look one up rather than assume.
    uid_t unknown = 54321;
    while (getpwuid(unknown) != nullptr) {
        ++unknown;
    }
    resetCurrentUserNameCache();
    char* own = currentUserName();  // caches root's name in this process
    EXPECT_STREQ(own, "root");
    std::free(own);
    // The child inherits the cache of another id and must look its own up.
    EXPECT_EQ(userNameInChild(unknown), std::to_string(unknown));
    EXPECT_EQ(userNameOfUid(unknown), std::to_string(unknown));
    resetCurrentUserNameCache();
}

TEST(FrameworkWarningRecord, HeaderEntryAndTextsAtTheirOffsets) {
    resetCurrentUserNameCache();
    const EventLogArg a("Name", "v|1");
    const EventLogArg b("Code", 5);
    const EventLogArgNull none;
    ByteBuffer* record = buildWarningLogRecord(0x2001000, 0x40000000, 0x15100118, a, b, none, none,
                                               none, none, none);
    ASSERT_NE(record, nullptr);
    const std::uint8_t* bytes = ByteBuffer::data(record);
    const std::size_t size = ByteBuffer::size(record);
    auto u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + at, 4);
        return value;
    };
    // UTF-16LE text of ASCII characters, up to its zero unit.
    auto utf16At = [&](std::size_t at) {
        std::string text;
        for (; at + 1 < size && (bytes[at] != 0 || bytes[at + 1] != 0); at += 2) {
            text.push_back(static_cast<char>(bytes[at]));
        }
        return text;
    };
    EXPECT_EQ(u32(0), 28u);
    EXPECT_EQ(u32(4), 0x2001000u);
    EXPECT_EQ(u32(8), 0x40000000u);
    EXPECT_EQ(u32(24), 1u);
    const std::uint32_t entry = u32(12);
    EXPECT_EQ(entry, 28u);
    EXPECT_EQ(u32(entry), 16u);
    EXPECT_EQ(u32(entry + 8), 0x15100118u);
    EXPECT_EQ(u32(entry + 12), 16u);
    const std::string text = "${Name}=v\\|1|#{Code}=5";
    EXPECT_EQ(u32(entry + 4), 16u + 2 * (text.size() + 1));
    EXPECT_EQ(utf16At(entry + 16), text);
    char* user = currentUserName();
    EXPECT_EQ(utf16At(u32(16)), user);
    std::free(user);
    EXPECT_EQ(u32(20), size - 2);  // the empty text closes the record
    EXPECT_EQ(utf16At(u32(20)), "");
    ByteBuffer::free(record);
}

}  // namespace
