// The crash handler in forked children that fault: one dump with our header and the stack,
// the line on standard error, and death by the same signal. The parent never installs it.

#include "ETWMonitorCommon/telemetry/crash/CrashHandler.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ThreadWorker.h"
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/FakeEnvironment.h"
#include "support/TempRoot.h"

namespace {

// Neither sanitizer may see the store first: the fault itself is what is tested.
__attribute__((noinline, no_sanitize("address", "undefined"))) void storeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

enum class CrashKind { NullStore, Abort };
// The start-up's installation with its configuration, or the one that makes its own.
enum class Installation { GivenConfiguration, OwnConfiguration };

struct ChildEnd {
    int status = 0;
    pid_t pid = 0;
    std::string standardError;
};

class CrashHandlerTest : public ::testing::Test {
protected:
    std::filesystem::path dumpsFolder() const {
        return settings_.folder() / "data" / "Diagnostics";
    }

    // Installs the handler in a child (twice, as a second start-up step would) and crashes
    // it; `keepPrevious` leaves the handler found at start (the sanitizer's) in place.
    ChildEnd crashChild(CrashKind kind, bool keepPrevious,
                        Installation installation = Installation::GivenConfiguration) {
        const auto configuration = settings_.make();
        int errors[2];
        EXPECT_EQ(pipe(errors), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(errors[1], STDERR_FILENO);
            close(errors[0]);
            if (!keepPrevious) {
                signal(SIGSEGV, SIG_DFL);
            }
            const auto install = [&] {
                if (installation == Installation::OwnConfiguration) {
                    crash::installCrashHandlerWithOwnConfiguration();
                } else {
                    crash::installCrashHandler(nullptr, configuration.get());
                }
            };
            install();
            const std::string first = crash::pendingDumpPath();
            install();
            if (first.empty() || first != crash::pendingDumpPath()) {
                _exit(3);
            }
            if (kind == CrashKind::NullStore) {
                storeThroughNull();
            } else {
                std::abort();
            }
            _exit(4);
        }
        close(errors[1]);
        ChildEnd end;
        end.pid = child;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(errors[0], buffer, sizeof buffer)) > 0) {
            end.standardError.append(buffer, static_cast<std::size_t>(got));
        }
        close(errors[0]);
        waitpid(child, &end.status, 0);
        return end;
    }

    std::vector<std::filesystem::path> dumps() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dumpsFolder())) {
            found.push_back(entry.path());
        }
        return found;
    }

    upload_test::UploadSettings settings_;
};

