// The stored-event reader on a real MariaDB over the project's schema and statement file and a
// small stored process tree (tests/data/server/event-reader-seed.sql): the processes and module
// records the statements load, the parent links the creation events make, where the metadata
// events go, the count query against the events a read builds, and the reads' time limit.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/reader/EventFilters.h"
#include "server/reader/SqlReader.h"
#include "server/sql/OperationCode.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FakeEnvironment.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kReaderDatabase = test_support::MariaDbServer::kSchemaDatabase;

// What the consumer saw of one event; metadata events carry their module record instead.
struct DeliveredEvent {
    long long id = 0;
    int code = 0;
    std::optional<std::uint64_t> process;
    std::optional<std::uint64_t> parent;
    std::shared_ptr<ProcessInfo> processInfo;
    std::shared_ptr<ModuleMetadata> metadata;
};

class DeliveredEvents : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        DeliveredEvent seen;
        seen.id = event->databaseEventId;
        if (auto* metadataEvent = dynamic_cast<MetadataEvent*>(event)) {
            seen.metadata = metadataEvent->metadata;
        } else {
            seen.code = getOperationCode(*event);
        }
        if (event->process) {
            seen.processInfo = event->process;
            seen.process = event->process->startKey;
            if (event->process->parent()) {
                seen.parent = event->process->parent()->startKey;
            }
        }
        events.push_back(std::move(seen));
        return true;
    }
    std::vector<DeliveredEvent> events;
};

class SqlReaderOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kReaderDatabase, "");
        if (server_) {
            std::ifstream in(test_support::sourcePath("tests/data/server/event-reader-seed.sql"));
            std::stringstream seed;
            seed << in.rdbuf();
            server_->run(seed.str(), kReaderDatabase);
        }
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (server_) {
            connection_ = server_->connect(kReaderDatabase);
        }
    }

    SqlReader reader(IModuleInfoCache* cache) {
        return SqlReader(&reporting_, cache, connection_.get(), &handler_, nullptr);
    }

    RecordingReporting reporting_;
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
};

TEST_F(SqlReaderOnMariaDb, DeliversEventsWithProcessesParentsAndMetadataFirst) {
    DummyIModuleInfoCache cache;
    auto sqlReader = reader(&cache);
    DeliveredEvents consumer;
    unsigned long count = 0;
    // Event 5's process was never stored: the read completes with an invalid entry.
    ASSERT_TRUE(sqlReader.getEvents(&consumer, &count, da::EventFilterSet(), "",
                                    da::kLoadModuleMetadata | da::kGenerateMetadataEvents))
        << testing::PrintToString(reporting_.messages());
    EXPECT_EQ(count, 5U);
    const auto& seen = consumer.events;
    ASSERT_EQ(seen.size(), 7U) << testing::PrintToString(reporting_.messages());

    // A creation's module record comes right before it; the traffic event comes last.
    ASSERT_TRUE(seen[0].metadata);
    EXPECT_EQ(seen[0].metadata->processSignerName, std::optional<std::wstring>(L"Example Signer"));
    EXPECT_EQ(seen[0].metadata->fileSize, std::optional<std::uint64_t>(1234));
    EXPECT_TRUE(seen[0].metadata->md5.isValid());
    EXPECT_EQ(seen[1].id, 1);
    EXPECT_EQ(seen[2].id, 2);
    ASSERT_TRUE(seen[3].metadata);
    EXPECT_FALSE(seen[3].metadata->processSignerName);
    EXPECT_FALSE(seen[3].metadata->md5.isValid());
    EXPECT_EQ(seen[4].id, 3);
    EXPECT_EQ(seen[5].id, 4);
    EXPECT_FALSE(seen[6].metadata);
    EXPECT_EQ(seen[6].code, 0);

    // Each creation is the created process's event, linked to its creator.
    EXPECT_EQ(seen[1].code, 1);
    EXPECT_EQ(seen[1].process, 11U);
    EXPECT_EQ(seen[1].parent, 10U);
    EXPECT_EQ(seen[2].process, 11U);
    EXPECT_EQ(seen[4].process, 12U);
    EXPECT_EQ(seen[4].parent, 11U);
    EXPECT_EQ(seen[5].process, 12U);
    EXPECT_EQ(seen[6].process, 11U);

    // The process row's columns, as the statement joined them.
    const ProcessInfo& bash = *seen[1].processInfo;
    EXPECT_EQ(bash.pid, 200U);
    EXPECT_EQ(bash.imagePath.remainderW(), L"bin/bash");
    EXPECT_EQ(bash.commandLineText(), L"/bin/bash -l");
    EXPECT_EQ(bash.owner, (UserInfo{L"root", L"root@host", L"S-1-5-18", 1}));
    EXPECT_TRUE(bash.umid.isValid());
    EXPECT_EQ(bash.umid, seen[0].metadata->identifier);
    EXPECT_FALSE(bash.integrityLevel);
    const auto messages = reporting_.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("SqlReader encountered invalid event 5") != m.npos;
    })) << testing::PrintToString(messages);
}

