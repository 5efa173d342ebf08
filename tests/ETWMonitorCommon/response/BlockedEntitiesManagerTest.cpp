/*
 * Drives the blocked-entities manager with mocks for the endpoint client and the scheduler.
 * Policies go in through applyPolicy, which checks and stores them; synchronize then pushes the
 * stored list, and only a push that ran to its end keeps the next one quiet. Most policies and the
 * expected pushes come from an embedded Python script, whose JSON is turned into policy entries
 * here. A recorder on the mock client keeps what was sent and has to be cleared between pushes.
 * The later tests cover strict call order, the kill client, failed and overlapping runs, the
 * periodic task and the setting that enables the component.
 */
#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/response/BlockedEntitiesManager.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"
#include "tests/ETWMonitorCommon/response/ResponseTestSupport.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Sequence;
using ::testing::StrictMock;
using KillResult = IEndpointClient::KillProcessResult;

// Each case: the policies applied in turn (null: a policy without the block list) and what
// a push after each one sends, as identifier text -> status (1: added with cleaning too),
// or null when nothing is sent. Identifier texts are written by python too.
const char* const kBlockedEntitiesScript = R"(
def idtext(h1, h2):
    return "sha1: %s, sha256: %s" % (h1.upper() or "<EMPTY>", h2.upper() or "<EMPTY>")
def entry(h1=None, h2=None, status=None):
    e = {}
    if h1 is not None: e["sha1_hash"] = h1
    if h2 is not None: e["sha256_hash"] = h2
    if status is not None: e["block_status_enum"] = status
    return e
a1, a2, b1, b2 = sha1("a"), sha256("a"), sha1("b"), sha256("b")
emit("laterStatusWins", {"policies": [[entry(a1, None, 0), entry(a1, "", 1)]],
                         "pushed": [{idtext(a1, ""): 1}]})
emit("sharedSha256Dropped", {"policies": [[entry(a1, a2, 0), entry(b1, a2, 1)]],
                             "pushed": [{idtext(a1, a2): 0}]})
emit("shortSha1KeepsSha256", {"policies": [[entry(a1[:39], b2, 1)]],
                              "pushed": [{idtext("", b2): 1}]})
emit("badDigit", {"policies": [[entry("G" + a1[1:], None, 0), entry(b1, None, 0)]],
                  "pushed": [{idtext(b1, ""): 0}]})
emit("badStatus", {"policies": [[entry(a1), entry(b1, None, 3), entry(None, b2, 2)]],
                   "pushed": [{}]})
emit("unchanged", {"policies": [[entry(a1, a2, 0)], [entry(a1, a2, 0)]],
                   "pushed": [{idtext(a1, a2): 0}, None]})
emit("statusChange", {"policies": [[entry(a1, a2, 0), entry(b1, None, 2)],
                                   [entry(a1, a2, 1), entry(b1, None, 2)],
                                   [entry(a1, a2, 1), entry(b1, None, 0)]],
                      "pushed": [{idtext(a1, a2): 0}, {idtext(a1, a2): 1},
                                 {idtext(a1, a2): 1, idtext(b1, ""): 0}]})
emit("listRemoved", {"policies": [[entry(a1, a2, 0), entry(b1, b2, 1)], None],
                     "pushed": [{idtext(a1, a2): 0, idtext(b1, b2): 1}, {}]})
emit("ids", {"a": idtext(a1, a2), "b": idtext(b1, b2), "b1": idtext(b1, "")})
emit("policyA", [entry(a1, a2, 0)])
emit("policyAB", [entry(a1, a2, 1), entry(b1, None, 2), entry(None, b2, 0), entry(b1, b2, 0)])
)";

const std::map<std::string, std::string>& blockedEntitiesFixtures() {
    // A function-local static: the script runs on the first call only, and each later call in the
    // process gets the same documents, keyed by the name given to emit.
    static const auto documents = response_test::runFixtureScript(kBlockedEntitiesScript);
    return documents;
}

