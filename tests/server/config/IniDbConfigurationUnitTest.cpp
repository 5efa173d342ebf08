// The configuration unit kept in the server database, over a data layer whose stored values
// are a map: merging with what other processes stored, removals, an unreachable database,
// empty values, answers of false, and setting paths that share a stored key.

#include "server/config/IniDbConfigurationUnit.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/sql/IConnectionManager.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"

namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;

// The unit only hands its pool on to the data accesses it makes; nothing asks it for a
// connection here.
class UnusedConnections : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int /*attempts*/) override {
        throw dbc::my_sql::MySQLException("no connections in this test");
    }
    const std::string& getHost() const override { return host_; }

private:
    std::string host_ = "db";
};

// The database as every data access of one test sees it.
struct StoredConfiguration {
    std::map<std::string, std::string> values;
    bool reachable = true;
    bool answer = true;  // of stores and removals
    std::optional<std::string> temporaryDirectory;
    std::vector<std::string> writes;  // "set K=V" and "remove K", in order
    std::vector<int> attemptLimits;

    std::unique_ptr<da::IDataAccess> makeAccess(int attemptLimit) {
        attemptLimits.push_back(attemptLimit);
        auto access = std::make_unique<NiceMock<MockDataAccess>>();
        ON_CALL(*access, getPolicyConfig(_))
            .WillByDefault(Invoke([this](std::unordered_map<std::string, std::string>* out) {
                failWhenUnreachable();
                out->insert(values.begin(), values.end());
                return true;
            }));
        ON_CALL(*access, setConfigValue(_, _, _))
            .WillByDefault(
                Invoke([this](const std::string& key, const std::string& value, bool flag) {
                    failWhenUnreachable();
                    EXPECT_TRUE(flag);
                    writes.push_back("set " + key + "=" + value);
                    values[key] = value;
                    return answer;
                }));
        ON_CALL(*access, removeConfigValue(_, _))
            .WillByDefault(Invoke([this](const std::string& key, bool flag) {
                failWhenUnreachable();
                EXPECT_TRUE(flag);
                writes.push_back("remove " + key);
                values.erase(key);
                return answer;
            }));
        ON_CALL(*access, getDbTemporaryDirectory(_, _))
            .WillByDefault(Invoke([this](std::string* name, std::string* directory) {
                if (!temporaryDirectory) {
                    return false;
                }
                *name = "tmpdir";
                *directory = *temporaryDirectory;
                return true;
            }));
        return access;
    }

    void failWhenUnreachable() const {
        if (!reachable) {
            throw dbc::my_sql::MySQLException("Can't connect to MySQL server on 'db' (111)");
        }
    }
};

class IniDbConfigurationUnitTest : public ::testing::Test {
protected:
    std::unique_ptr<IniDbConfigurationUnit> makeUnit(
        ConfigurationUnit::Kind kind = ConfigurationUnit::Kind::Policy) {
        return std::make_unique<IniDbConfigurationUnit>(
            &reporting_, &connections_, nullptr, kind,
            [this](IReporting* reporting, dbc::IConnectionManager* connections,
                   ISqlStatementsHandler*, int attemptLimit) {
                EXPECT_EQ(reporting, &reporting_);
                EXPECT_EQ(connections, &connections_);
                return stored_.makeAccess(attemptLimit);
            });
    }
    static std::wstring valueOf(const ConfigurationUnit& unit, const std::wstring& path) {
        return unit.getOptionalValue(path).value_or(L"<absent>");
    }

    StoredConfiguration stored_;
    RecordingReporting reporting_;
    UnusedConnections connections_;
};