TEST_F(CrashHandlerTest, FaultLeavesOneDumpAndTheProcessDiesByItsSignal) {
    // The installation that makes its own configuration reads the installation's main
    // settings file, which here names the data folder of the given configuration.
    test_support::TempRoot root;
    const auto resources = root.bundle() / "Contents" / "Resources";
    std::filesystem::create_directories(resources);
    test_support::writeFile(resources / "hvconnector.ini",
                            "[Agent]\nAppDataDir=" + (settings_.folder() / "data").string() + "\n");
    struct Case {
        CrashKind kind;
        int signal;
        Installation installation;
    };
    for (const Case c : {Case{CrashKind::NullStore, SIGSEGV, Installation::GivenConfiguration},
                         Case{CrashKind::Abort, SIGABRT, Installation::GivenConfiguration},
                         Case{CrashKind::NullStore, SIGSEGV, Installation::OwnConfiguration}}) {
        SCOPED_TRACE(testing::Message() << c.signal
                                        << (c.installation == Installation::OwnConfiguration
                                                ? " own configuration"
                                                : " given configuration"));
        std::filesystem::remove_all(dumpsFolder());
        const ChildEnd end = crashChild(c.kind, false, c.installation);
        ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status << end.standardError;
        EXPECT_EQ(WTERMSIG(end.status), c.signal);

        const auto found = dumps();
        ASSERT_EQ(found.size(), 1U);
        const std::string id = found[0].stem().string();
        EXPECT_EQ(found[0].extension(), ".dmp");
        EXPECT_EQ(id.size(), 36U);
        const std::string bytes = test_support::readFile(found[0]);
        ASSERT_GE(bytes.size(), sizeof(crash::CrashDumpHeader));
        crash::CrashDumpHeader header{};
        std::memcpy(&header, bytes.data(), sizeof header);
        EXPECT_EQ(std::string(header.magic, 8), std::string(crash::kCrashDumpMagic, 8));
        EXPECT_EQ(header.headerSize, sizeof header);
        EXPECT_EQ(header.signal, c.signal);
        EXPECT_EQ(header.pid, end.pid);
        EXPECT_NE(header.tid, 0);
        EXPECT_GT(header.timeSeconds, 1'700'000'000);
        EXPECT_NE(header.stackPointer, 0U);
        EXPECT_GT(header.stackBytes, 0U);
        EXPECT_LE(header.stackBytes, crash::kCrashDumpStackLimit);
        EXPECT_EQ(bytes.size(), sizeof header + header.stackBytes);
        if (c.kind == CrashKind::NullStore) {
            EXPECT_EQ(header.faultAddress, 0U);
            EXPECT_GT(header.code, 0);  // from the hardware, not sent
        } else {
            EXPECT_LE(header.code, 0);
        }
        const std::string folder = dumpsFolder().string() + "/";
        EXPECT_NE(end.standardError.find(crash::minidumpWrittenLine(id, folder) + "\n"),
                  std::string::npos)
            << end.standardError;
    }
}

// With the handler that was there before (the sanitizer's in this build) the dump is
// written all the same and that handler still has the last word.
TEST_F(CrashHandlerTest, ChainsToTheHandlerInstalledBefore) {
    const ChildEnd end = crashChild(CrashKind::NullStore, true);
    EXPECT_FALSE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    EXPECT_NE(end.status, 0);
    EXPECT_EQ(dumps().size(), 1U);
}

// Deep enough for any stack; the bound only keeps the compiler from seeing endless recursion.
volatile std::uint64_t crashRecursionBound = ~std::uint64_t{0};

__attribute__((noinline, no_sanitize("address", "undefined"))) std::uint64_t crashOverflowStack(
    std::uint64_t depth) {
    volatile char frame[1024];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return depth < crashRecursionBound ? crashOverflowStack(depth + 1) + frame[0] : depth;
}

// A pool of one worker that runs one task.
class CrashTestTaskQueue final : public ITaskQueue {
public:
    explicit CrashTestTaskQueue(std::function<void()> body) : body_(std::move(body)) {}
    std::unique_ptr<IThreadPoolTask> getNextTask() override {
        struct Task final : IThreadPoolTask {
            explicit Task(std::function<void()> body) : body(std::move(body)) {}
            void run() override { body(); }
            std::function<void()> body;
        };
        if (!body_) {
            return nullptr;
        }
        return std::make_unique<Task>(std::exchange(body_, nullptr));
    }
    void taskFinished(IThreadPoolTask*) override {}
    const char* name() const override { return nullptr; }

private:
    std::function<void()> body_;
};

// A worker thread of the agent whose stack overflows leaves a dump too: the handler runs on
// the thread's own alternate stack. The child is a fresh process without the sanitizer's
// alternate stacks (which every thread of a sanitized process has), as the agent runs on
// macOS; it finds the parent's settings through the environment.
TEST(CrashHandlerThreads, AWorkerThreadsStackOverflowLeavesADump) {
    constexpr char kFolderVariable[] = "NORVS_CRASH_TEST_FOLDER";
    std::optional<test_support::TempDir> made;
    std::filesystem::path folder;
    if (const char* given = std::getenv(kFolderVariable)) {
        folder = given;
    } else {
        made.emplace();
        folder = made->path();
        test_support::writeFile(folder / "main.ini",
                                "[Agent]\nAppDataDir=" + (folder / "data").string() + "\n");
    }
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string savedOptions = sanitizer != nullptr ? sanitizer : "";
    setenv("ASAN_OPTIONS", (savedOptions + ":use_sigaltstack=0").c_str(), 1);
    setenv(kFolderVariable, folder.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_DFL);
            FakeEnvironment environment;
            ConfigurationManager configuration(nullptr, ApplicationKind::Agent,
                                               (folder / "main.ini").string(),
                                               (folder / "policy.ini").string(), &environment);
            crash::installCrashHandler(nullptr, &configuration);
            CrashTestTaskQueue queue([] { crashOverflowStack(0); });
            ThreadWorker worker(&queue, 0);
            worker.start();
            worker.join();
            std::_Exit(5);
        },
        ::testing::KilledBySignal(SIGSEGV), "Memory dump [-0-9a-f]{36} created in ");
    unsetenv(kFolderVariable);
    if (sanitizer != nullptr) {
        setenv("ASAN_OPTIONS", savedOptions.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }

    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "data/Diagnostics")) {
        found.push_back(entry.path());
    }
    ASSERT_EQ(found.size(), 1u);
    const std::string bytes = test_support::readFile(found[0]);
    crash::CrashDumpHeader header{};
    ASSERT_GE(bytes.size(), sizeof header);
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.signal, SIGSEGV);
    EXPECT_NE(header.tid, header.pid);  // the worker, not the process's first thread
    // The stack pointer lies in the guard page the thread ran into: no stack bytes follow it.
    EXPECT_EQ(bytes.size(), sizeof header + header.stackBytes);
    // The registers in the macOS thread state's order: rsp eighth, the trap number after gs
    // (14, a page fault).
    EXPECT_EQ(header.registers[crash::kCrashDumpRegisterRsp], header.stackPointer);
    EXPECT_EQ(header.registers[crash::kCrashDumpRegisterTrapNumber], 14u);
}