// A JSON null becomes std::nullopt, a policy without the list, while an empty array would become a
// list with no entries. The "listRemoved" case depends on the null form.
riri::BlockedEntitiesPolicy policyFromJson(const JsonValue& value) {
    if (value.isNull()) {
        return std::nullopt;
    }
    std::vector<riri::BlockedEntitiesPolicyEntry> entries;
    for (const auto& element : *value.asArray()) {
        const JsonObject* item = element->asObject();
        riri::BlockedEntitiesPolicyEntry entry;
        // A missing key leaves the field unset, whereas "" is stored as an empty string. Both
        // forms have to reach the manager: "laterStatusWins" names the same SHA-1 once without a
        // SHA-256 and once with an empty one, and expects a single entry with the later status 1.
        if (const auto sha1 = item->find("sha1_hash")) {
            entry.sha1 = sha1->asString();
        }
        if (const auto sha256 = item->find("sha256_hash")) {
            entry.sha256 = sha256->asString();
        }
        if (const auto status = item->find("block_status_enum")) {
            // Passed on without a range check, so values such as 3 or -1 reach the manager, whose
            // own check is under test.
            entry.blockStatus = status->asInt64();
        }
        entries.push_back(entry);
    }
    return entries;
}

riri::BlockedEntitiesPolicy fixturePolicy(const std::string& name) {
    return policyFromJson(*response_test::parseFixture(blockedEntitiesFixtures(), name));
}

std::string fixtureId(const std::string& key) {
    return response_test::parseFixture(blockedEntitiesFixtures(), "ids")
        ->asObject()
        ->get(key)
        ->asString();
}

// Records a push as identifier text -> status; checks the calls' shape on the way.
class PushRecorder {
public:
    explicit PushRecorder(MockEndpointClient& client) {
        // These are defaults, not expectations: a test can still lay an EXPECT_CALL with actions
        // of its own over any of them, and the recorder's action for that call then no longer
        // runs.
        ON_CALL(client, resetBlacklist()).WillByDefault(Invoke([this] {
            ++resets;
            // Starts an empty map, which keeps a push with no entries ({}) apart from no push at
            // all (std::nullopt). The add handlers write into this map, so the reset has to come
            // before them.
            pushed.emplace();
        }));
        ON_CALL(client, addFileHashToBlacklist(_, _))
            .WillByDefault(Invoke([this](const UniqueModuleIdentifier& id, std::int64_t change) {
                // Change ids run 1, 2, 3 and so on within a push, one for each plain add. A status
                // 1 entry in first place is added with id 1 and recorded as 0, then added with
                // cleaning under the same id 1, which overwrites the 0 with 1.
                EXPECT_EQ(change, ++lastChange);
                (*pushed)[response_test::idText(id)] = 0;
            }));
        ON_CALL(client, addFileHashToBlacklistAndClean(_, _))
            .WillByDefault(Invoke([this](const UniqueModuleIdentifier& id, std::int64_t change) {
                EXPECT_EQ(change, lastChange);
                (*pushed)[response_test::idText(id)] = 1;
            }));
        // With a successful kill as the default, tests that are not about kills don't get the
        // failed-kill message in their log.
        ON_CALL(client, killProcess(0, _)).WillByDefault(Return(KillResult::Killed));
    }
    // Call this before each synchronize that is to be checked. Otherwise an old push would pass
    // for a new one, and the id check would go on from the old count while the manager starts
    // again at 1.
    void clear() {
        pushed.reset();
        lastChange = 0;
    }
    int resets = 0;
    std::int64_t lastChange = 0;
    std::optional<std::map<std::string, int>> pushed;
};

// As a NiceMock its findTask returns null by default, so a manager that was never started finds no
// task to advance. The lifecycle tests use it as a StrictMock, where an unexpected scheduler call
// fails the test.
class MockScheduler : public IPeriodicScheduler {
public:
    MOCK_METHOD(void, addTask, (std::unique_ptr<PeriodicTask> task), (override));
    MOCK_METHOD(void, rescheduleTask, (std::string_view name, utils::TimePoint time), (override));
    MOCK_METHOD(void, advanceTask, (std::string_view name, utils::TimePoint time), (override));
    MOCK_METHOD(void, removeTask, (std::string_view name), (override));
    MOCK_METHOD(PeriodicTask*, findTask, (std::string_view name), (override));
    MOCK_METHOD(void, logScheduledTasks, (), (override));
};