// Without metadata flags the same read delivers the row events and the traffic event only.
TEST_F(SqlReaderOnMariaDb, ReadsWithoutMetadataDeliverNoMetadataEvents) {
    auto sqlReader = reader(nullptr);
    DeliveredEvents consumer;
    ASSERT_TRUE(sqlReader.getEvents(&consumer, nullptr, da::EventFilterSet(), "", 0));
    std::vector<long long> ids;
    for (const auto& event : consumer.events) {
        EXPECT_FALSE(event.metadata);
        ids.push_back(event.id);
    }
    EXPECT_EQ(ids, (std::vector<long long>{1, 2, 3, 4, -1}));
}

// The count query counts what the events query selects, whatever the read then drops (event 5,
// whose process is missing, is counted by both).
TEST_F(SqlReaderOnMariaDb, CountAgreesWithTheEventsARead) {
    struct CountCase {
        const char* name;
        std::function<void(da::EventFilterSet&)> build;
        unsigned long expected;
    };
    const CountCase cases[] = {
        {"all", [](da::EventFilterSet&) {}, 5},
        {"after an id", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(2)); }, 3},
        // Event 4 only: the creation that names 12 as its target is 11's event.
        {"one process", [](da::EventFilterSet& s) { s.add(da::ProcessEventFilter(12, false)); }, 1},
        {"nothing", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(6)); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        da::EventFilterSet filters;
        c.build(filters);
        auto sqlReader = reader(nullptr);
        DeliveredEvents consumer;
        unsigned long read = 99;
        unsigned long counted = 99;
        EXPECT_TRUE(sqlReader.getEvents(&consumer, &read, filters, "", 0));
        EXPECT_TRUE(sqlReader.getEventsCount(&counted, filters, ""));
        EXPECT_EQ(read, c.expected);
        EXPECT_EQ(counted, c.expected);
    }
}

// The configured limit holds on MariaDB, which ignores the optimiser hint: a read and a count
// that would take two seconds end at the limit with the server's error, and report it.
TEST_F(SqlReaderOnMariaDb, AReadOverTheTimeLimitIsCutOffWithTheServersError) {
    test_support::TempDir scratch;
    test_support::writeFile(scratch.path() / "main.ini",
                            "[Server]\nMaxQueryExecutionHintTime=200000\n");
    test_support::writeFile(scratch.path() / "policy.ini", "");
    FakeEnvironment environment;
    ConfigurationManager configuration(nullptr, ApplicationKind::Server,
                                       (scratch.path() / "main.ini").string(),
                                       (scratch.path() / "policy.ini").string(), &environment);
    SqlReader limited(&reporting_, nullptr, connection_.get(), &handler_, &configuration);
    // The caller's text goes in after the table: a join that sleeps makes any read slow.
    const std::string slow = "CROSS JOIN (SELECT SLEEP(2) AS slept) AS slow";
    DeliveredEvents consumer;
    unsigned long count = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(limited.getEvents(&consumer, &count, da::EventFilterSet(), slow, 0));
    EXPECT_FALSE(limited.getEventsCount(&count, da::EventFilterSet(), slow));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(consumer.events.empty());
    const std::vector<std::string> errors = reporting_.messagesAt(ReportingLevelError);
    ASSERT_EQ(errors.size(), 2U);
    for (const std::string& error : errors) {
        EXPECT_NE(error.find("max_statement_time exceeded"), std::string::npos) << error;
    }

    // Within the limit the same text reads as before.
    EXPECT_TRUE(limited.getEventsCount(&count, da::EventFilterSet(),
                                       "CROSS JOIN (SELECT SLEEP(0.01) AS slept) AS slow"));
    EXPECT_EQ(count, 5U);
}

}  // namespace
