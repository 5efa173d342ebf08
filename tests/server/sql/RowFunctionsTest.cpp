// The row and parameter utilities without a database: what each binder hands the statement,
// the action-history record's bindings and result, and the pure conversions (version texts,
// module details in their stored form, flag operations, host names, paths, the rule record's
// JSON).

#include "server/sql/RowFunctions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/ModuleDetailsStorage.h"
#include "server/sql/RuleIdAndName.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/RecordingConnection.h"
#include "support/TableResultSet.h"
#include "support/TestPaths.h"

namespace {

using Binding = test_support::RecordingConnection::Binding;
using Bindings = test_support::RecordingConnection::Bindings;

std::string hexOfCounting(std::uint8_t first, std::size_t count) {
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
        hex += fmt::format("{:02X}", static_cast<std::uint8_t>(first + i));
    }
    return hex;
}

TEST(ModuleIdentifierParameters, Sha256ThenTheSha1Twice) {
    struct Case {
        const char* name;
        UniqueModuleIdentifier identifier;
        Bindings expected;
    };
    const std::string sha1 = hexOfCounting(1, 20);
    const std::string sha256 = hexOfCounting(100, 32);
    const Case cases[] = {
        {"SHA-1 only",
         UniqueModuleIdentifier(test_support::sha1Of(1), Sha256Hash()),
         {{3, {"setNullBinary", ""}}, {4, {"setBytes", sha1}}, {5, {"setBytes", sha1}}}},
        {"SHA-256 only",
         UniqueModuleIdentifier(Sha1Hash(), test_support::sha256Of(100)),
         {{3, {"setBytes", sha256}}, {4, {"setNullBinary", ""}}, {5, {"setNullBinary", ""}}}},
        {"both",
         UniqueModuleIdentifier(test_support::sha1Of(1), test_support::sha256Of(100)),
         {{3, {"setBytes", sha256}}, {4, {"setBytes", sha1}}, {5, {"setBytes", sha1}}}},
    };
    for (const Case& c : cases) {
        test_support::RecordingConnection connection;
        auto statement = connection.prepareStatement(SqlStatement{ESqlStatement{}, "?"});
        std::uint32_t index = 3;
        setModuleIdentifierParameters(statement, c.identifier, index);
        EXPECT_EQ(index, 6U) << c.name;
        statement->executeUpdate();
        EXPECT_EQ(connection.log->prepared.back()->runs.back(), c.expected) << c.name;
    }
}

TEST(ColumnBinders, EachTypeThroughItsSetter) {
    test_support::RecordingConnection connection;
    auto statement = connection.prepareStatement(SqlStatement{ESqlStatement{}, "?"});
    const std::string text = "t\xC3\xBC";
    const std::wstring wide = L"w\U0001F600x";
    std::tm calendar{};
    calendar.tm_year = 124;
    calendar.tm_mon = 1;
    calendar.tm_mday = 29;
    calendar.tm_hour = 23;
    const Sha1Bytes sha1{1, 2};
    boost::uuids::uuid uuid{};
    uuid.data[15] = 0xEE;
    const std::uint64_t big = 18446744073709551615ULL;
    dbc::bindParameter(statement, 0, std::int64_t{-5});
    dbc::bindParameter(statement, 1, big);
    dbc::bindParameter(statement, 2, std::int32_t{-7});
    dbc::bindParameter(statement, 3, std::uint32_t{4000000000U});
    dbc::bindParameter(statement, 4, text.data(), text.size());
    dbc::bindParameter(statement, 5, wide.data(), std::size_t{2});
    dbc::bindParameter(statement, 6, calendar);
    dbc::bindParameter(statement, 7, utils::toTimePoint(1709251198999999));
    dbc::bindParameter(statement, 8, sha1);
    dbc::bindParameter(statement, 9, uuid);
    setOptionalWideStringParameter(statement.get(), 10, std::nullopt, 3);
    setOptionalWideStringParameter(statement.get(), 11, std::wstring(L"abcd"), 3);
    statement->executeUpdate();
    EXPECT_EQ(connection.log->prepared.back()->runs.back(),
              (Bindings{{0, {"setInt64", "-5"}},
                        {1, {"setUInt64", "18446744073709551615"}},
                        {2, {"setInt", "-7"}},
                        {3, {"setUInt", "4000000000"}},
                        {4, {"setString", text}},
                        {5, {"setWString", "w\xF0\x9F\x98\x80"}},
                        {6, {"setDateTime", "2024-02-29 23:00:00"}},
                        {7, {"setDateTime", "2024-02-29 23:59:58"}},
                        {8, {"setBytes", "0102" + std::string(36, '0')}},
                        {9, {"setBytes", std::string(30, '0') + "EE"}},
                        {10, {"setNull", ""}},
                        {11, {"setWString", "abc"}}}));
}