// Each case's policies in turn, each followed by a push.
TEST(BlockedEntitiesPolicy, StoresWhatPushesSend) {
    // Duplicates are judged by hash: in "sharedSha256Dropped" the second entry has another SHA-1
    // but the same SHA-256 and is refused, so the first keeps status 0. In "statusChange" the
    // third policy alters only the second entry, from 2 to 0, yet the whole list is sent again,
    // the unchanged first entry included.
    for (const char* name : {"laterStatusWins", "sharedSha256Dropped", "shortSha1KeepsSha256",
                             "badDigit", "badStatus", "unchanged", "statusChange", "listRemoved"}) {
        SCOPED_TRACE(name);
        NiceMock<MockEndpointClient> client;
        NiceMock<MockScheduler> scheduler;
        RecordingReporting log;
        PushRecorder recorder(client);
        // Each case gets a new manager, as the stored list and the knowledge of what was already
        // pushed would otherwise carry over into the next case.
        riri::BlockedEntitiesManager manager(&client, &scheduler, &log);
        manager.setKillClient(&client);
        manager.setKillClient(&client);
        const auto fixture = response_test::parseFixture(blockedEntitiesFixtures(), name);
        const JsonArray* policies = fixture->asObject()->get("policies")->asArray();
        const JsonArray* pushes = fixture->asObject()->get("pushed")->asArray();
        for (std::size_t i = 0; i < policies->size(); ++i) {
            // True is expected for each policy here, also when it changes nothing or when its
            // entries are all skipped.
            EXPECT_TRUE(manager.applyPolicy(policyFromJson(*policies->at(i))));
            recorder.clear();
            manager.synchronize();
            const auto expected = pushes->at(i);
            // Null means that no call came, as after the repeated policy in "unchanged". An empty
            // object means that a reset came and nothing after it, as in "badStatus", where one
            // entry lacks a status, one has 3 and one has the valid but never sent 2.
            if (expected->isNull()) {
                EXPECT_FALSE(recorder.pushed) << "policy " << i;
                continue;
            }
            std::map<std::string, int> want;
            for (const auto& [id, status] : *expected->asObject()) {
                want[id] = status->asInt();
            }
            // An empty optional equals no map, so a push that never came fails here even when the
            // wanted map is empty.
            EXPECT_EQ(recorder.pushed, want) << "policy " << i;
        }
    }
}

// A hash that fails to parse counts as absent, so the first two entries give two lines each: the
// parse failure, then "no hashes provided". 71 is the character code of the "G" put in place of a
// hex digit, and 39 is the length of the cut SHA-1. The empty SHA-256 adds no line.
TEST(BlockedEntitiesPolicy, LogsEachSkippedEntry) {
    const auto document = response_test::runFixtureScript(R"(
a1 = sha1("a")
emit("p", [{"sha1_hash": "G" + a1[1:], "block_status_enum": 0},
           {"sha1_hash": a1[:39], "sha256_hash": "", "block_status_enum": 0},
           {"sha1_hash": a1},
           {"sha1_hash": a1, "block_status_enum": 3},
           {"sha1_hash": a1, "block_status_enum": -1}])
)");
    NiceMock<MockEndpointClient> client;
    NiceMock<MockScheduler> scheduler;
    RecordingReporting log;
    riri::BlockedEntitiesManager manager(&client, &scheduler, &log);
    manager.setKillClient(&client);
    manager.applyPolicy(policyFromJson(*response_test::parseFixture(document, "p")));
    // Compares levels, texts and order as a whole. The "applying policy update" line comes last,
    // after the entries were checked, and appears although none of them was kept.
    EXPECT_EQ(log.lines,
              (std::vector<RecordingReporting::Line>{
                  {ReportingLevelDebug,
                   "BlockedEntities: failure during hash parsing. Hash byte "
                   "incorrect. Its value: '71'"},
                  {ReportingLevelInfo, "BlockedEntities: no hashes provided, ignoring entry"},
                  {ReportingLevelDebug,
                   "BlockedEntities: wrong hash format - invalid size 39 "
                   "does not match required 40"},
                  {ReportingLevelInfo, "BlockedEntities: no hashes provided, ignoring entry"},
                  {ReportingLevelInfo,
                   "BlockedEntities: block status not present in policy, ignoring entry"},
                  {ReportingLevelInfo,
                   "BlockedEntities: block status has invalid value of 3, ignoring entry"},
                  {ReportingLevelInfo,
                   "BlockedEntities: block status has invalid value of -1, ignoring entry"},
                  {ReportingLevelDebug, "BlockedEntities: applying policy update"},
              }));
}

