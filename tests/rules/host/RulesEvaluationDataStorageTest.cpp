/*
 * Runs RulesEvaluationDataStorage against real LevelDB stores in a temporary folder and checks
 * what is written, replayed and reported. The fixture opens a storage before each test body
 * starts; a test that reads raw records or imitates a restart must reset that storage before it
 * opens the same folders again. Write failures come from a wrapper that refuses a set number of
 * batches and forwards the rest to a real database. Reporting assertions compare the messages
 * gathered since the fixture was built or the lines were last cleared, so the order of calls
 * matters.
 */
#include "rules/host/RulesEvaluationDataStorage.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/Database.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace {

// A real store whose first `failures` batch writes fail; every batch handed to it is
// recorded as its operations ("put k", "delete k"), in order.
class StoreWithFailingWrites final : public utils::levelDb::AbstractDatabase {
public:
    StoreWithFailingWrites(IReporting* reporting, const boost::filesystem::path& path)
        : AbstractDatabase(reporting),
          store_(std::make_unique<utils::levelDb::Database>(reporting, path, false)) {}

    void forEachRecord(const RecordCallback& callback) override { store_->forEachRecord(callback); }
    void whileTrue(const RecordPredicate& callback) override { store_->whileTrue(callback); }
    // Records the batch before deciding its fate, so a refused batch shows up in the list too.
    // With failures at 1, a write and its retry leave two entries, of which only the second
    // reached the real store.
    bool writeBatch(utils::levelDb::Batch& batch) override {
        BatchRecorder recorder;
        batch.iterate(&recorder);
        batches.push_back(recorder.operations);
        if (failures > 0) {
            --failures;
            return false;
        }
        return store_->writeBatch(batch);
    }
    const boost::filesystem::path& getPath() const override { return store_->getPath(); }
    // Counts the call and still wipes the real store, so a test can check both that the wipe was
    // asked for and what later reads return.
    void destroy() override {
        ++destroyed;
        store_->destroy();
    }
    // Building the wrapper opens the real store without passing through here, so a count of 1
    // means one re-opening after construction.
    void open() override {
        ++opened;
        store_->open();
    }
    std::uint64_t getApproximateSize(const std::string& from, const std::string& to) override {
        return store_->getApproximateSize(from, to);
    }
    leveldb::Status getKey(const leveldb::Slice& key, std::string* value) override {
        return store_->getKey(key, value);
    }
    // Single writes are neither recorded nor refused; the failure counter applies to batches
    // alone.
    leveldb::Status putKeyValue(const leveldb::Slice& key, const leveldb::Slice& value) override {
        return store_->putKeyValue(key, value);
    }

    // Batch writes still to be refused. Each refusal lowers it by one, and at zero batches reach
    // the real store.
    int failures = 0;
    int opened = 0;
    int destroyed = 0;
    std::vector<std::vector<std::string>> batches;

private:
    // Keeps the key of each operation and drops the value, which is why expected lists can say
    // "put 7" whatever the rule's body is.
    struct BatchRecorder : leveldb::WriteBatch::Handler {
        void Put(const leveldb::Slice& key, const leveldb::Slice&) override {
            operations.push_back("put " + key.ToString());
        }
        void Delete(const leveldb::Slice& key) override {
            operations.push_back("delete " + key.ToString());
        }
        std::vector<std::string> operations;
    };

    std::unique_ptr<utils::levelDb::Database> store_;
};

// Encodes XML the way a downloaded body arrives. The storage keeps this form and decodes it when
// items are visited.
std::string masked(const std::string& xml) {
    return utils::encodeBase64WithXor(xml.data(), xml.size(), false);
}

// The record is stored under its family, not its id: storedRule(120, 7, true) lands under key 7
// with the body <rule id='120'/>. The users' actions and the diagnostic task stay unset.
da::ChangedRule storedRule(int id, int familyId, bool enabled) {
    return da::ChangedRule{id,      familyId,     masked("<rule id='" + std::to_string(id) + "'/>"),
                           enabled, std::nullopt, std::nullopt};
}

// Exclusions are stored under their own id, unlike rules. The body is the same for every id, so
// tests tell them apart by id and families.
da::ChangedExclusion storedExclusion(int id, bool enabled, std::vector<int> families) {
    return da::ChangedExclusion{id, masked("<exclusion/>"), enabled, std::move(families)};
}

