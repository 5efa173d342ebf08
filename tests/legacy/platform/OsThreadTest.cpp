#include "legacy/platform/OsThread.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLayer.h"
#include "legacy/platform/OsLocks.h"
#include "support/FileTestSupport.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::uintptr_t returnsBeyond32Bits(void*) {
    return (std::uintptr_t{1} << 32) + 5;
}

// What a routine saw of itself; it ends when `release` is signalled.
struct ThreadWitness {
    std::atomic<std::uint32_t> ownId{0};
    OsSemaphore* running = OsSemaphoreCreate(0);
    OsSemaphore* release = OsSemaphoreCreate(0);
    ~ThreadWitness() {
        OsSemaphoreFree(running);
        OsSemaphoreFree(release);
    }
};

std::uintptr_t reportsItsId(void* argument) {
    auto* witness = static_cast<ThreadWitness*>(argument);
    witness->ownId = OsThreadGetId(nullptr);
    OsSemaphoreSignal(witness->running);
    return 0;
}

std::uintptr_t witnessRoutine(void* argument) {
    auto* witness = static_cast<ThreadWitness*>(argument);
    witness->ownId = OsThreadGetId(nullptr);
    OsSemaphoreSignal(witness->running);
    OsSemaphoreWaitForever(witness->release);
    return 7;
}

TEST(OsThread, JoinReadsTheLow32BitsOfTheRoutinesResult) {
    OsThread* thread = OsThreadCreate(returnsBeyond32Bits, nullptr);
    ASSERT_NE(thread, nullptr);
    std::uint32_t result = 0;
    OsThreadJoin(thread, &result);
    EXPECT_EQ(result, 5U);

    thread = OsThreadCreate(returnsBeyond32Bits, nullptr);
    ASSERT_NE(thread, nullptr);
    OsThreadJoin(thread, nullptr);
}

TEST(OsThread, TheRecordHoldsTheNewThreadsIdWhenCreateReturns) {
    ThreadWitness witness;
    OsThread* thread = OsThreadCreate(witnessRoutine, &witness);
    ASSERT_NE(thread, nullptr);
    const std::uint32_t id = OsThreadGetId(thread);
    EXPECT_NE(id, OsThreadGetId(nullptr));
    EXPECT_NE(id, 0xFFFFFFFFU);
    EXPECT_EQ(OsSemaphoreWait(witness.running, 10'000), 0);
    EXPECT_EQ(witness.ownId.load(), id);
    EXPECT_EQ(OsThreadKill(thread, 0), 0);
    OsSemaphoreSignal(witness.release);
    std::uint32_t result = 0;
    OsThreadJoin(thread, &result);
    EXPECT_EQ(result, 7U);
}

TEST(OsThread, StartRecordsNameTheirCreatorAndRunOnce) {
    OsThreadStartRecord* record = OsThreadStartRecordNew(returnsBeyond32Bits, nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->creatorPort, static_cast<std::uint32_t>(gettid()));
    EXPECT_EQ(OsThreadStartRecordRun(record), (std::uintptr_t{1} << 32) + 5);
}

TEST(OsThread, DetachedThreadsRunTheirRoutine) {
    ThreadWitness witness;
    ASSERT_EQ(OsThreadCreateDetached(reportsItsId, &witness), 0);
    EXPECT_EQ(OsSemaphoreWait(witness.running, 10'000), 0);
    EXPECT_NE(witness.ownId.load(), OsThreadGetId(nullptr));
}

int onceStarts = 0;
int onceStops = 0;
bool onceFails = true;

int countingStart() {
    ++onceStarts;
    return onceFails ? 1 : 0;
}

void countingStop() {
    ++onceStops;
}

int startsFine() {
    return 0;
}

TEST(OsOnce, AFailedStartIsTriedAgainAndTheLastUserStopsWhatStarted) {
    OsOnceRecord record{0, countingStart, countingStop};
    EXPECT_EQ(OsLayerInit(), 0);
    EXPECT_EQ(OsOnceInit(&record), 1);
    onceFails = false;
    EXPECT_EQ(OsOnceInit(&record), 0);
    EXPECT_EQ(OsOnceInit(&record), 0);
    EXPECT_EQ(onceStarts, 2);

    EXPECT_EQ(OsLayerInit(), 0);
    OsLayerShutdown();
    EXPECT_EQ(onceStops, 0);  // a user remains
    OsLayerShutdown();
    EXPECT_EQ(onceStops, 1);
    EXPECT_EQ(record.initialised.load(), 0U);

    // Started again on its next use, and forgotten again at the end.
    EXPECT_EQ(OsOnceInit(&record), 0);
    EXPECT_EQ(onceStarts, 3);
    OsLayerInit();
    OsLayerShutdown();
    EXPECT_EQ(onceStops, 2);
}

TEST(OsOnceDeathTest, TheEleventhRecordAndAnUnbalancedShutdownEndTheProcess) {
    EXPECT_DEATH(
        {
            // Nothing registered before: the last user stops and forgets every record.
            OsLayerInit();
            OsLayerShutdown();
            static OsOnceRecord records[11];
            for (OsOnceRecord& record : records) {
                record.start = startsFine;
            }
            for (int i = 0; i < 10; ++i) {
                OsOnceInit(&records[i]);
            }
            std::fputs("ten registered\n", stderr);
            OsOnceInit(&records[10]);
            std::fputs("eleven registered\n", stderr);
        },
        "ten registered\n$");
    EXPECT_DEATH(
        {
            OsLayerInit();
            OsLayerShutdown();
            OsLayerShutdown();
        },
        "");
}

TEST(OsRunDetached, StartsTheProgramAsLeaderOfItsOwnGroupOutsideOurFamily) {
    test_support::TempFolder folder;
    const std::string script =
        folder
            .addFile("report.py",
                     "#!/usr/bin/python3\n"
                     "import os, sys\n"
                     "with open(sys.argv[1] + '.part', 'w') as out:\n"
                     "    out.write(f'{os.getpid()} {os.getpgrp()} {os.getppid()}')\n"
                     "os.rename(sys.argv[1] + '.part', sys.argv[1])\n")
            .string();
    ASSERT_EQ(chmod(script.c_str(), 0600), 0);
    const std::string report = (folder.path() / "report").string();
    const char* arguments[] = {script.c_str(), report.c_str(), nullptr};
    ASSERT_EQ(OsRunDetached(script.c_str(), const_cast<char* const*>(arguments)), 0);

    struct stat status {};
    ASSERT_EQ(stat(script.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755U);

    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (access(report.c_str(), F_OK) != 0 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::ifstream in(report);
    long pid = 0;
    long group = 0;
    long parent = 0;
    ASSERT_TRUE(in >> pid >> group >> parent) << "the program did not report";
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, static_cast<long>(getpgrp()));
    EXPECT_NE(parent, static_cast<long>(getpid()));

    // Handing over a program that cannot start is not a failure of the call.
    const std::string missing = (folder.path() / "missing").string();
    const char* none[] = {missing.c_str(), nullptr};
    EXPECT_EQ(OsRunDetached(missing.c_str(), const_cast<char* const*>(none)), 0);
}

TEST(OsKill, AnswersTheSystemsResultAndLeavesItsError) {
    EXPECT_EQ(OsKill(getpid(), 0), 0);
    EXPECT_EQ(OsKill(0x7FFFFFF0, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ESRCH} << 32);
}

}  // namespace
