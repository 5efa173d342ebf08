// The database connection settings as a server installation writes them: the server forms of
// both dialects, where the credentials come from, and which problem is reported first.

#include "server/sql/DbmsConnectionSettings.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/FakeEnvironment.h"
#include "support/MemoryCredentialsStore.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"
#include "support/TempRoot.h"

namespace {

// A server installation whose main settings are the test's ini text; the HV_ overrides come
// from `environment`, not from the process.
class DbmsConnectionSettingsTest : public ::testing::Test {
protected:
    // Calls within one test share the folder and file names, and the tests count on each text
    // replacing the one before: a leftover Server line would spoil the row that has none. The
    // result holds a pointer to `environment`, so it must not outlive the fixture.
    std::unique_ptr<ConfigurationManager> configuration(const std::string& mainText) {
        const std::filesystem::path folder = root.path() / "etc";
        // Does nothing when the folder is already there, which lets one test build several
        // configurations.
        std::filesystem::create_directories(folder);
        test_support::writeFile(folder / "main.ini", mainText);
        test_support::writeFile(folder / "policy.ini", "");
        return std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder / "main.ini").string(),
            (folder / "policy.ini").string(), &environment);
    }

    // The loader's error text, or "none".
    template <typename Load>
    static std::string errorOf(Load&& load) {
        // Only std::runtime_error and types derived from it become text; anything else escapes and
        // fails the test. A load that succeeds gives "none", so an expected message that never
        // came shows up as a plain mismatch.
        try {
            load();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "none";
    }

    test_support::TempRoot root;
    // Handed to each configuration by address. An override has to be in place before the load that
    // should see it, and cleared before one that should not.
    FakeEnvironment environment;
    // GoogleTest builds a new fixture for each test, so the store starts empty and a test that
    // adds no item runs without stored credentials.
    MemoryCredentialsStore store;
};

struct MySqlServerCase {
    const char* server;  // none: the key is absent
    const char* host;    // none: rejected with the invalid-host message quoting `quoted`
    unsigned port;
    // Needed in each row without a host, because it is appended to a std::string and a null
    // pointer there is undefined behaviour. The row with no Server key therefore uses "".
    const char* quoted;
};

TEST_F(DbmsConnectionSettingsTest, MySqlServerFormsGiveHostAndPortOrTheInvalidHostMessage) {
    test_support::ScopedEnvironment variables;
    // This sets a variable of the process, for the ${DBHOST} and $DBHOST forms; the fixture's
    // `environment` serves the HV_ overrides. The value differs from the literal "dbhost" of the
    // other rows, so an expanded name can be told from a copied one.
    variables.set("DBHOST", "dbserver");
    // Ports 1 and 65535 are the accepted ends of the range. Cut to 16 bits, 70000 would become
    // 70000 - 65536 = 4464. The port of twenty nines is larger than even a 64-bit integer can
    // hold, so it must be refused and not wrap or stop the load with another error.
    const std::vector<MySqlServerCase> cases{
        {"tcp://dbhost:3306", "dbhost", 3306, nullptr},
        {"tcp://db-1.example_x:1", "db-1.example_x", 1, nullptr},
        {"tcp://${DBHOST}:3306", "dbserver", 3306, nullptr},
        {"tcp://$DBHOST:65535", "dbserver", 65535, nullptr},
        {"dbhost:3306", nullptr, 0, "dbhost:3306"},
        {"tcp://dbhost:abc", nullptr, 0, "tcp://dbhost:abc"},
        {"tcp://dbhost:3306/extra", nullptr, 0, "tcp://dbhost:3306/extra"},
        // 70000 would otherwise be stored as its low 16 bits, another server's port.
        {"tcp://dbhost:70000", nullptr, 0, "tcp://dbhost:70000"},
        {"tcp://dbhost:99999999999999999999", nullptr, 0, "tcp://dbhost:99999999999999999999"},
        {nullptr, nullptr, 0, ""},
    };
    // The accepted rows need credentials to load at all; without them they would end in the login
    // message.
    store.items[credential_kind::kMySql] = {"hv", "secret"};
    for (const MySqlServerCase& row : cases) {
        SCOPED_TRACE(row.server != nullptr ? row.server : "(absent)");
        std::string text = "[MySql]\nDatabase=hvdb\n";
        // A null server leaves the line out altogether, and the message then quotes an empty text.
        if (row.server != nullptr) {
            text += std::string("Server=") + row.server + "\n";
        }
        const auto config = configuration(text);
        if (row.host == nullptr) {
            EXPECT_EQ(errorOf([&] { loadMySqlConfiguration(config.get(), store); }),
                      std::string("Cannot load MySql configuration: invalid host uri: \"") +
                          row.quoted + "\"");
            // The settings checks below would load again, and for a rejected row that load throws.
            continue;
        }
        const DbmsConnectionSettings settings = loadMySqlConfiguration(config.get(), store);
        EXPECT_EQ(settings.host, row.host);
        EXPECT_EQ(settings.port, row.port);
    }
}