TEST(ColumnReaders, RowCountOrZero) {
    EXPECT_EQ(rowCountOrZero(nullptr), 0U);
    std::unique_ptr<dbc::ResultSet> rows = std::make_unique<test_support::TableResultSet>(
        std::vector<std::string>{"a"},
        std::vector<test_support::TableResultSet::Row>{{"1"}, {"2"}, {"3"}});
    EXPECT_EQ(rowCountOrZero(rows), 3U);
}

class ActionHistoryStore : public ::testing::Test {
protected:
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    test_support::RecordingConnection connection_;
};

TEST_F(ActionHistoryStore, BindsTheSevenValuesAndNeedsExactlyOneRow) {
    boost::uuids::uuid user{};
    user.data[0] = 0xAB;
    const ah::ActionHistoryRecord record(42, 9, ah::ActionHistoryOperation::MarkedSafe, 2, user,
                                         std::wstring(300, L'\U0001F600'));
    for (const long long affected : {0LL, 1LL, 2LL}) {
        connection_.log->affectedRows = affected;
        EXPECT_EQ(ah::storeActionHistoryRecord(record, &handler_, &connection_), affected == 1)
            << affected;
    }
    ASSERT_EQ(connection_.log->prepared.size(), 3U);
    const auto& prepared = *connection_.log->prepared.front();
    EXPECT_EQ(prepared.statement.id, ESqlStatement::STORE_ACTION_HISTORY);
    std::string details;
    for (int i = 0; i < 256; ++i) {
        details += "\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(prepared.runs.at(0), (Bindings{{0, {"setInt64", "42"}},
                                             {1, {"setInt64", "-1"}},
                                             {2, {"setUInt64", "9"}},
                                             {3, {"setInt64", "21"}},
                                             {4, {"setBytes", "AB" + std::string(30, '0')}},
                                             {5, {"setUInt", "2"}},
                                             {6, {"setWString", details}}}));

    // A statement the caller prepared serves every record; absent values bind NULL.
    connection_.log->affectedRows = 1;
    auto shared = connection_.prepareStatement(SqlStatement{ESqlStatement{}, "shared"});
    const ah::ActionHistoryRecord bare(7, 8, 0, ah::ActionHistoryOperation::None, 0, std::nullopt,
                                       std::nullopt);
    EXPECT_TRUE(ah::storeActionHistoryRecord(bare, &handler_, &connection_, shared.get()));
    EXPECT_EQ(connection_.log->prepared.size(), 4U);
    EXPECT_EQ(connection_.log->prepared.back()->runs.at(0), (Bindings{{0, {"setInt64", "7"}},
                                                                      {1, {"setInt64", "8"}},
                                                                      {2, {"setUInt64", "0"}},
                                                                      {3, {"setInt64", "255"}},
                                                                      {4, {"setNullBinary", ""}},
                                                                      {5, {"setUInt", "0"}},
                                                                      {6, {"setNull", ""}}}));
}