// Owns copies of one visit's arguments, so they can be compared after the callback has returned.
// The defaulted equality covers every field, so a wrong one anywhere fails the comparison.
struct VisitedRule {
    int id;
    int familyId;
    std::optional<std::uint32_t> usersActions;
    bool enabled;
    std::string body;
    std::optional<DiagnosticTask> diagnostic;
    friend bool operator==(const VisitedRule&, const VisitedRule&) = default;
};

class RulesEvaluationDataStorageTest : public testing::Test {
protected:
    boost::filesystem::path base() const { return boost::filesystem::path(dir.path().string()); }

    // A storage whose rules store fails its first `failures` writes.
    void openWithFailingRules(int failures) {
        // The current storage has the same folders open, and LevelDB refuses to open a database a
        // second time, so it must go before the wrapper is built.
        storage.reset();
        auto rules =
            std::make_unique<StoreWithFailingWrites>(&reporting, base() / "cache" / "rules");
        rules->failures = failures;
        // Taken before the move below. The storage owns the wrapper from then on, so this pointer
        // is good only until that storage is reset or replaced.
        rulesStore = rules.get();
        storage = std::make_unique<RulesEvaluationDataStorage>(
            &reporting, std::move(rules),
            std::make_unique<utils::levelDb::Database>(&reporting, base() / "cache" / "exclusions",
                                                       false));
    }

    std::vector<VisitedRule> visitedRules() {
        std::vector<VisitedRule> visited;
        storage->forEachRule([&](int id, int familyId, const std::optional<std::uint32_t>& actions,
                                 bool enabled, const std::string& body,
                                 const std::optional<DiagnosticTask>& diagnostic) {
            visited.push_back(VisitedRule{id, familyId, actions, enabled, body, diagnostic});
            // Returning false lets the visit go on: stores with two rules yield both.
            return false;
        });
        return visited;
    }

    std::vector<int> visitedRuleIds() {
        std::vector<int> ids;
        for (const auto& rule : visitedRules()) {
            ids.push_back(rule.id);
        }
        return ids;
    }

    // Declared first and therefore destroyed last, after the storage whose files lie beneath it.
    test_support::TempDir dir;
    RecordingReporting reporting;
    std::unique_ptr<RulesEvaluationDataStorage> storage =
        std::make_unique<RulesEvaluationDataStorage>(&reporting, base());
    // Null until openWithFailingRules has run.
    StoreWithFailingWrites* rulesStore = nullptr;
};

// A version that was never written reads as 0, and the reports print that 0 with an empty list
// instead of staying silent.
TEST_F(RulesEvaluationDataStorageTest, FreshStoreIsEmptyAtVersionZero) {
    EXPECT_EQ(storage->rulesVersion(), 0);
    EXPECT_EQ(storage->exclusionsVersion(), 0);
    EXPECT_THAT(visitedRules(), IsEmpty());
    storage->reportActiveRules();
    storage->reportActiveExclusions();
    EXPECT_THAT(reporting.messages(),
                ElementsAre("Current active rules (0): ", "Current active exclusions (0): "));
}

// Each storeRules call must give exactly one batch with the version as its last operation, so
// items and version are applied together or not at all. An entry without a body is a removal,
// hence "delete 7", and an empty list still moves the version.
TEST_F(RulesEvaluationDataStorageTest, OneBatchHoldsTheItemsAndTheVersion) {
    openWithFailingRules(0);
    storage->storeRules({40, {storedRule(120, 7, true), storedRule(0, 9, false)}});
    storage->storeRules({41, {{0, 7, std::nullopt, true, std::nullopt, std::nullopt}}});
    storage->storeRules({42, {}});

    EXPECT_THAT(rulesStore->batches,
                ElementsAre(ElementsAre("put 7", "put 9", "put version"),
                            ElementsAre("delete 7", "put version"), ElementsAre("put version")));
    EXPECT_EQ(storage->rulesVersion(), 42);
    // What remains is the rule with id 0 in family 9. Zero is an ordinary id, and a disabled rule
    // is visited as well.
    EXPECT_THAT(visitedRuleIds(), ElementsAre(0));
    EXPECT_THAT(reporting.messages(),
                ElementsAre("RulesEvaluationDataStorage: adding/modifying rule 7",
                            "RulesEvaluationDataStorage: adding/modifying rule 9",
                            "RulesEvaluationDataStorage: removing rule 7"));
}

