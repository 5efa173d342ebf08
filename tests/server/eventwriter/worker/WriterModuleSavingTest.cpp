// The flush's module steps on a recording connection: the identities handed to the module
// information cache, the parameters of the module insert as its table says, what a created and
// a found row lead to, pending cloud data, and the signature rule with its vote.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/eventwriter/worker/ModuleInsertParameters.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockModuleInfo.h"
#include "support/TestPaths.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;
using Binding = test_support::RecordingConnection::Binding;
using Bindings = test_support::RecordingConnection::Bindings;
using ::testing::_;

// Adds no state and overrides nothing: the using-declarations make the inherited steps and
// containers public, so a test can run one step of the flush alone and look at what it leaves
// behind. The inherited constructor lets ModuleSavingSetup build it with the base class's
// arguments.
class ModuleSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::getOrCreateModule;
    using SqlWriterWorker::handOverModuleIdentities;
    using SqlWriterWorker::mayReplaceSignature;
    using SqlWriterWorker::moduleFileOriginTypes;
    using SqlWriterWorker::moduleIndex;
    using SqlWriterWorker::modulesMetadata;
    using SqlWriterWorker::newModules;
    using SqlWriterWorker::pendingCloudData;
    using SqlWriterWorker::referencedModules;
    using SqlWriterWorker::saveModules;
    using SqlWriterWorker::saveModulesCloudData;
    using SqlWriterWorker::saveModulesMetadata;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::storePendingCloudData;
};

// The setter a parameter of `kind` is bound with, and the one of its NULL.
std::string presentSetter(ModuleInsertKind kind) {
    // The switch has no default, so a compiler that checks enum coverage can point out a kind
    // added later. Such a kind would come out as "?", which can't be the name of a setter, so the
    // comparison in expectBindings fails instead of passing by chance.
    switch (kind) {
        case ModuleInsertKind::Bytes:
            return "setBytes";
        case ModuleInsertKind::UInt:
            return "setUInt";
        case ModuleInsertKind::Int:
            return "setInt";
        case ModuleInsertKind::Int64:
            return "setInt64";
        case ModuleInsertKind::UInt64:
            return "setUInt64";
        case ModuleInsertKind::Text:
            return "setWString";
        case ModuleInsertKind::DateTime:
            return "setDateTime";
    }
    return "?";
}
std::string nullSetter(ModuleInsertKind kind) {
    // Binary columns have a NULL setter of their own; the other kinds share the general one.
    return kind == ModuleInsertKind::Bytes ? "setNullBinary" : "setNull";
}

// Runs the binder against a throwaway recording connection, without worker or pool. The one
// statement prepared here is entry 0 of the log, and its bindings are returned by value, so they
// outlive the local connection.
Bindings bindingsOf(const NewModuleReference& module) {
    test_support::RecordingConnection connection;
    const auto statement = connection.prepareStatement(SqlStatement{});
    bindModuleInsertParameters(statement.get(), module);
    return connection.log->prepared.at(0)->bindings;
}

// Every parameter of the table is bound once with its kind's setter or its NULL; the values
// are those of `present` and NULL elsewhere.
void expectBindings(const Bindings& bindings, const std::map<int, std::string>& present) {
    // Together with the lookup of each table index below, the equal size rules out a binding the
    // table doesn't list. The ASSERT macros leave this helper alone; the calling test goes on.
    ASSERT_EQ(bindings.size(), kModuleInsertParameters.size());
    for (const ModuleInsertParameter& parameter : kModuleInsertParameters) {
        // Puts the parameter's name into a failure message, which would otherwise come from the
        // same line for all 31 parameters.
        SCOPED_TRACE(parameter.name);
        const auto bound = bindings.find(parameter.index);
        ASSERT_NE(bound, bindings.end());
        const auto value = present.find(parameter.index);
        if (value == present.end()) {
            // A NULL is recorded as its setter with an empty value. Comparing the setter too keeps
            // a NULL apart from an empty text bound with setWString.
            EXPECT_EQ(bound->second, (Binding{nullSetter(parameter.kind), ""}));
        } else {
            EXPECT_EQ(bound->second, (Binding{presentSetter(parameter.kind), value->second}));
        }
    }
}