TEST(ActionHistoryOperations, OnlyTheSafeFlagHasOperations) {
    EXPECT_EQ(ah::moduleFlagOperation(2, true), ah::ActionHistoryOperation::MarkedSafe);
    EXPECT_EQ(ah::moduleFlagOperation(2, false), ah::ActionHistoryOperation::MarkedNotSafe);
    EXPECT_EQ(static_cast<int>(ah::moduleFlagOperation(2, true)), 21);
    EXPECT_EQ(static_cast<int>(ah::moduleFlagOperation(2, false)), 20);
    for (const std::uint32_t flag : {0U, 1U, 3U, 4U, 0x80000002U}) {
        EXPECT_EQ(ah::moduleFlagOperation(flag, true), ah::ActionHistoryOperation::None) << flag;
        EXPECT_EQ(static_cast<int>(ah::moduleFlagOperation(flag, false)), 255) << flag;
    }
}

TEST(SqlTexts, ParseVersion) {
    using Version = std::array<std::uint16_t, 3>;
    const std::pair<const char*, Version> cases[] = {
        {"8.0.30", {8, 0, 30}},
        {"10.5", {10, 5, 0}},
        {"", {0, 0, 0}},
        {"a.b.c", {0, 0, 0}},
        {"10.11.6-MariaDB-0+deb12u1", {10, 11, 6}},
        {"8.0.30-log", {8, 0, 30}},
        {"..8...0..30", {8, 0, 30}},
        {" 5. 7.x", {5, 7, 0}},
        {"15.0.2000.5", {15, 0, 2000}},
        {"70000.65536.65537", {4464, 0, 1}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(sql_common::parseVersion(text), expected) << '"' << text << '"';
    }
}

TEST(SqlTexts, HostPartAndPaths) {
    EXPECT_EQ(sql_common::hostPartOf("db.example\\SQLEXPRESS"), "db.example");
    EXPECT_EQ(sql_common::hostPartOf("db.example"), "db.example");
    EXPECT_EQ(sql_common::hostPartOf("\\instance"), "");

    // Joined as stored, with no separator put between; Path's own rules apply afterwards.
    const Path path = sql_common::makePath(known_path_ids::kLinuxRoot, "/usr/lo", "cal/B\xC3\xBC");
    EXPECT_EQ(path.knownPathId(), known_path_ids::kLinuxRoot);
    EXPECT_EQ(path.remainderW(), L"/usr/local/B\u00FC");
    const std::string longer(700, 'x');
    EXPECT_EQ(sql_common::makePath(known_path_ids::kLinuxRoot, longer, "y").remainderW().size(),
              701U);
    EXPECT_GE(sql_common::defaultWorkerCount(), 1U);
}

TEST(SqlRecords, RuleIdAndNameAsJson) {
    JsonSerializer serializer(true, "");
    serializer << sql_common::RuleIdAndName{17, "Shadow \"copy\" deleted"};
    EXPECT_EQ(serializer.str(), R"({"id": 17,"name": "Shadow \"copy\" deleted"})");
}

// Module details in their stored form and back, for each format.
class StoredModuleDetailsForm : public ::testing::Test {
protected:
    static ModuleMetadata metadataWith(ModuleMetadata::ModuleTypeMetaData details) {
        ModuleMetadata metadata(UniqueModuleIdentifier(test_support::sha1Of(1), Sha256Hash()));
        metadata.moduleTypeMetaData = std::move(details);
        return metadata;
    }
};