// The strict order of one push: reset, then per applied entry add, kill and (status 1) add
// with cleaning under the same change id; status 2 is never sent. The container's order
// among entries is its own, so each entry's calls are a sequence of their own.
TEST(BlockedEntitiesSynchronize, ResetsThenAddsKillsAndCleansEachEntry) {
    // Strict, so a call for the status 2 entry or for the refused fourth one fails the test
    // without an expectation that names it.
    StrictMock<MockEndpointClient> client;
    NiceMock<MockScheduler> scheduler;
    RecordingReporting log;
    riri::BlockedEntitiesManager manager(&client, &scheduler, &log);
    manager.setKillClient(&client);
    manager.applyPolicy(fixturePolicy("policyAB"));

    // policyAB: a (status 1), b1 (2: skipped), b2 alone (0), b (0: refused, shares b's hashes).
    Sequence first, second;
    // Being in both sequences, the reset has to come before the calls of either entry, while the
    // two entries stay free to come in either order or interleaved.
    EXPECT_CALL(client, resetBlacklist()).InSequence(first, second);
    std::map<std::string, std::int64_t> changes;
    auto record = [&](const UniqueModuleIdentifier& id, std::int64_t change) {
        changes[response_test::idText(id)] = change;
    };
    const auto isId = [](const std::string& text) {
        // The text is captured by value because the matcher is used long after this call has
        // returned.
        return ::testing::Truly(
            [text](const UniqueModuleIdentifier& id) { return response_test::idText(id) == text; });
    };
    const std::string a = fixtureId("a");
    // Keeps only the SHA-256 part of the id for b and puts the empty SHA-1 text before it, which
    // gives the id of the entry that has no SHA-1.
    const std::string b256 =
        "sha1: <EMPTY>, " + fixtureId("b").substr(fixtureId("b").find("sha256"));
    EXPECT_CALL(client, addFileHashToBlacklist(isId(a), _))
        .InSequence(first)
        .WillOnce(Invoke(record));
    EXPECT_CALL(client, killProcess(0, isId(a)))
        .InSequence(first)
        .WillOnce(Return(KillResult::Killed));
    EXPECT_CALL(client, addFileHashToBlacklistAndClean(isId(a), _))
        .InSequence(first)
        .WillOnce(Invoke([&](const UniqueModuleIdentifier& id, std::int64_t change) {
            // The sequence has already forced the plain add, so its id is in the map by now.
            EXPECT_EQ(change, changes[response_test::idText(id)]);
        }));
    EXPECT_CALL(client, addFileHashToBlacklist(isId(b256), _))
        .InSequence(second)
        .WillOnce(Invoke(record));
    EXPECT_CALL(client, killProcess(0, isId(b256)))
        .InSequence(second)
        .WillOnce(Return(KillResult::GenericError));
    // The failed kill of the second entry is logged but does not count as a failed push: it
    // neither stops the run nor makes the next one send the list again.
    manager.synchronize();

    std::vector<std::int64_t> ids;
    for (const auto& [id, change] : changes) {
        ids.push_back(change);
    }
    // Either entry may be the first to go out, so the ids are sorted before the comparison.
    // Exactly 1 and 2 also shows that the skipped and the refused entry use up no id.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_THAT(log.messages(), ::testing::Contains("BlockedEntities: blocked hash failed to "
                                                    "trigger successful kill."));
    // Pushed: the next run sends nothing.
    manager.synchronize();
}