TEST_F(DbmsConnectionSettingsTest, MySqlRecordCarriesEverySettingAndTheStoreCredentials) {
    // The store and the file name different users and passwords, so the expectations show which
    // one won: the store, even though the file has both values.
    store.items[credential_kind::kMySql] = {"keyuser", "keypass"};
    const auto config = configuration(
        "[MySql]\nServer=tcp://dbhost:3307\nDatabase=hvdb\nGroupConcatMaxLen=1000\n"
        "UseSsl=true\nPluginPath=/opt/plugins\nUser=fileuser\nPassword=filepass\n");
    const DbmsConnectionSettings settings = loadMySqlConfiguration(config.get(), store);
    EXPECT_EQ(settings.database, "hvdb");
    EXPECT_EQ(settings.user, "keyuser");
    EXPECT_EQ(settings.password, "keypass");
    EXPECT_EQ(settings.groupConcatMaxLen, 1000U);
    EXPECT_TRUE(settings.useSsl);
    EXPECT_EQ(settings.pluginPath, "/opt/plugins");
    EXPECT_TRUE(settings.driver.empty());

    // The same server without the optional keys gives the defaults: 256000 for the group length,
    // no SSL and no plugin path.
    const auto defaults = configuration("[MySql]\nServer=tcp://dbhost:3307\nDatabase=hvdb\n");
    const DbmsConnectionSettings plain = loadMySqlConfiguration(defaults.get(), store);
    EXPECT_EQ(plain.groupConcatMaxLen, 256000U);
    EXPECT_FALSE(plain.useSsl);
    EXPECT_TRUE(plain.pluginPath.empty());
}

TEST_F(DbmsConnectionSettingsTest, CredentialsFallBackToTheSettingsAndTheirOverrides) {
    // The store stays empty throughout this test, which is what makes the loader turn to the
    // settings.
    const std::string base = "[MySql]\nServer=tcp://dbhost:3306\nDatabase=hvdb\n";
    // Existing set-ups keep the password in the settings file or an HV_ variable.
    const DbmsConnectionSettings fromFile = loadMySqlConfiguration(
        configuration(base + "User=fileuser\nPassword=filepass\n").get(), store);
    EXPECT_EQ(fromFile.user, "fileuser");
    EXPECT_EQ(fromFile.password, "filepass");

    // The name is made of HV_, the section and the key. The text loaded next has a user but no
    // Password line, so "envpass" can only come from this variable.
    environment.values["HV_MySql_Password"] = "envpass";
    const DbmsConnectionSettings fromVariable =
        loadMySqlConfiguration(configuration(base + "User=fileuser\n").get(), store);
    EXPECT_EQ(fromVariable.password, "envpass");
    // Left in place, the override would supply the password in the next step and the load would
    // succeed instead of failing.
    environment.values.clear();

    // A user without a password is no credentials.
    EXPECT_EQ(errorOf([&] {
                  loadMySqlConfiguration(configuration(base + "User=fileuser\n").get(), store);
              }),
              "Cannot load MySql login credentials");
}

// Each step mends just the problem reported before it, so the next one in line comes to the
// surface: first the server is added, then the credentials, and the missing database is left for
// last.
TEST_F(DbmsConnectionSettingsTest, MySqlProblemsAreReportedInTheOrderOfTheSteps) {
    // A server that does not parse comes before missing credentials, and those before a
    // missing database.
    EXPECT_EQ(errorOf([&] { loadMySqlConfiguration(configuration("[MySql]\n").get(), store); }),
              "Cannot load MySql configuration: invalid host uri: \"\"");
    EXPECT_EQ(errorOf([&] {
                  loadMySqlConfiguration(configuration("[MySql]\nServer=tcp://dbhost:3306\n").get(),
                                         store);
              }),
              "Cannot load MySql login credentials");
    // The settings text is the same as in the step before; only the stored credentials are new,
    // and the message moves on to the database.
    store.items[credential_kind::kMySql] = {"hv", "secret"};
    EXPECT_EQ(errorOf([&] {
                  loadMySqlConfiguration(configuration("[MySql]\nServer=tcp://dbhost:3306\n").get(),
                                         store);
              }),
              "Cannot load MySql configuration: the database name is missing");
}

// Port 0 stands for a server text that names no port.
struct MicrosoftSqlServerCase {
    const char* server;
    const char* host;  // none: rejected with the invalid-host message
    unsigned port;
};