TEST(ModuleInsertParameters, TableIsInOrderAndComplete) {
    // The expectations in the tests below are written with literal indexes from 0 to 30. They hold
    // as long as each entry's index equals its position, so a parameter put in the middle means
    // renumbering them.
    ASSERT_EQ(kModuleInsertParameters.size(), 31u);
    for (std::size_t i = 0; i < kModuleInsertParameters.size(); ++i) {
        EXPECT_EQ(kModuleInsertParameters[i].index, static_cast<int>(i));
    }
}

// The values every module binds beside its own: the flags, the reserved zeros and, without
// cloud data, the fixed cloud time.
std::map<int, std::string> withFixed(std::map<int, std::string> values, const std::string& flags) {
    // emplace leaves an existing key alone, so a value the caller gave wins over the fixed one.
    // The cloud data test relies on this: its own time at 24 stays, and 2015-01-01 is used just
    // where no time was given.
    values.emplace(1, flags);
    values.emplace(24, "2015-01-01 00:00:00");
    values.emplace(29, "0");
    values.emplace(30, "0");
    return values;
}

TEST(ModuleInsertParameters, ModuleWithoutMetadataBindsItsOwnHashesAndNullDetails) {
    // Both flags set give 5: the first contributes 1 and the second 4, as the "4" of the cloud
    // data test, where the second is set alone, shows. The path token's id 9 becomes parameter 2,
    // and the default SHA-256 leaves parameter 4 NULL.
    NewModuleReference module(UniqueModuleIdentifier(sha1Of(1), Sha256Hash()), true, true,
                              std::make_shared<ExistingPathTokenReference>(9));
    expectBindings(bindingsOf(module),
                   withFixed({{0, writer_worker_test::hashHexOf(sha1Of(1))}, {2, "9"}}, "5"));
}

TEST(ModuleInsertParameters, PeAndMachoMetadataBindTheirParts) {
    // The module itself knows just its SHA-1, while its metadata carries both hashes. Parameter 4
    // is expected to hold a SHA-256 below, so the binder has to fill the missing hash from the
    // metadata's identifier.
    const UniqueModuleIdentifier own(sha1Of(1), Sha256Hash());
    const UniqueModuleIdentifier full(sha1Of(1), sha256Of(2));

    ModuleMetadata pe(full);
    pe.md5 = Md5Hash(test_support::countingBytes<16>(3));
    pe.fileSize = 4096;
    pe.processSignType = ModuleSignType::Valid;
    pe.processSignerName.emplace(L"Signer");
    pe.packerName = L"packer";
    // The extra bit shows that parameter 18 receives the whole flag value and not merely the PE
    // bit.
    pe.moduleFlags = hv::kModulePe | 0x4;
    pe.whitelistType = hv::AndvarWhitelistType::Certificate;
    pe.omrinScore = 12;
    PEMetadata peDetails;
    peDetails.emulationStatus = 3;
    peDetails.fileVersionInfo.companyName = L"Company";
    peDetails.fileVersionInfo.originalFileName = L"orig.dll";
    pe.moduleTypeMetaData = peDetails;

    NewModuleReference peModule(own, false, false, nullptr);
    peModule.setMetadata(pe);
    // The indexes not listed, such as 2 for the absent path token or 7 to 11, are thereby expected
    // to be NULL. The sign type Valid is bound by its stored number, 80, next to the signer in 13.
    // Parameters 19 and 23 are 1 and 0 here and swap to 0 and 1 for the Mach-O module below.
    expectBindings(bindingsOf(peModule), withFixed({{0, writer_worker_test::hashHexOf(sha1Of(1))},
                                                    {3, writer_worker_test::hashHexOf(pe.md5)},
                                                    {4, writer_worker_test::hashHexOf(sha256Of(2))},
                                                    {5, "4096"},
                                                    {6, "Company"},
                                                    {12, "orig.dll"},
                                                    {13, "Signer"},
                                                    {14, "80"},
                                                    {15, "packer"},
                                                    {17, "3"},
                                                    {18, std::to_string(hv::kModulePe | 0x4)},
                                                    {19, "1"},
                                                    {20, "3"},
                                                    {22, "12"},
                                                    {23, "0"}},
                                                   "0"));

    // Mach-O, unsigned: the type None alone, no PE texts.
    ModuleMetadata macho(full);
    macho.processSignType = ModuleSignType::None;
    macho.moduleFlags = hv::kModuleMacho;
    macho.moduleTypeMetaData = MachoMetadata{};
    // Starts from the same identity as the PE module, so the differences in the bindings come from
    // the metadata alone. None is bound as 70 although there is no signer; this is what sets it
    // apart from the signed type tried next.
    NewModuleReference machoModule(own, false, false, nullptr);
    machoModule.setMetadata(macho);
    expectBindings(bindingsOf(machoModule),
                   withFixed({{0, writer_worker_test::hashHexOf(sha1Of(1))},
                              {4, writer_worker_test::hashHexOf(sha256Of(2))},
                              {14, "70"},
                              {18, std::to_string(hv::kModuleMacho)},
                              {19, "0"},
                              {23, "1"}},
                             "0"));

    // A signed type without a signer binds neither.
    macho.processSignType = ModuleSignType::Valid;
    // Just the type has changed since the previous module, and the signer is still unset. Type and
    // signer are bound as a pair here: both 13 and 14 become NULL, so no row says 80 without
    // naming who signed.
    NewModuleReference signerless(own, false, false, nullptr);
    signerless.setMetadata(macho);
    const Bindings bindings = bindingsOf(signerless);
    EXPECT_EQ(bindings.at(13).setter, "setNull");
    EXPECT_EQ(bindings.at(14).setter, "setNull");
}