TEST(CrashDumps, FindsDumpFilesNewestFirstAndTheAgentListerCountsEveryFile) {
    test_support::TempDir dir;
    const auto& folder = dir.path();
    test_support::writeFile(folder / "a.DMP", "a");
    test_support::writeFile(folder / "b.mdmp", "b");
    test_support::writeFile(folder / "c.txt", "c");
    std::filesystem::create_directory(folder / "d.dmp");
    std::filesystem::create_symlink(folder / "a.DMP", folder / "e.dmp");
    std::filesystem::create_symlink(folder / "missing", folder / "f.dmp");
    test_support::touch(folder / "a.DMP", "2024-01-01 00:00:00");
    test_support::touch(folder / "b.mdmp", "2025-01-01 00:00:00");
    // e.dmp is a.DMP through its link, so of the same time: their order is the listing's.
    const auto found = crash::findCrashDumps(folder.string());
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0], (folder / "b.mdmp").string());
    EXPECT_THAT(
        (std::vector<std::string>{found[1], found[2]}),
        ::testing::UnorderedElementsAre((folder / "a.DMP").string(), (folder / "e.dmp").string()));
    EXPECT_TRUE(crash::DummyAgentUploader(folder.string()).uploadDumps());

    std::filesystem::remove(folder / "a.DMP");
    std::filesystem::remove(folder / "b.mdmp");
    std::filesystem::remove(folder / "e.dmp");
    EXPECT_TRUE(crash::findCrashDumps(folder.string()).empty());
    EXPECT_TRUE(crash::DummyAgentUploader(folder.string()).uploadDumps());  // c.txt
    EXPECT_TRUE(crash::findCrashDumps((folder / "absent").string()).empty());
    EXPECT_FALSE(crash::DummyAgentUploader((folder / "absent").string()).uploadDumps());
    EXPECT_FALSE(crash::DummyUploader().uploadDumps());
}

TEST(CrashDumps, UploadModeByNameOrNumberElseYes) {
    const std::pair<std::string, crash::DumpUploadMode> cases[] = {
        {"debug", crash::DumpUploadMode::Debug}, {"DEBUG", crash::DumpUploadMode::Debug},
        {"2", crash::DumpUploadMode::Debug},     {"no", crash::DumpUploadMode::No},
        {"0", crash::DumpUploadMode::No},        {"Yes", crash::DumpUploadMode::Yes},
        {"maybe", crash::DumpUploadMode::Yes},   {"3", crash::DumpUploadMode::Yes},
        {"", crash::DumpUploadMode::Yes},
    };
    for (const auto& [text, mode] : cases) {
        SCOPED_TRACE(text);
        upload_test::UploadSettings settings;
        settings.set("Common.DumpUpload", text);
        EXPECT_EQ(crash::readDumpUploadMode(*settings.make()), mode);
    }
}

}  // namespace
