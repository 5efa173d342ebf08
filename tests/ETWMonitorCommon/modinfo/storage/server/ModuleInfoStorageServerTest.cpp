// The server's module store over a mock data layer: rows into cache records, the writes and
// their messages, a database error in the stale query, and a cache that asks the server for
// tags, origins and safe-flag targets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/storage/server/ModuleInfoStorageServer.h"
#include "server/MySQLException.h"
#include "support/CalendarTime.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

const UniqueModuleIdentifier kServerModule(test_support::sha1Of(3), test_support::sha256Of(30));

// The text fields take short values, mostly distinct, so an expectation shows which column a value
// came from. fileVersion and internalName share "d", which the signer set checked below can hold
// only once. productName and originalFileName stay unset, and the PE check expects std::nullopt
// for both.
da::ModuleMetadata serverRow(hv::ScannerModuleFlags flags) {
    da::ModuleMetadata row;
    row.moduleHash = kServerModule;
    row.moduleFlags = flags;
    row.companyName = "a";
    row.fileDescription = "b";
    row.fileVersion = "d";
    row.productVersion = "e";
    row.internalName = "d";
    return row;
}

// The same text columns are read by module type: for Mach-O, companyName becomes the signature id
// and fileDescription the signer's user id, while for PE they fill the version info under their
// own names.
TEST(ModuleStoreServer, RowsBecomeCacheRecords) {
    auto macho = serverRow(hv::kModuleMacho);
    const auto machoInfo = ModuleInfoStorageServer::toModuleInfo(macho);
    const auto* m = boost::get<MachoMetadata>(&machoInfo.metadata.moduleTypeMetaData);
    ASSERT_NE(m, nullptr);
    // A row without an emulation status gives no answer at all, unlike the status 0 set further
    // down, which gives false.
    EXPECT_EQ(m->machoIsProtected, std::nullopt);
    EXPECT_EQ(m->signatureId, L"a");
    EXPECT_EQ(m->machoFileSignatureInfo->userId, L"b");
    EXPECT_EQ(m->machoFileSignatureInfo->signerCn, (std::set<std::wstring>{L"d", L"e"}));
    macho.emulationStatus = 0;
    EXPECT_EQ(boost::get<MachoMetadata>(
                  ModuleInfoStorageServer::toModuleInfo(macho).metadata.moduleTypeMetaData)
                  .machoIsProtected,
              false);

    auto pe = serverRow(hv::kModulePe);
    pe.emulationStatus = 4;
    pe.packerName = "UPX";
    pe.cloudTimestamp = test_support::makeTm(2024, 1, 31, 23, 59, 59);
    pe.cloudData = cloudutils::CloudData(5, 2, cloudutils::CloudDetectionStatus{1}, 10);
    const auto peInfo = ModuleInfoStorageServer::toModuleInfo(pe);
    const auto& p = boost::get<PEMetadata>(peInfo.metadata.moduleTypeMetaData);
    EXPECT_EQ(p.emulationStatus, 4);
    EXPECT_EQ(p.fileVersionInfo.companyName, L"a");
    EXPECT_EQ(p.fileVersionInfo.fileDescription, L"b");
    EXPECT_EQ(p.fileVersionInfo.productName, std::nullopt);
    EXPECT_EQ(p.fileVersionInfo.originalFileName, std::nullopt);
    EXPECT_EQ(p.fileVersionInfo.internalName, L"d");
    EXPECT_EQ(peInfo.metadata.packerName, L"UPX");
    ASSERT_TRUE(peInfo.cloud);
    // 23:59:59 on 31 January 2024, read as UTC, is 1,706,745,599 seconds after the epoch, and the
    // time point counts microseconds. Reading the fields as local time would shift the result by
    // the zone's offset.
    EXPECT_EQ(peInfo.cloud->time.time_since_epoch().count(), 1'706'745'599'000'000);
    EXPECT_EQ(peInfo.cloud->steadyTime, 0);
    EXPECT_EQ(peInfo.cloud->data, pe.cloudData);

    // timegm's error value: the one second it cannot tell from a failure.
    pe.cloudTimestamp = test_support::makeTm(1969, 12, 31, 23, 59, 59);
    EXPECT_FALSE(ModuleInfoStorageServer::toModuleInfo(pe).cloud);
    // Flags of 0 name no module type, and the variant then holds its first alternative.
    EXPECT_EQ(
        ModuleInfoStorageServer::toModuleInfo(serverRow(0)).metadata.moduleTypeMetaData.which(), 0);
}

class ServerStore : public ::testing::Test {
protected:
    ::testing::NiceMock<MockDataAccessFactory> factory;
    MockDataAccess& access = *factory.access;
    RecordingReporting reporting;
    // Declared last and so destroyed first: the store is given plain pointers to the reporting
    // object and the factory, which have to outlive it.
    std::shared_ptr<ModuleInfoStorageServer> store =
        std::make_shared<ModuleInfoStorageServer>(&reporting, &factory);
};

TEST_F(ServerStore, WritesReportWhatTheServerRefused) {
    // The call succeeds (true), but the flag behind its second argument says that no row was
    // updated. That gets a message of its own, apart from the failed call below.
    EXPECT_CALL(access, updateModuleMetadata(_, _))
        .WillOnce(DoAll(SetArgPointee<1>(false), Return(true)));
    store->storeMetadata(kServerModule, ModuleMetadata(kServerModule));
    EXPECT_CALL(access, updateCloudInfo(_, false)).WillOnce([](const da::CloudInfo& info, bool) {
        EXPECT_EQ(info.receivedOn.tm_sec, 59);
        // tm_year counts from 1900, so 124 is 2024. The time passed in is one microsecond short of
        // 1 February; second 59 shows that the fraction is cut off, since rounding up would give
        // second 0.
        EXPECT_EQ(info.receivedOn.tm_year, 124);
        return false;
    });
    store->storeNimbra(
        kServerModule,
        TimedCloudData{{}, utils::TimePoint(std::chrono::microseconds(1'706'745'599'999'999)), 5},
        false);
    const auto messages = reporting.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("Module cache didn't update metadata for module "));
    EXPECT_TRUE(messages[1].starts_with("Failed to update module's cloud info "));
}

TEST_F(ServerStore, ADatabaseErrorInTheStaleQueryIsLogged) {
    EXPECT_CALL(access, getModulesWithStaleNimbraInfo(_))
        .WillOnce([](std::unordered_set<UniqueModuleIdentifier>* out) {
            // Inserted before the throw, so the test sees that the error neither leaves the store
            // nor empties the caller's set: this one module is still in it afterwards.
            out->insert(kServerModule);
            throw dbc::my_sql::MySQLException("Deadlock found", "40001", 1213,
                                              "SELECT module_id FROM modules");
        });
    std::unordered_set<UniqueModuleIdentifier> out;
    store->getModulesWithStaleNimbraInfo(&out);
    EXPECT_EQ(out.size(), 1u);
    // As the data layer logs every SQL error: number, state, text and the failing statement.
    EXPECT_EQ(reporting.messages(),
              std::vector<std::string>{"Sql error 1213. 40001 Deadlock found. Failing statement: "
                                       "'SELECT module_id FROM modules'"});
}

TEST_F(ServerStore, TheCacheAsksTheServerForTagsOriginsAndTargets) {
    ModuleInfoCache cache(100, store, nullptr);
    const std::set<utils::ciwstring> tags{utils::ciwstring(L"x")};
    EXPECT_CALL(access, getTagsForModuleByHash(kServerModule, _))
        .WillOnce(DoAll(SetArgPointee<1>(tags), Return(true)));
    EXPECT_CALL(access, getModuleFileOrigin(kServerModule, 17)).WillOnce(Return(0));
    EXPECT_CALL(access, getTargetsForModuleSafeFlag(kServerModule, _))
        .WillOnce(DoAll(SetArgPointee<1>(std::vector<int>{5}), Return(true)));
    EXPECT_EQ(cache.getModuleTags(kServerModule), tags);
    EXPECT_EQ(cache.getModuleFileOrigin(kServerModule, 17), 0);
    // Asking for tags and an origin creates no module record in the cache.
    EXPECT_EQ(cache.size(), 0u);
    std::vector<int> targets;
    EXPECT_TRUE(cache.getSafeFlagTargets(kServerModule, &targets));
    // The data layer's expectation is WillOnce, so this repeat has to be answered without a second
    // query. The vector still holds 5 from the first call; ending with {5} and not {5, 5} shows
    // that the output is replaced, not appended to.
    EXPECT_TRUE(cache.getSafeFlagTargets(kServerModule, &targets));
    EXPECT_EQ(targets, std::vector<int>{5});
    EXPECT_EQ(cache.safeFlagVersion(), 0);
}

}  // namespace