TEST(ModuleInsertParameters, CloudDataBindsItsTimeAndValues) {
    // This identity has a SHA-256 and no SHA-1, the reverse of the modules above. Parameter 4 now
    // comes from the module itself, and parameter 0 is NULL.
    NewModuleReference module(UniqueModuleIdentifier(Sha1Hash(), sha256Of(4)), false, true,
                              nullptr);
    // 1,700,000,000 seconds after the epoch is 2023-11-14 22:13:20 in UTC, so the expected text
    // also pins down that the time is bound in UTC and not in the local zone of the machine
    // running the test.
    module.setCloudData(utils::TimePoint(std::chrono::seconds(1'700'000'000)),
                        cloudutils::CloudData(5, 9, cloudutils::CloudDetectionStatus{1}, 100));
    std::map<int, std::string> values = {{4, writer_worker_test::hashHexOf(sha256Of(4))},
                                         {24, "2023-11-14 22:13:20"},
                                         {25, "5"},
                                         {26, "9"},
                                         {27, "1"},
                                         {28, "100"}};
    expectBindings(bindingsOf(module), withFixed(values, "4"));
}

// A worker of the given mode over one shared recording connection, the project's statements
// and a module information cache fake whose metadata updates run on a kept record.
struct ModuleSavingSetup {
    explicit ModuleSavingSetup(SqlSyncWriter::Mode mode = SqlSyncWriter::kDefaultMode) {
        // Set with ON_CALL, this behaviour also serves calls matched by an EXPECT_CALL that names
        // no action of its own. Tests can therefore count the updates and still find their results
        // in `cached`.
        ON_CALL(cache, updateModuleMetadata(_, _))
            .WillByDefault([this](const UniqueModuleIdentifier& id,
                                  std::function<bool(ModuleMetadata*)> change) {
                // An unknown module starts from a blank record holding its identifier. It stays in
                // `cached` even if the change is refused, so the presence of an entry alone
                // doesn't prove that an update was accepted.
                auto found = cached.try_emplace(id, id).first;
                ModuleMetadata copy = found->second;
                // The change works on a copy that is stored when the callback returns true.
                // Whatever a refusing callback wrote before it returned false is lost.
                if (change(&copy)) {
                    found->second = copy;
                }
                return std::make_shared<const ModuleMetadata>(found->second);
            });
        worker = std::make_unique<ModuleSavingWorker>(
            &env.reporting, &pool, nullptr, env.computer, &cache, env.configuration.get(), mode,
            &statements, nullptr, nullptr, nullptr, nullptr, env.dataAccess.get(), env.processCache,
            &env.cacheStats, nullptr, nullptr, nullptr, boost::none, SqlSyncWriter::StartTime{},
            std::function<void()>{}, std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }

    // The recording connection looks up its prepared answers by statement text. The text has to
    // come from the same handler the worker was given, or the answer wouldn't match the statement
    // the worker prepares.
    std::string textOf(ESqlStatement id) const { return statements.getStatement(id).text; }
    // The rows of the module insert, one list per call.
    void answerInsert(std::vector<std::vector<test_support::TableResultSet::Row>> answers) {
        pool.connection->log->preparedAnswers[textOf(ESqlStatement::PROC_INSERT_MODULE)] =
            std::move(answers);
    }
    void answerVote(std::vector<test_support::TableResultSet::Row> rows) {
        pool.connection->log
            ->preparedAnswers[textOf(ESqlStatement::GET_TWO_MOST_COMMON_SIGN_TYPES_FOR_MODULE)] = {
            std::move(rows)};
    }
    // Counts the runs since this setup was built. The count isn't reset between steps, so a test
    // that saves twice sees the sum.
    std::size_t votes() const {
        return pool.runsOf(ESqlStatement::GET_TWO_MOST_COMMON_SIGN_TYPES_FOR_MODULE).size();
    }
    // Registers the module with the worker, which puts it in newModules for saveModules to insert.
    // Each n stands for a different SHA-1. Using the same n twice in one setup would find the
    // first module again and fail the check on `created`.
    std::shared_ptr<NewModuleReference> newModule(std::uint8_t n) {
        bool created = false;
        auto module = std::dynamic_pointer_cast<NewModuleReference>(worker->getOrCreateModule(
            UniqueModuleIdentifier(sha1Of(n), Sha256Hash()), false, false, nullptr, &created));
        EXPECT_TRUE(created);
        return module;
    }

    writer_worker_test::WorkerEnvironment env;
    writer_worker_test::SharedRecordingPool pool;
    // Loads the MySQL statements from the source tree, so the tests run against the project's own
    // statement texts.
    const SqlStatementsHandler statements{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    ::testing::NiceMock<MockModuleInfoCache> cache;
    // The records behind the fake cache. Tests put an entry here to play a module that is already
    // known, and read it afterwards to see what was merged.
    std::unordered_map<UniqueModuleIdentifier, ModuleMetadata> cached;
    // Declared last so that it is destroyed first: the worker holds pointers to the environment,
    // pool, statements and cache above, and these must outlive it.
    std::unique_ptr<ModuleSavingWorker> worker;
};

TEST(ModuleIdentityHandOver, TheCacheGetsTheReferencedAndIndexedModulesOnce) {
    ModuleSavingSetup setup(SqlSyncWriter::kModuleWork);
    const UniqueModuleIdentifier indexed(sha1Of(1), Sha256Hash());
    const UniqueModuleIdentifier referenced(sha1Of(2), Sha256Hash());
    setup.worker->moduleIndex.insert(indexed, writer_state_test::moduleWithId(5));
    // `indexed` is in both the index and the referenced set, `referenced` in the second alone. The
    // cache is expected to get the union of the two in a single call.
    setup.worker->referencedModules = {indexed, referenced};
    EXPECT_CALL(setup.cache,
                preloadModules(std::unordered_set<UniqueModuleIdentifier>{indexed, referenced}));
    setup.worker->flush();
    // Handed over once: the module-work flush ends before the clear-down.
    EXPECT_TRUE(setup.worker->referencedModules.empty());

    ModuleSavingSetup empty(SqlSyncWriter::kModuleWork);
    // With no modules at all the call is still made, with an empty set.
    EXPECT_CALL(empty.cache, preloadModules(std::unordered_set<UniqueModuleIdentifier>{}));
    empty.worker->flush();

    // In the default mode an indexed module doesn't lead to a hand-over, so the step depends on
    // the mode and not on there being something to hand over.
    ModuleSavingSetup other(SqlSyncWriter::kDefaultMode);
    other.worker->moduleIndex.insert(indexed, writer_state_test::moduleWithId(5));
    EXPECT_CALL(other.cache, preloadModules(_)).Times(0);
    other.worker->flush();
}

TEST(ModuleFileOrigins, OnlyModuleWorkWritesThemAndEveryFlushAgain) {
    for (const SqlSyncWriter::Mode mode :
         {SqlSyncWriter::kModuleWork, SqlSyncWriter::kDefaultMode}) {
        ModuleSavingSetup setup(mode);
        setup.worker->moduleFileOriginTypes.emplace(writer_state_test::moduleWithId(5), 0);
        setup.worker->flush();
        setup.worker->flush();
        // Parameter 0 is the mapped value 0 and parameter 1 the id of the module, 5. The second
        // flush in module-work mode repeats the same bindings, because the entry stays in the map
        // after it has been written.
        const Bindings stored = {
            {0, {"setUInt", "0"}}, {1, {"setInt64", "5"}}, {2, {"setUInt", "42"}}};
        EXPECT_EQ(setup.pool.runsOf(ESqlStatement::UPDATE_FILE_ORIGIN),
                  mode == SqlSyncWriter::kModuleWork ? (std::vector<Bindings>{stored, stored})
                                                     : std::vector<Bindings>{});
    }
}

TEST(ModuleSaving, ACreatedRowTakesTheIdAndHandsMetadataAndCloudDataToTheCache) {
    ModuleSavingSetup setup;
    const auto module = setup.newModule(1);
    ModuleMetadata metadata(module->identifier());
    metadata.processSignType = ModuleSignType::Valid;
    metadata.processSignerName = L"Signer";
    module->setMetadata(metadata);
    module->setCloudData(utils::TimePoint(std::chrono::seconds(100)),
                         cloudutils::CloudData(1, 2, cloudutils::CloudDetectionStatus{0}, 3));
    // The row of the insert procedure is the module's id followed by whether the row was created:
    // "77", "1" is a new row with id 77. The next test answers "0" for a row that already existed.
    setup.answerInsert({{{std::string("77"), std::string("1")}}});
    EXPECT_CALL(setup.cache,
                updateModuleNimbra(module->identifier(), _,
                                   utils::TimePoint(std::chrono::seconds(100)), _, true));

    setup.worker->saveModules();
    EXPECT_EQ(module->getId(), 77);
    EXPECT_TRUE(setup.worker->newModules.empty());
    // A created row got its flags as a parameter of the insert, so a separate update would be
    // redundant.
    EXPECT_TRUE(setup.pool.runsOf(ESqlStatement::UPDATE_MODULE_FLAGS).empty());
    // For a created row the metadata goes to the cache within saveModules itself. Nothing may be
    // queued, or saveModulesMetadata would merge it a second time.
    EXPECT_TRUE(setup.worker->modulesMetadata.empty());
    // A module the cache knew nothing of takes the signature without a vote.
    EXPECT_EQ(setup.votes(), 0u);
    const ModuleMetadata& kept = setup.cached.at(module->identifier());
    EXPECT_EQ(kept.processSignType, ModuleSignType::Valid);
    EXPECT_EQ(kept.processSignerName, std::wstring(L"Signer"));
    // The whole step runs in one transaction, committed once.
    EXPECT_EQ(setup.pool.connection->log->notices,
              (std::vector<std::string>{"started", "committed"}));
}

TEST(ModuleSaving, ARowAnotherWriterMadeUpdatesItsFlagsAndQueuesItsMetadata) {
    ModuleSavingSetup setup;
    bool created = false;
    const auto module =
        std::dynamic_pointer_cast<NewModuleReference>(setup.worker->getOrCreateModule(
            UniqueModuleIdentifier(sha1Of(1), Sha256Hash()), true, true, nullptr, &created));
    ModuleMetadata metadata(module->identifier());
    metadata.processSignType = ModuleSignType::None;
    module->setMetadata(metadata);
    module->setCloudData(utils::TimePoint(std::chrono::seconds(100)),
                         cloudutils::CloudData(1, 2, cloudutils::CloudDetectionStatus{0}, 3));
    // "0" in the second column means the row was found, not created. The module still takes its
    // id, 12, but what the insert would have stored has to reach the existing row in other ways.
    setup.answerInsert({{{std::string("12"), std::string("0")}}});
    EXPECT_CALL(setup.cache, updateModuleNimbra(_, _, _, _, _)).Times(0);
    EXPECT_CALL(setup.cache, updateModuleMetadata(_, _)).Times(0);

    setup.worker->saveModules();
    EXPECT_EQ(module->getId(), 12);
    // The existing row wasn't written by this insert, so the flags follow in an update of their
    // own: 5 from the two flags set above, for row 12.
    EXPECT_EQ(setup.pool.runsOf(ESqlStatement::UPDATE_MODULE_FLAGS),
              (std::vector<Bindings>{{{0, {"setUInt", "5"}}, {1, {"setInt64", "12"}}}}));
    ASSERT_EQ(setup.worker->modulesMetadata.size(), 1u);
    EXPECT_EQ(setup.worker->modulesMetadata.front().module, module);
    // Cloud data isn't passed to the cache at once for a found row. It waits under the module's
    // identifier until saveModulesCloudData has asked whether the cached data is stale.
    ASSERT_NE(setup.worker->pendingCloudData.find(module->identifier()), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&setup.cache);

    // The metadata goes through the signature rule: None against a cached Valid is voted on.
    ModuleMetadata stored(module->identifier());
    stored.processSignType = ModuleSignType::Valid;
    stored.processSignerName = L"Signer";
    setup.cached.emplace(module->identifier(), stored);
    // Each vote row is a sign type and its count. Type 70, the received None, leads with 3 against
    // 1 for 80, so the received signature wins over the cached one.
    setup.answerVote(
        {{std::string("70"), std::string("3")}, {std::string("80"), std::string("1")}});
    // Clearing the expectations above lifted the ban on updateModuleMetadata but left the ON_CALL
    // behaviour in place, so the fake now merges into the record seeded here.
    setup.worker->saveModulesMetadata();
    EXPECT_EQ(setup.votes(), 1u);
    EXPECT_EQ(setup.cached.at(module->identifier()).processSignType, ModuleSignType::None);
    // The signer goes together with the type. A record of None that kept "Signer" would name a
    // signer for an unsigned module.
    EXPECT_FALSE(setup.cached.at(module->identifier()).processSignerName);
    EXPECT_TRUE(setup.worker->modulesMetadata.empty());
}

TEST(ModuleSaving, ARecordEqualToTheLastMergedForItsModuleIsPassedOver) {
    ModuleSavingSetup setup;
    const UniqueModuleIdentifier identity(sha1Of(1), Sha256Hash());
    const auto module = std::make_shared<writer_state_test::TestModule>(12, identity);
    const auto other =
        std::make_shared<writer_state_test::TestModule>(13, UniqueModuleIdentifier(sha1Of(2), {}));
    // An ad-hoc signature goes to the vote whatever the cache holds.
    ModuleMetadata adhoc(identity);
    adhoc.processSignType = ModuleSignType::Adhoc;
    adhoc.moduleFlags = 0x200u;
    ModuleMetadata sized = adhoc;
    sized.fileSize = 5;
    ModuleMetadata otherAdhoc = adhoc;
    otherAdhoc.identifier = other->identifier();
    // Traced in order: the first record is merged and the second equals it. The third belongs to
    // the other module, and the fourth is still equal to the last one merged for its own module,
    // so it is skipped despite the record between. The fifth has a size and is merged, and the
    // sixth differs from the fifth and is merged again. That makes three updates for one module
    // and one for the other.
    for (const auto& [reference, metadata] :
         std::vector<std::pair<std::shared_ptr<ModuleReference>, ModuleMetadata>>{
             {module, adhoc},
             {module, adhoc},
             {other, otherAdhoc},
             {module, adhoc},
             {module, sized},
             {module, adhoc}}) {
        setup.worker->modulesMetadata.push_back(ModuleMetadataRecord{reference, metadata});
    }
    setup.answerVote({{std::string("75"), std::string("2")}});
    EXPECT_CALL(setup.cache, updateModuleMetadata(identity, _)).Times(3);
    EXPECT_CALL(setup.cache, updateModuleMetadata(other->identifier(), _)).Times(1);
    setup.worker->saveModulesMetadata();

    // The first of the three equal ones, the other module's, the changed one and the first
    // again after it.
    EXPECT_EQ(setup.votes(), 4u);
    EXPECT_EQ(setup.cached.at(identity).processSignType, ModuleSignType::Adhoc);
    // The last record merged carries no size, yet the 5 from the one before remains: a value
    // missing from a record doesn't erase what is known.
    EXPECT_EQ(setup.cached.at(identity).fileSize, 5u);
    EXPECT_TRUE(setup.worker->modulesMetadata.empty());
}

TEST(ModuleSaving, PendingCloudDataReachesTheNewRowOnce) {
    ModuleSavingSetup setup;
    const auto module = setup.newModule(1);
    // The pending entry has a SHA-256 the new module lacks, so the two are matched by their common
    // SHA-1. The time is given in microseconds: 5,000,000 are the 5 seconds expected in the cache
    // call and in parameter 24.
    setup.worker->storePendingCloudData(
        UniqueModuleIdentifier(sha1Of(1), sha256Of(9)), nullptr, 5'000'000,
        cloudutils::CloudData(4, 5, cloudutils::CloudDetectionStatus{0}, 6));
    setup.answerInsert({{{std::string("3"), std::string("1")}}});
    EXPECT_CALL(setup.cache, updateModuleNimbra(module->identifier(), _,
                                                utils::TimePoint(std::chrono::seconds(5)), _, true))
        .Times(1);
    setup.worker->saveModules();
    EXPECT_TRUE(setup.worker->pendingCloudData.empty());
    // The pending data is already part of the insert, which means it has to be attached to the
    // module before the parameters are bound.
    const Bindings bound = setup.pool.runsOf(ESqlStatement::PROC_INSERT_MODULE).at(0);
    EXPECT_EQ(bound.at(24).value, "1970-01-01 00:00:05");
    EXPECT_EQ(bound.at(25).value, "4");
    // Nothing is left for the cloud-data step to offer again.
    EXPECT_CALL(setup.cache, isCloudDataStale(_, _)).Times(0);
    setup.worker->saveModulesCloudData();
}

TEST(ModuleSaving, NoRowIsAFailureAndFreshCloudDataIsDropped) {
    ModuleSavingSetup setup;
    const auto module = setup.newModule(1);
    // One call answered with an empty list of rows. Without a row there is no id to take, so the
    // step throws instead of carrying on with a module that has none.
    setup.answerInsert({{}});
    EXPECT_THROW(setup.worker->saveModules(), SqlWriterError);
    // The module keeps the id of an unsaved one, -1, and stays in newModules; the failure doesn't
    // drop it from the work to be done.
    EXPECT_EQ(module->getId(), -1);
    EXPECT_EQ(setup.worker->newModules.size(), 1u);

    // The cloud-data step: stale data goes to the cache, fresh data is dropped.
    const UniqueModuleIdentifier stale(sha1Of(2), Sha256Hash());
    const UniqueModuleIdentifier fresh(sha1Of(3), Sha256Hash());
    // Both entries have the same time and the same data. What separates them is the cache's answer
    // to isCloudDataStale, set below.
    setup.worker->storePendingCloudData(stale, nullptr, 1, cloudutils::CloudData());
    setup.worker->storePendingCloudData(fresh, nullptr, 1, cloudutils::CloudData());
    ON_CALL(setup.cache, isCloudDataStale(stale, _)).WillByDefault(::testing::Return(true));
    ON_CALL(setup.cache, isCloudDataStale(fresh, _)).WillByDefault(::testing::Return(false));
    EXPECT_CALL(setup.cache, updateModuleNimbra(stale, _, _, _, true));
    EXPECT_CALL(setup.cache, updateModuleNimbra(fresh, _, _, _, _)).Times(0);
    setup.worker->saveModulesCloudData();
    // Both entries are gone after the step, whichever way the cache answered.
    EXPECT_TRUE(setup.worker->pendingCloudData.empty());
}

// One case of the signature rule: what the cache holds, what arrived, the vote's rows, the
// answer and whether the vote was asked.
struct SignatureCase {
    const char* name;
    std::optional<ModuleSignType> currentType;
    std::optional<std::wstring> currentSigner;
    // Separates a module the cache has no record of from a record that lacks a signature. When
    // false, the two current values above are ignored.
    bool hasCurrent;
    std::optional<ModuleSignType> receivedType;
    std::optional<std::wstring> receivedSigner;
    std::optional<std::uint32_t> receivedFlags;
    // Rows of type and count, the most common first. They are prepared even for cases that expect
    // no vote, where an empty list is enough.
    std::vector<test_support::TableResultSet::Row> voteRows;
    bool allowed;
    bool voted;
};

TEST(SignatureVoting, RuleAndVoteDecideTheSignature) {
    using T = ModuleSignType;
    // Types appear by their stored numbers: 70 None, 75 Adhoc, 80 Valid, 90 Trusted. The received
    // type must lead outright: with 80 at 2 and 70 at 2, a received 80 is refused although it
    // comes first. A received record without a type counts as 70, so 80 at 3 against 70 at 2
    // refuses it. An empty vote has nothing to say against the new signature and accepts it.
    const auto row = [](int type, int count) {
        return test_support::TableResultSet::Row{std::to_string(type), std::to_string(count)};
    };
    // clang-format off
    const std::vector<SignatureCase> cases = {
        {"first signature", std::nullopt, std::nullopt, false, T::Valid, L"A", std::nullopt, {}, true, false},
        {"cached record without type", std::nullopt, std::nullopt, true, T::Valid, L"A", std::nullopt, {}, true, false},
        {"same type", T::Valid, L"A", true, T::Valid, L"A", std::nullopt, {}, false, false},
        {"70 against 80, vote for 70", T::Valid, L"A", true, T::None, std::nullopt, std::nullopt, {row(70, 3), row(80, 2)}, true, true},
        {"70 against 80, vote for 80", T::Valid, L"A", true, std::nullopt, std::nullopt, std::nullopt, {row(80, 3), row(70, 2)}, false, true},
        {"different signer", T::Valid, L"A", true, T::Trusted, L"B", std::nullopt, {}, false, false},
        {"same signer, vote agrees", T::Valid, L"A", true, T::Trusted, L"A", std::nullopt, {row(90, 1)}, true, true},
        {"75 with flags", T::None, std::nullopt, true, T::Adhoc, std::nullopt, 0x200u, {row(75, 2)}, true, true},
        {"75 without flags", T::None, std::nullopt, true, T::Adhoc, std::nullopt, std::nullopt, {row(75, 2)}, false, false},
        {"80 without signer", std::nullopt, std::nullopt, false, T::Valid, std::nullopt, 0x200u, {}, false, false},
        {"tie rejects", T::None, std::nullopt, true, T::Valid, L"A", std::nullopt, {row(80, 2), row(70, 2)}, false, true},
        {"no rows accept", T::None, std::nullopt, true, T::Valid, L"A", std::nullopt, {}, true, true},
    };
    // clang-format on
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new setup for each case, so that the count of votes and the debug messages start from
        // nothing.
        ModuleSavingSetup setup;
        setup.answerVote(c.voteRows);
        std::optional<ModuleMetadata> current;
        if (c.hasCurrent) {
            current.emplace(UniqueModuleIdentifier(sha1Of(1), Sha256Hash()));
            current->processSignType = c.currentType;
            current->processSignerName = c.currentSigner;
        }
        ModuleMetadata received(UniqueModuleIdentifier(sha1Of(1), Sha256Hash()));
        received.processSignType = c.receivedType;
        received.processSignerName = c.receivedSigner;
        received.moduleFlags = c.receivedFlags;
        // 17 is the module's row id; the check below expects to find it as the vote's one
        // parameter.
        EXPECT_EQ(setup.worker->mayReplaceSignature(17, current, received), c.allowed);
        EXPECT_EQ(setup.votes(), c.voted ? 1u : 0u);
        if (c.voted) {
            EXPECT_EQ(
                setup.pool.runsOf(ESqlStatement::GET_TWO_MOST_COMMON_SIGN_TYPES_FOR_MODULE).at(0),
                (Bindings{{0, {"setInt64", "17"}}}));
        }
        // The message is expected exactly once in the case of differing signers and not at all in
        // the others, so the remaining refusals, such as a lost vote or a missing signer, must not
        // report it.
        const std::vector<std::string> debug = setup.env.reporting.messagesAt(ReportingLevelDebug);
        const bool logged =
            std::count(debug.begin(), debug.end(),
                       "Received signature with different signer name than already exist, will "
                       "not update: current = A, received = B, module = " +
                           writer_worker_test::hashHexOf(sha1Of(1))) == 1;
        // The case is picked by its name, so renaming it in the table means changing the text here
        // as well.
        EXPECT_EQ(logged, std::string(c.name) == "different signer");
    }
}

}  // namespace