TEST_F(IniDbConfigurationUnitTest, SyncKeepsOtherWritersKeysAndThisProcesssValues) {
    stored_.values = {{"Agent.Mine", "old"}};
    const auto unit = makeUnit();
    EXPECT_EQ(valueOf(*unit, L"Agent.Mine"), L"old");
    ASSERT_TRUE(unit->setValue(L"Agent.Mine", L"x"));
    // Another process writes meanwhile.
    stored_.values["Agent.Mine"] = "theirs";
    stored_.values["Server.Other"] = "2";

    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(stored_.values,
              (std::map<std::string, std::string>{{"Agent.Mine", "x"}, {"Server.Other", "2"}}));
    EXPECT_EQ(valueOf(*unit, L"Agent.Mine"), L"x");
    EXPECT_EQ(valueOf(*unit, L"Server.Other"), L"2");
    EXPECT_THAT(stored_.attemptLimits, ::testing::Each(10));

    // Nothing changed since: a reload, and still true.
    stored_.writes.clear();
    stored_.values["Server.Other"] = "3";
    EXPECT_TRUE(unit->sync());
    EXPECT_TRUE(stored_.writes.empty());
    EXPECT_EQ(valueOf(*unit, L"Server.Other"), L"3");
}

TEST_F(IniDbConfigurationUnitTest, RemovedKeysAreDeletedButAnEmptiedTreeIsNeverWritten) {
    stored_.values = {{"Agent.A", "1"}, {"Agent.B", "2"}};
    const auto unit = makeUnit();
    ASSERT_TRUE(unit->removeValue(L"Agent", L"A"));
    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(stored_.writes, (std::vector<std::string>{"remove Agent.A", "set Agent.B=2"}));
    EXPECT_EQ(stored_.values, (std::map<std::string, std::string>{{"Agent.B", "2"}}));

    // Everything removed: the merged tree is empty, nothing is written, and the stored
    // values come back at the following sync.
    stored_.writes.clear();
    ASSERT_TRUE(unit->removeValue(L"Agent", L"B"));
    EXPECT_TRUE(unit->sync());
    EXPECT_TRUE(stored_.writes.empty());
    EXPECT_EQ(valueOf(*unit, L"Agent.B"), L"<absent>");
    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(valueOf(*unit, L"Agent.B"), L"2");
}

TEST_F(IniDbConfigurationUnitTest, UnreachableDatabaseChangesNothingAndTheNextSyncSaves) {
    stored_.values = {{"Agent.A", "1"}};
    const auto unit = makeUnit();
    ASSERT_TRUE(unit->setValue(L"Agent.A", L"2"));
    stored_.reachable = false;
    EXPECT_FALSE(unit->sync());
    EXPECT_EQ(valueOf(*unit, L"Agent.A"), L"2");
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ::testing::Contains(::testing::HasSubstr("Can't connect to MySQL server")));

    stored_.reachable = true;
    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(stored_.values.at("Agent.A"), "2");

    // A main unit reloads, and also keeps its tree when the database is away.
    stored_.values["Agent.A"] = "3";
    const auto main = makeUnit(ConfigurationUnit::Kind::Main);
    stored_.reachable = false;
    EXPECT_FALSE(main->sync());
    EXPECT_EQ(valueOf(*main, L"Agent.A"), L"3");
    stored_.reachable = true;
    stored_.values["Agent.A"] = "4";
    EXPECT_TRUE(main->sync());
    EXPECT_EQ(valueOf(*main, L"Agent.A"), L"4");
}

TEST_F(IniDbConfigurationUnitTest, FailedStoreKeepsTheChangeForTheNextSync) {
    // Reading works, the store fails once.
    int calls = 0;
    stored_.values = {{"Agent.Z", "z"}};
    const auto failingUnit = std::make_unique<IniDbConfigurationUnit>(
        &reporting_, &connections_, nullptr, ConfigurationUnit::Kind::Policy,
        [&](IReporting*, dbc::IConnectionManager*, ISqlStatementsHandler*, int limit) {
            auto access = stored_.makeAccess(limit);
            if (++calls == 3) {  // the load at construction and the sync's read work
                stored_.reachable = false;
            }
            return access;
        });
    ASSERT_TRUE(failingUnit->setValue(L"Agent.B", L"2"));
    EXPECT_FALSE(failingUnit->sync());
    stored_.reachable = true;
    EXPECT_TRUE(failingUnit->sync());
    EXPECT_EQ(stored_.values.at("Agent.B"), "2");
    EXPECT_EQ(valueOf(*failingUnit, L"Agent.Z"), L"z");
}