// The blacklist goes to the product's client, the kills to the kill client alone; without one
// no kill is asked of anyone and each blocked hash says that its kill failed.
TEST(BlockedEntitiesSynchronize, KillsGoToTheKillClientOnly) {
    NiceMock<MockEndpointClient> product;
    NiceMock<MockEndpointClient> killer;
    NiceMock<MockScheduler> scheduler;
    RecordingReporting log;
    PushRecorder recorder(product);
    riri::BlockedEntitiesManager manager(&product, &scheduler, &log);
    EXPECT_CALL(product, killProcess(_, _)).Times(0);
    EXPECT_CALL(killer, killProcess(_, _)).Times(0);
    manager.applyPolicy(fixturePolicy("policyA"));
    manager.synchronize();
    EXPECT_EQ(recorder.pushed, (std::map<std::string, int>{{fixtureId("a"), 0}}));
    EXPECT_THAT(log.messages(), ::testing::Contains("BlockedEntities: blocked hash failed to "
                                                    "trigger successful kill."));
    ::testing::Mock::VerifyAndClearExpectations(&killer);

    manager.setKillClient(&killer);
    // The policy has to differ from the one already pushed, or the second synchronize would send
    // nothing and ask for no kill.
    manager.applyPolicy(fixturePolicy("policyAB"));
    // Two kills for four entries: the status 1 entry, killed once although it is added twice, and
    // the one with only a SHA-256. The status 2 entry and the refused one ask for none.
    EXPECT_CALL(killer, killProcess(0, _)).Times(2).WillRepeatedly(Return(KillResult::Killed));
    recorder.clear();
    manager.synchronize();
    EXPECT_TRUE(recorder.pushed);
    ::testing::Mock::VerifyAndClearExpectations(&killer);
    ::testing::Mock::VerifyAndClearExpectations(&product);
}

// The first kill throws after the reset and the add have already gone out. The manager catches and
// logs the error and keeps the list as not yet pushed, so the second run starts over with a reset
// and change id 1, and the third sends nothing.
TEST(BlockedEntitiesSynchronize, FailureKeepsTheListForTheNextRun) {
    NiceMock<MockEndpointClient> client;
    NiceMock<MockScheduler> scheduler;
    RecordingReporting log;
    PushRecorder recorder(client);
    riri::BlockedEntitiesManager manager(&client, &scheduler, &log);
    manager.setKillClient(&client);
    manager.applyPolicy(fixturePolicy("policyA"));
    EXPECT_CALL(client, killProcess(0, _))
        .WillOnce(::testing::Throw(
            std::system_error(std::make_error_code(std::errc::timed_out), "no reply")))
        .WillRepeatedly(Return(KillResult::Killed));
    manager.synchronize();
    // Only the start is compared, because the text that std::system_error adds for the error code
    // depends on the platform.
    EXPECT_THAT(log.messages(),
                ::testing::Contains(::testing::StartsWith(
                    "BlockedEntities: failure during Endpoint synchronization. no reply")));
    // The failed run had already recorded its add; without clearing, that record could hide a
    // second run that sends nothing.
    recorder.clear();
    manager.synchronize();
    EXPECT_EQ(recorder.pushed, (std::map<std::string, int>{{fixtureId("a"), 0}}));
    recorder.clear();
    manager.synchronize();
    EXPECT_FALSE(recorder.pushed);
}

TEST(BlockedEntitiesSynchronize, PolicyArrivingDuringARunIsPushedNext) {
    NiceMock<MockEndpointClient> client;
    NiceMock<MockScheduler> scheduler;
    RecordingReporting log;
    riri::BlockedEntitiesManager manager(&client, &scheduler, &log);
    manager.setKillClient(&client);
    PushRecorder recorder(client);
    manager.applyPolicy(fixturePolicy("policyA"));
    // This expectation replaces the recorder's own reset action, so both of its actions have to
    // create the map themselves.
    EXPECT_CALL(client, resetBlacklist())
        .WillOnce(Invoke([&] {
            recorder.pushed.emplace();
            // Calls the manager from within its own synchronize, on the same thread, so a
            // non-recursive lock held around client calls would hang here. The running push still
            // sends the old list, with status 0, and its end must not mark the new policy as
            // pushed.
            manager.applyPolicy(fixturePolicy("policyAB"));
        }))
        .WillRepeatedly(Invoke([&] { recorder.pushed.emplace(); }));
    manager.synchronize();
    EXPECT_EQ(recorder.pushed, (std::map<std::string, int>{{fixtureId("a"), 0}}));
    recorder.clear();
    manager.synchronize();
    ASSERT_TRUE(recorder.pushed);
    // Two of the four entries are sent, and the shared one now has status 1 where the first push
    // had 0.
    EXPECT_EQ(recorder.pushed->size(), 2u);
    EXPECT_EQ(recorder.pushed->at(fixtureId("a")), 1);
}

