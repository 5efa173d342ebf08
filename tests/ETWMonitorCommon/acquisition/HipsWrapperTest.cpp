// The binding to the event-collection library: on a stand-in that records every call it
// gets (tests/data/hips/FakeHips.h), and on the built libwardhook.dylib itself.

#include "ETWMonitorCommon/acquisition/HipsWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/dll/shared_library.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "data/hips/FakeHips.h"
#include "support/MockReporting.h"
#include "support/RawPacketFixtures.h"
#include "support/TestPaths.h"

namespace {

// Records the bytes of every packet, then answers as told.
class ScriptedHipsSink final : public RawPacketsProcessor {
public:
    enum class Answer { Accept, Refuse, ThrowStd, ThrowOther };

    explicit ScriptedHipsSink(Answer answer = Answer::Accept)
        : RawPacketsProcessor(dummyReporting()), answer_(answer) {}

    using RawPacketsProcessor::process;
    bool process(const CRawPacket& packet) override {
        {
            std::lock_guard lock(mutex_);
            packets_.emplace_back(packet.GetLength() == 0
                                      ? std::string()
                                      : std::string(reinterpret_cast<const char*>(packet.GetData()),
                                                    packet.GetLength()));
        }
        switch (answer_) {
            case Answer::Refuse:
                return false;
            case Answer::ThrowStd:
                throw std::runtime_error("attribute 0x104 is cut short");
            case Answer::ThrowOther:
                throw 7;
            case Answer::Accept:
                break;
        }
        return true;
    }

    std::vector<std::string> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    const Answer answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> packets_;
};

constexpr char kHipsKillSha1Hex[] = "0102030405060708090a0b0c0d0e0f1011121314";

hips::Sha1 hipsKillSha1() {
    hips::Sha1 sha1{};
    for (std::size_t i = 0; i < sha1.size(); ++i) {
        sha1[i] = static_cast<std::uint8_t>(i + 1);
    }
    return sha1;
}

// Holds the stand-in loaded for the whole test, so its record outlives the wrapper.
class HipsWrapperOnFake : public ::testing::Test {
protected:
    void SetUp() override { reset(kFakeHipsCreatesValid, true, true); }

    std::unique_ptr<hips::HipsMethods> create() {
        return createHipsWrapper(&reporting, test_support::fakeHipsLibrary(), &acceptingSink);
    }

    // Each thread hands over its half of `packets` (alternate ones) as the library would.
    void emitFromTwoThreads(const std::vector<std::string>& packets) {
        const auto half = [&](std::size_t first) {
            for (std::size_t i = first; i < packets.size(); i += 2) {
                emit(packets[i].data(), packets[i].size());
            }
        };
        std::thread other(half, 1);
        half(0);
        other.join();
    }

    boost::dll::shared_library fake{test_support::fakeHipsLibrary()};
    std::function<void(int, bool, bool)> reset =
        fake.get<decltype(fake_hips_reset)>("fake_hips_reset");
    std::function<const char*()> fakeCalls = fake.get<decltype(fake_hips_calls)>("fake_hips_calls");
    std::function<void(const void*, std::uint64_t)> emit =
        fake.get<decltype(fake_hips_emit)>("fake_hips_emit");
    std::string calls() { return fakeCalls(); }