TEST_F(IniDbConfigurationUnitTest, EmptyValueKeepsTheStoredOne) {
    stored_.values = {{"Agent.A", "1"}};
    const auto unit = makeUnit();
    unit->importText(L"[Agent]\nA=\nB=2\n");
    EXPECT_EQ(stored_.writes, std::vector<std::string>{"set Agent.B=2"});
    EXPECT_EQ(stored_.values.at("Agent.A"), "1");
    EXPECT_EQ(valueOf(*unit, L"Agent.A"), L"");
    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(valueOf(*unit, L"Agent.A"), L"1");
}

TEST_F(IniDbConfigurationUnitTest, AnswerOfFalseWithoutAnErrorIsASuccess) {
    stored_.answer = false;
    const auto unit = makeUnit();
    ASSERT_TRUE(unit->setValue(L"Agent.A", L"1"));
    EXPECT_TRUE(unit->sync());
    stored_.writes.clear();
    EXPECT_TRUE(unit->sync());
    EXPECT_TRUE(stored_.writes.empty());  // the change counts as saved
}

TEST_F(IniDbConfigurationUnitTest, PathsSharingAStoredKeyAreNotStoredOverEachOther) {
    const auto unit = makeUnit();
    unit->importText(L"[Agent]\nK\u00e4=first\nK\u00f6=second\nPlain=p\n");
    EXPECT_EQ(stored_.values,
              (std::map<std::string, std::string>{{"Agent.K*", "first"}, {"Agent.Plain", "p"}}));
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ::testing::Contains(::testing::AllOf(::testing::HasSubstr("Agent.K*"),
                                                     ::testing::HasSubstr("not stored"))));
    // The key stored in its starred form stays through the next save.
    stored_.writes.clear();
    unit->importText(L"[Agent]\nK\u00e4=again\n");
    EXPECT_EQ(stored_.writes,
              (std::vector<std::string>{"remove Agent.Plain", "set Agent.K*=again"}));
}

// The database keeps such keys starred: a change made here replaces what was stored under
// the starred key, a new key is added, and a removal deletes the stored one.
TEST_F(IniDbConfigurationUnitTest, KeysBeyondAsciiAreSavedAndRemovedUnderTheirStoredKey) {
    stored_.values = {{"Agent.Cl*", "old"}, {"Agent.Plain", "p"}};
    const auto unit = makeUnit();
    ASSERT_TRUE(unit->setValue(L"Agent.Cl\u00e9", L"new"));
    ASSERT_TRUE(unit->setValue(L"Agent.Neu\u00df", L"1"));
    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(stored_.values,
              (std::map<std::string, std::string>{
                  {"Agent.Cl*", "new"}, {"Agent.Neu*", "1"}, {"Agent.Plain", "p"}}));
    EXPECT_EQ(valueOf(*unit, L"Agent.Cl\u00e9"), L"new");
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());

    ASSERT_TRUE(unit->removeValue(L"Agent", L"Cl\u00e9"));
    EXPECT_TRUE(unit->sync());
    EXPECT_EQ(stored_.values,
              (std::map<std::string, std::string>{{"Agent.Neu*", "1"}, {"Agent.Plain", "p"}}));
}

TEST_F(IniDbConfigurationUnitTest, LocationIsTheDatabasesTemporaryFolderOrNonlocal) {
    const auto unit = makeUnit();
    unit->reportConfigPath();
    EXPECT_EQ(unit->getConfigFilePath(), "");
    stored_.temporaryDirectory = "/var/lib/mysql-tmp";
    unit->reportConfigPath();
    EXPECT_EQ(unit->getConfigFilePath(), "/var/lib/mysql-tmp");
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ::testing::IsSupersetOf({"Policy ini path: 'nonlocal database'",
                                         "Policy ini path: '/var/lib/mysql-tmp'"}));
}

TEST_F(IniDbConfigurationUnitTest, DestructorSavesPendingChanges) {
    {
        const auto unit = makeUnit();
        ASSERT_TRUE(unit->setValue(L"Agent.A", L"last"));
    }
    EXPECT_EQ(stored_.values.at("Agent.A"), "last");
    {
        const auto unit = makeUnit();
        ASSERT_TRUE(unit->setValue(L"Agent.A", L"lost"));
        stored_.reachable = false;
    }
    EXPECT_EQ(stored_.values.at("Agent.A"), "last");
}

}  // namespace