// Keys are text and sort by their characters, so family "10" comes before "9" and rule 120 is
// replayed ahead of rule 134.
TEST_F(RulesEvaluationDataStorageTest, ReopenedStoreReplaysDecodedRecordsInKeyOrder) {
    da::ChangedRule full{120,  10,    masked("<rule>\"x\" & y</rule>"),
                         true, 0x24u, DiagnosticTask{3, true}};
    storage->storeRules({40, {storedRule(133, 9, false), full}});
    // A new revision of a family replaces the old one under the same key.
    storage->storeRules({41, {storedRule(134, 9, true)}});
    // A removal of a family never stored still moves the version.
    storage->storeExclusions({9, {{77, std::nullopt, true, {}}}});
    // Resetting first matters: assigning a new storage directly would open the folder while the
    // old storage still held it.
    storage.reset();

    storage = std::make_unique<RulesEvaluationDataStorage>(&reporting, base());
    EXPECT_EQ(storage->rulesVersion(), 41);
    EXPECT_EQ(storage->exclusionsVersion(), 9);
    EXPECT_THAT(
        visitedRules(),
        ElementsAre(
            VisitedRule{120, 10, 0x24u, true, "<rule>\"x\" & y</rule>", DiagnosticTask{3, true}},
            VisitedRule{134, 9, std::nullopt, true, "<rule id='134'/>", std::nullopt}));
}

// The body goes to disk exactly as it came, still encoded. Only the optional fields that were set
// are expected here, and both are set for the rule.
TEST_F(RulesEvaluationDataStorageTest, StoredValueIsTheCompactJsonOfTheDownload) {
    storage->storeRules({40, {{120, 7, "Ym9keQ", true, 5u, DiagnosticTask{3, false}}}});
    storage->storeExclusions({9, {{5, "ZXhj", false, {7, 12}}}});
    storage.reset();

    // Read with a store of its own once the storage has let go of it.
    utils::levelDb::Database rules(&reporting, base() / "cache" / "rules", false);
    utils::levelDb::Database exclusions(&reporting, base() / "cache" / "exclusions", false);
    EXPECT_EQ(rules.readValue<std::string>("7"),
              R"({"id": 120,"familyId": 7,"body": "Ym9keQ","enabled": true,"usersActions": 5,)"
              R"("diagnosticTask": {"taskId": 3,"isActive": false}})");
    // The version sits beside the items under a key of its own, as decimal text, so a visit to the
    // items has to step over it.
    EXPECT_EQ(rules.readValue<std::string>("version"), "40");
    EXPECT_EQ(exclusions.readValue<std::string>("5"),
              R"({"id": 5,"body": "ZXhj","enabled": false,"ruleFamilyIds": [7,12]})");
}

// Rules follow their family key: "10" sorts before "7", so 150 precedes 120, and 133 is disabled
// and left out. Exclusions follow their own id, 5 before 6 although stored the other way round,
// each with its families after the colon.
TEST_F(RulesEvaluationDataStorageTest, ReportsListEnabledItemsInKeyOrder) {
    storage->storeRules(
        {40, {storedRule(120, 7, true), storedRule(133, 12, false), storedRule(150, 10, true)}});
    storage->storeExclusions({9,
                              {storedExclusion(6, true, {3}), storedExclusion(5, true, {7, 12}),
                               storedExclusion(8, false, {1})}});
    reporting.lines.clear();

    storage->reportActiveRules();
    storage->reportActiveExclusions();

    EXPECT_THAT(reporting.lines,
                ElementsAre(RecordingReporting::Line{ReportingLevelPersistent,
                                                     "Current active rules (40): 150,120"},
                            RecordingReporting::Line{ReportingLevelPersistent,
                                                     "Current active exclusions (9): 5:7,12;6:3"}));
}