TEST_F(StoredModuleDetailsForm, MachoKeepsFiveSignersInSetOrder) {
    MachoMetadata macho;
    macho.machoIsProtected = true;
    macho.signatureId = L"com.example.tool";
    macho.machoFileSignatureInfo =
        MachoMetadata::MachoFileSignatureInfo{L"TEAM1", {L"f", L"b", L"e", L"a", L"d", L"c"}};
    const auto stored = sql_common::toStoredModuleDetails(metadataWith(macho));
    EXPECT_EQ(stored.kind, sql_common::StoredModuleDetails::Kind::Macho);
    EXPECT_EQ(stored.number, 1);
    EXPECT_EQ(stored.texts, (std::array<std::optional<std::wstring>, 7>{
                                L"com.example.tool", L"TEAM1", L"a", L"b", L"c", L"d", L"e"}));

    const auto back = sql_common::fromStoredModuleDetails(stored, hv::kModuleMacho | 0x4);
    const auto* restored = boost::get<MachoMetadata>(&back);
    ASSERT_NE(restored, nullptr);
    MachoMetadata expected = macho;
    expected.machoFileSignatureInfo->signerCn.erase(L"f");
    EXPECT_EQ(*restored, expected);

    // Without a signature block nothing of one is stored or made up; unprotected is 0.
    MachoMetadata bare;
    bare.machoIsProtected = false;
    const auto bareStored = sql_common::toStoredModuleDetails(metadataWith(bare));
    EXPECT_EQ(bareStored.number, 0);
    EXPECT_EQ(bareStored.texts, (std::array<std::optional<std::wstring>, 7>{}));
    EXPECT_EQ(boost::get<MachoMetadata>(
                  sql_common::fromStoredModuleDetails(bareStored, hv::kModuleMacho)),
              bare);
}

TEST_F(StoredModuleDetailsForm, PeKeepsItsStatusAndVersionTexts) {
    PEMetadata pe;
    pe.emulationStatus = 3;
    pe.fileVersionInfo.companyName = L"Example Ltd";
    pe.fileVersionInfo.fileVersion = L"1.2.3";
    pe.fileVersionInfo.originalFileName = L"tool.exe";
    const auto stored = sql_common::toStoredModuleDetails(metadataWith(pe));
    EXPECT_EQ(stored.kind, sql_common::StoredModuleDetails::Kind::Pe);
    EXPECT_EQ(stored.number, 3);
    EXPECT_EQ(stored.texts, (std::array<std::optional<std::wstring>, 7>{
                                L"Example Ltd", std::nullopt, std::nullopt, L"1.2.3", std::nullopt,
                                std::nullopt, L"tool.exe"}));
    EXPECT_EQ(boost::get<PEMetadata>(sql_common::fromStoredModuleDetails(stored, hv::kModulePe)),
              pe);
}

TEST_F(StoredModuleDetailsForm, TheFlagsChooseAndAnEmptyRowGivesNothing) {
    const auto none = sql_common::toStoredModuleDetails(metadataWith(boost::blank{}));
    EXPECT_EQ(none, sql_common::StoredModuleDetails{});
    // Nothing stored: no details, whatever the flags say.
    EXPECT_EQ(sql_common::fromStoredModuleDetails(none, hv::kModulePe).which(), 0);
    EXPECT_EQ(sql_common::fromStoredModuleDetails(none, hv::kModuleMacho).which(), 0);

    sql_common::StoredModuleDetails stored;
    stored.texts[0] = L"first";
    // Values without format flags give nothing; the flags, not the stored kind, choose.
    EXPECT_EQ(sql_common::fromStoredModuleDetails(stored, std::nullopt).which(), 0);
    EXPECT_EQ(sql_common::fromStoredModuleDetails(stored, hv::kModuleElf).which(), 0);
    EXPECT_EQ(boost::get<PEMetadata>(sql_common::fromStoredModuleDetails(stored, hv::kModulePe))
                  .fileVersionInfo.companyName,
              L"first");
    const auto macho =
        boost::get<MachoMetadata>(sql_common::fromStoredModuleDetails(stored, hv::kModuleMacho));
    EXPECT_EQ(macho.signatureId, L"first");
    EXPECT_FALSE(macho.machoFileSignatureInfo);
    // A signer alone makes a signature block.
    stored.texts[6] = L"signer";
    EXPECT_EQ(
        boost::get<MachoMetadata>(sql_common::fromStoredModuleDetails(stored, hv::kModuleMacho))
            .machoFileSignatureInfo,
        (MachoMetadata::MachoFileSignatureInfo{std::nullopt, {L"signer"}}));
}

}  // namespace