TEST_F(DbmsConnectionSettingsTest, MicrosoftSqlServerForms) {
    store.items[credential_kind::kMicrosoftSql] = {"sa", "secret"};
    // A comma separates host and port here, and "tcp:" may be left out. With "tcp:h,1,2" the last
    // number, 2, becomes the port. A backslash and the instance name after it stay part of the
    // host. 70000 is above 65535 and is refused, as for MySql.
    const std::vector<MicrosoftSqlServerCase> cases{
        {"tcp:sqlhost,1433", "sqlhost", 1433},
        {"tcp:sqlhost", "sqlhost", 0},
        {"tcp:h,1,2", "h", 2},
        {"sqlhost\\INSTANCE", "sqlhost\\INSTANCE", 0},
        {"tcp:sql-host.x\\y_z", "sql-host.x\\y_z", 0},
        {"tcp:sqlhost,70000", nullptr, 0},
    };
    for (const MicrosoftSqlServerCase& row : cases) {
        SCOPED_TRACE(row.server);
        const auto config = configuration(std::string("[MicrosoftSql]\nServer=") + row.server +
                                          "\nDriver=ODBC Driver 18\nDatabase=hvdb\n");
        if (row.host == nullptr) {
            EXPECT_EQ(errorOf([&] { loadMicrosoftSqlConfiguration(config.get(), store); }),
                      std::string("Cannot load MicrosoftSql configuration: invalid host uri: \"") +
                          row.server + "\"");
            continue;
        }
        const DbmsConnectionSettings settings = loadMicrosoftSqlConfiguration(config.get(), store);
        EXPECT_EQ(settings.host, row.host);
        EXPECT_EQ(settings.port, row.port);
        EXPECT_EQ(settings.driver, "ODBC Driver 18");
        EXPECT_EQ(settings.database, "hvdb");
        EXPECT_EQ(settings.user, "sa");
        EXPECT_FALSE(settings.sqlServerFlag);
        // No row sets this key, so the value is the default, the same 256000 as for MySql.
        EXPECT_EQ(settings.groupConcatMaxLen, 256000U);
    }
}

// The order differs from MySql's: server, driver and database are all checked before the
// credentials. The store is empty here, so the first three texts lack credentials too and still
// report the missing setting.
TEST_F(DbmsConnectionSettingsTest, MicrosoftSqlNamesTheFirstMissingValue) {
    const auto missing = [&](const std::string& text) {
        return errorOf([&] {
            loadMicrosoftSqlConfiguration(configuration("[MicrosoftSql]\n" + text).get(), store);
        });
    };
    EXPECT_EQ(missing("Driver=d\nDatabase=hvdb\n"),
              "Cannot load MicrosoftSql configuration: Server name is missing");
    EXPECT_EQ(missing("Server=tcp:sqlhost\nDatabase=hvdb\n"),
              "Cannot load MicrosoftSql configuration: Driver name is missing");
    EXPECT_EQ(missing("Server=tcp:sqlhost\nDriver=d\n"),
              "Cannot load MicrosoftSql configuration: Database name is missing");
    EXPECT_EQ(missing("Server=tcp:sqlhost\nDriver=d\nDatabase=hvdb\n"),
              "Cannot load MicrosoftSql login credentials");
    // With user and password in the settings nothing is missing any more, which shows that the
    // fallback works for this dialect as well.
    EXPECT_EQ(missing("Server=tcp:sqlhost\nDriver=d\nDatabase=hvdb\nUser=sa\nPassword=p\n"),
              "none");
}

TEST(DbmsTypeName, FromNameIgnoresLetterCaseOnly) {
    EXPECT_EQ(dbmsTypeFromName("mysql"), EDbmsType::MySql);
    EXPECT_EQ(dbmsTypeFromName("MySQL"), EDbmsType::MySql);
    EXPECT_EQ(dbmsTypeFromName("MICROSOFTSQL"), EDbmsType::MsSql);
    EXPECT_EQ(dbmsTypeFromName("microsoftSql"), EDbmsType::MsSql);
    // The whole name has to match: a trailing space, an empty name and a shortened name are
    // refused just like an unknown one, and the message repeats the name exactly as given.
    for (const char* name : {"MySQL ", "", "Oracle", "MySQ"}) {
        try {
            dbmsTypeFromName(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), std::string("Invalid DBMS ") + name);
        }
    }
    // The cast makes a value that has no name. This direction answers with an empty text, whereas
    // looking up an unknown name throws.
    EXPECT_EQ(dbmsTypeName(static_cast<EDbmsType>(2)), "");
}

}  // namespace