    RecordingReporting reporting;
    ScriptedHipsSink acceptingSink;
};

TEST_F(HipsWrapperOnFake, StartsOnceStopsWhenStartedAndStopsBeforeDestroying) {
    auto hips = create();
    EXPECT_EQ(calls(), "create(),is_valid");
    EXPECT_TRUE(hips->is_valid());
    hips->stop();  // not started: the library is not asked
    EXPECT_TRUE(hips->start());
    EXPECT_FALSE(hips->start());
    EXPECT_EQ(calls(), "create(),is_valid,is_valid,start");
    hips->stop();
    hips->stop();
    EXPECT_TRUE(hips->start());  // stopped, so it may start again
    hips.reset();
    EXPECT_EQ(calls(), "create(),is_valid,is_valid,start,stop,start,stop,destroy");
}

// A start the library refuses leaves the instance stopped; a stop it refuses leaves it
// started, so the destructor stops it again.
TEST_F(HipsWrapperOnFake, KeepsTheStateTheLibraryReports) {
    struct Case {
        bool startResult;
        bool stopResult;
        const char* calls;
    };
    for (const Case& c : {Case{false, true, "create(),is_valid,start,start,destroy"},
                          Case{true, false, "create(),is_valid,start,stop,stop,destroy"}}) {
        reset(kFakeHipsCreatesValid, c.startResult, c.stopResult);
        auto hips = create();
        EXPECT_EQ(hips->start(), c.startResult);
        if (c.startResult) {
            hips->stop();
        } else {
            EXPECT_FALSE(hips->start());  // not started, so the library is asked again
        }
        hips.reset();
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(HipsWrapperOnFake, KillsPassArgumentsAndAnswers) {
    auto hips = create();
    const hips::Sha1 sha1 = hipsKillSha1();
    const hips::Sha1 zero{};
    EXPECT_TRUE(hips->kill_by_hash(sha1));
    EXPECT_FALSE(hips->kill_by_hash(zero));
    EXPECT_TRUE(hips->kill_by_pid(4242));
    EXPECT_FALSE(hips->kill_by_pid(-1));
    EXPECT_TRUE(hips->kill_by_pid_and_hash(77, sha1));
    EXPECT_FALSE(hips->kill_by_pid_and_hash(77, zero));
    const std::string hex = kHipsKillSha1Hex;
    const std::string zeroHex(40, '0');
    EXPECT_EQ(calls(), "create(),is_valid,kill_by_hash(" + hex + "),kill_by_hash(" + zeroHex +
                           "),kill_by_pid(4242),kill_by_pid(-1),kill_by_pid_and_hash(77," + hex +
                           "),kill_by_pid_and_hash(77," + zeroHex + ")");
}

TEST_F(HipsWrapperOnFake, RefusesAnInstanceTheLibraryCannotGive) {
    struct Case {
        int mode;
        const char* calls;  // an instance that exists is handed back
    };
    for (const Case& c : {Case{kFakeHipsCreatesNull, "create()"},
                          Case{kFakeHipsCreatesInvalid, "create(),is_valid,destroy"}}) {
        reset(c.mode, true, true);
        try {
            create();
            ADD_FAILURE() << c.mode;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "hips dll was unable to initialize!");
        }
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(HipsWrapperOnFake, RefusesAMissingFileOrFunction) {
    struct Case {
        std::string path;
        std::string prefix;
        std::string mentions;
    };
    const std::string missing = test_support::dataPath("hips/libabsent.dylib");
    for (const Case& c :
         {Case{missing, "boost::dll::shared_library::load() failed", "libabsent.dylib"},
          Case{test_support::fakeHipsPartialLibrary(), "boost::dll::shared_library::get() failed",
               "macOS_hips_kill_by_pid_and_hash"}}) {
        try {
            createHipsWrapper(&reporting, c.path, &acceptingSink);
            ADD_FAILURE() << c.path;
        } catch (const boost::system::system_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << what;
            EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
        }
    }
    EXPECT_EQ(calls(), "");  // the partial library was never asked for an instance
}

// Every packet of the recorded library runs reaches the sink byte for byte, two threads
// delivering at once.
TEST_F(HipsWrapperOnFake, DeliversEveryPacketFromTwoThreads) {
    std::vector<std::string> packets;
    for (const char* name :
         {"wardhook_buffer_exec_first.pkts", "wardhook_buffer_exit_before_flush.pkts",
          "wardhook_buffer_file_first.pkts", "wardhook_buffer_fork_first.pkts",
          "wardhook_buffer_killed.pkts", "wardhook_connections.pkts", "wardhook_lifecycle.pkts",
          "wardhook_version.pkts"}) {
        const auto sequence = test_support::readPacketSequence(name);
        packets.insert(packets.end(), sequence.begin(), sequence.end());
    }
    ASSERT_GT(packets.size(), 20u);
    auto hips = create();
    emitFromTwoThreads(packets);
    auto received = acceptingSink.packets();
    std::sort(packets.begin(), packets.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, packets);
    EXPECT_TRUE(reporting.lines.empty());
}

// What the sink answers or throws stays on this side of the callback: two threads keep
// delivering, each packet is logged as the answer says and a throw is counted.
TEST_F(HipsWrapperOnFake, SinkAnswersAndThrowsAreLoggedNeverPassedOn) {
    using Answer = ScriptedHipsSink::Answer;
    struct Case {
        Answer answer;
        std::string packet;
        int level;
        std::string line;  // empty: nothing logged
        bool counted;
    };
    const std::string packet = test_support::readPacketSequence("wardhook_version.pkts").front();
    const std::string failed = "Error when parsing HIPS data, a packet of " +
                               std::to_string(packet.size()) + " bytes failed";
    const std::vector<Case> cases = {
        {Answer::Accept, "", ReportingLevelInfo, "", false},
        {Answer::Refuse, packet, ReportingLevelInfo, "Error when parsing HIPS data!", false},
        {Answer::ThrowStd, packet, ReportingLevelError, failed + ". attribute 0x104 is cut short",
         true},
        {Answer::ThrowOther, packet, ReportingLevelError, failed, true},
    };
    constexpr std::size_t kHipsDeliveries = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        ScriptedHipsSink sink(c.answer);
        RecordingReporting log;
        auto hips = createHipsWrapper(&log, test_support::fakeHipsLibrary(), &sink);
        emitFromTwoThreads(std::vector<std::string>(kHipsDeliveries, c.packet));
        EXPECT_EQ(sink.packets(), std::vector<std::string>(kHipsDeliveries, c.packet));
        const std::vector<RecordingReporting::Line> expected(c.line.empty() ? 0 : kHipsDeliveries,
                                                             {c.level, c.line});
        EXPECT_EQ(log.lines, expected);
        EXPECT_EQ(dynamic_cast<HipsWrapper&>(*hips).failedPackets(),
                  c.counted ? kHipsDeliveries : 0u);
    }
}

TEST(HipsWrapperOnWardhook, CreatesAValidInstanceAndReleasesIt) {
    RecordingReporting reporting;
    DummyMsgProcessor sink;
    auto hips = createHipsWrapper(&reporting, test_support::wardhookLibrary(), &sink);
    EXPECT_TRUE(hips->is_valid());
    hips.reset();
    EXPECT_TRUE(reporting.lines.empty());
}

}  // namespace