// The bad records take keys 3, 4 and 5, which sort before 7, so the visit must get past all three
// to reach rule 120. One has a body that is not Base64, one has no body and one is not JSON.
TEST_F(RulesEvaluationDataStorageTest, UnreadableItemsAreLoggedAndSkipped) {
    storage->storeRules({40, {storedRule(120, 7, true)}});
    storage.reset();
    {
        // The scope closes this database again before the storage opens the same folder.
        utils::levelDb::Database rules(&reporting, base() / "cache" / "rules", false);
        rules.writeValue(
            "3", std::string(R"({"id": 1,"familyId": 3,"body": "<rule/>","enabled": true})"));
        rules.writeValue("4", std::string(R"({"id": 2,"familyId": 4,"enabled": true})"));
        rules.writeValue("5", std::string("not json"));
    }
    storage = std::make_unique<RulesEvaluationDataStorage>(&reporting, base());
    reporting.lines.clear();

    // The visit itself writes the log lines, so it has to run before the messages are read.
    EXPECT_THAT(visitedRuleIds(), ElementsAre(120));
    const auto messages = reporting.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_THAT(
        messages[0],
        StartsWith(
            R"(Failed retrieving stored data {"id": 1,"familyId": 3,"body": "<rule/>","enabled": true}. )"));
    EXPECT_EQ(messages[1],
              R"(Failed retrieving stored data {"id": 2,"familyId": 4,"enabled": true}. )"
              "Attempted to access the value of an uninitialized optional object.");
    EXPECT_THAT(messages[2], StartsWith("Failed retrieving stored data not json. "));
}

// The refused write makes the storage re-open the store once and go through the items again, which
// is why the line for rule 7 appears twice.
TEST_F(RulesEvaluationDataStorageTest, WriteFailingOnceIsRetriedAfterReopening) {
    openWithFailingRules(1);
    storage->storeRules({40, {storedRule(120, 7, true)}});

    EXPECT_EQ(rulesStore->opened, 1);
    EXPECT_EQ(storage->rulesVersion(), 40);
    EXPECT_THAT(visitedRuleIds(), ElementsAre(120));
    EXPECT_THAT(reporting.messages(),
                ElementsAre("RulesEvaluationDataStorage: adding/modifying rule 7",
                            "Failed batch writing rules - trying to re-open the DB",
                            "RulesEvaluationDataStorage: adding/modifying rule 7"));
}

TEST_F(RulesEvaluationDataStorageTest, WriteFailingTwiceWipesTheStoreAndThrows) {
    openWithFailingRules(0);
    storage->storeRules({40, {storedRule(120, 7, true)}});
    // Two refusals use up both the write and its retry, leaving the wipe as the last resort.
    rulesStore->failures = 2;

    try {
        storage->storeRules({41, {storedRule(121, 8, true)}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed batch writing rules - trying to reset the DB");
    }
    EXPECT_EQ(rulesStore->destroyed, 1);
    // The wipe takes version 40 and family 7 with it, not just the rejected update, and the
    // storage still answers reads afterwards.
    EXPECT_EQ(storage->rulesVersion(), 0);
    EXPECT_THAT(visitedRuleIds(), IsEmpty());
}

TEST_F(RulesEvaluationDataStorageTest, ResetWipesBothStores) {
    storage->storeRules({40, {storedRule(120, 7, true)}});
    storage->storeExclusions({9, {storedExclusion(5, true, {7})}});

    storage->reset();

    EXPECT_EQ(storage->rulesVersion(), 0);
    EXPECT_EQ(storage->exclusionsVersion(), 0);
    EXPECT_THAT(visitedRuleIds(), IsEmpty());
    int exclusions = 0;
    // Any visit at all would raise the counter, so zero afterwards means the store held no
    // exclusion.
    storage->forEachExclusion(
        [&](int, bool, const std::string&, const std::vector<int>&) { return ++exclusions > 0; });
    EXPECT_EQ(exclusions, 0);
    EXPECT_THAT(reporting.messages(),
                Contains("Rule/exclusion databases has been successfully reset"));
}

TEST_F(RulesEvaluationDataStorageTest, DumpShowsPlainBodies) {
    storage->storeExclusions({9, {storedExclusion(5, true, {7, 12})}});
    // The dump is given a folder instead of a storage and reads the databases there, so this
    // storage has to let go of them first.
    storage.reset();

    JsonSerializer serializer(true, "");
    serializeExclusionsDatabase(&reporting, base(), &serializer);

    EXPECT_EQ(serializer.str(), R"({"version": 9,"entries": [{"id": 5,"body": "<exclusion/>",)"
                                R"("enabled": true,"ruleFamilyIds": [7,12]}]})");
}

}  // namespace