TEST(BlockedEntitiesLifecycle, TaskIsAddedOnceAndAdvancedOnlyWhenStarted) {
    StrictMock<MockScheduler> scheduler;
    NiceMock<MockEndpointClient> client;
    RecordingReporting log;
    riri::BlockedEntitiesManager manager(&client, &scheduler, &log);
    manager.setKillClient(&client);
    // Before start: stored, nothing scheduled.
    manager.applyPolicy(fixturePolicy("policyA"));

    std::unique_ptr<PeriodicTask> task;
    const auto before = utils::systemNow();
    EXPECT_CALL(scheduler, findTask(std::string_view("ApplyBlockedEntitiesTask")))
        .WillOnce(Return(nullptr))
        .WillRepeatedly(Invoke([&](std::string_view) { return task.get(); }));
    EXPECT_CALL(scheduler, addTask(_)).WillOnce(Invoke([&](std::unique_ptr<PeriodicTask> added) {
        // The test takes ownership in the scheduler's place and has to keep the task alive for as
        // long as findTask returns it.
        task = std::move(added);
    }));
    manager.start();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getName(), "ApplyBlockedEntitiesTask");
    EXPECT_EQ(task->getInterval(), std::chrono::minutes(10));
    ASSERT_TRUE(task->getFirstRunTime());
    // The first run is due at the moment of start, not one ten-minute interval later.
    EXPECT_GE(*task->getFirstRunTime(), before);
    EXPECT_LE(*task->getFirstRunTime(), utils::systemNow());
    manager.start();  // the task exists: not added again

    utils::TimePoint advancedTo{};
    EXPECT_CALL(scheduler, advanceTask(std::string_view("ApplyBlockedEntitiesTask"), _))
        .WillOnce(::testing::SaveArg<1>(&advancedTo));
    const auto changedAt = utils::systemNow();
    manager.applyPolicy(fixturePolicy("policyAB"));
    // A changed policy brings the run forward to one second after the change. The manager reads
    // the clock somewhere between the two readings here, so the time asked for lies between each
    // of them plus one second.
    EXPECT_GE(advancedTo, changedAt + std::chrono::seconds(1));
    EXPECT_LE(advancedTo, utils::systemNow() + std::chrono::seconds(1));
    EXPECT_THAT(log.messages(),
                ::testing::Contains("BlockedEntities: endpoint update task speedup"));
    manager.applyPolicy(fixturePolicy("policyAB"));  // unchanged: not advanced

    EXPECT_CALL(scheduler, removeTask(std::string_view("ApplyBlockedEntitiesTask")));
    manager.stop();
    task.reset();
    // The newest matching expectation wins in gMock, so this one takes over from the earlier
    // findTask and no freed task is returned.
    EXPECT_CALL(scheduler, findTask(_)).WillRepeatedly(Return(nullptr));
    manager.applyPolicy(fixturePolicy("policyA"));  // stopped: not advanced
}

TEST(BlockedEntitiesLifecycle, SettingChoosesTheManager) {
    control_test::SettingsFiles files;
    NiceMock<MockEndpointClient> client;
    StrictMock<MockScheduler> scheduler;
    RecordingReporting log;
    // Without the setting the component is off. Its manager still accepts a policy, but start and
    // stop make no call on the strict scheduler, and nothing is logged.
    const auto off = riri::createBlockedEntitiesManager(files.make("[Agent]\n").get(), &client,
                                                        &scheduler, &log);
    EXPECT_FALSE(off->isEnabled());
    EXPECT_TRUE(off->applyPolicy(fixturePolicy("policyA")));
    off->start();
    off->stop();
    EXPECT_TRUE(log.lines.empty());
    const auto on = riri::createBlockedEntitiesManager(
        files.make("[Agent]\nRiriBlockedEntitiesEnabled=true\n").get(), &client, &scheduler, &log);
    EXPECT_TRUE(on->isEnabled());
    // The whole log is one line, so creating and using the disabled manager before added nothing
    // to it.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"BlockedEntities: enabled, creating component"});
}

}  // namespace
