// The kind-specific data of stored events, read by the reader's collectors from a real MariaDB
// over the project's schema and statement file and one stored event or more of every kind
// (tests/data/server/event-details-seed.sql): what each category puts into its events, that a
// missing row of a shared query shifts nothing, and what the server's general log saw of the
// id tables and the statements.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "server/reader/EventFilters.h"
#include "server/reader/SqlReader.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/CurrentTestAlone.h"
#include "support/FakeEnvironment.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kDetailsDatabase = test_support::MariaDbServer::kSchemaDatabase;
// Set in the environment of the process that runs the timing case alone.
constexpr const char* kTimingChildVariable = "NORVS_TIMING_CASE_ALONE";

// The 17 categories in the order the reader runs them.
const std::vector<std::string> kDetailsCategoryOrder = {"FileName",
                                                        "Module",
                                                        "UserAndGroupInfo",
                                                        "Dns",
                                                        "Registry",
                                                        "AmsiTrigger",
                                                        "WmiPersistence",
                                                        "WmiExecution",
                                                        "WmiQuery",
                                                        "TcpIpProtocolIdentified",
                                                        "OpenProcessAccesses",
                                                        "ModuleFileDir",
                                                        "WinServicesActivity",
                                                        "WinScheduledTask",
                                                        "BitsJobAddFile",
                                                        "VolumeShadowCopyDelete",
                                                        "USBMount"};

// The bytes 00 11 22 ... ff of the seed's UUID columns.
boost::uuids::uuid detailsSeedUuid() {
    boost::uuids::uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        uuid.data[i] = static_cast<std::uint8_t>(i * 0x11);
    }
    return uuid;
}

// Counts what a read delivers.
class CountedEvents : public IEventsConsumer {
public:
    bool consume(BaseEvent*) override {
        ++count;
        return true;
    }
    std::size_t count = 0;
};

// The text with every time that the timers write ("{}s" in fmt's shortest form, "{:.6}s" in
// its general form of six significant digits) written "#s"; a time in another form stays.
std::string maskedSeconds(const std::string& text) {
    static const std::regex time(R"(([0-9][0-9.e+-]*)s\b)");
    std::string out;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), time), end; it != end; ++it) {
        const std::string number = (*it)[1].str();
        const double value = std::stod(number);
        const bool timersForm =
            number == fmt::format("{}", value) || number == fmt::format("{:.6}", value);
        out.append(from, text.cbegin() + it->position());
        out += timersForm ? "#s" : it->str();
        from = text.cbegin() + it->position() + it->length();
    }
    out.append(from, text.cend());
    return out;
}

class SqlReaderDetailsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kDetailsDatabase, "");
        if (server_) {
            std::ifstream in(test_support::sourcePath("tests/data/server/event-details-seed.sql"));
            std::stringstream seed;
            seed << in.rdbuf();
            server_->run(seed.str(), kDetailsDatabase);
        }
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (server_) {
            connection_ = server_->connect(kDetailsDatabase);
        }
    }

    void TearDown() override {
        if (server_ && generalLogOn_) {
            server_->run("SET GLOBAL general_log = 'OFF';");
        }
    }

    SqlReader reader(ConfigurationManager* configuration = nullptr) {
        return SqlReader(&reporting_, nullptr, connection_.get(), &handler_, configuration);
    }

    // The events of the main query under `filters`, filed in their categories.
    EventContainer readRows(SqlReader& sqlReader, const da::EventFilterSet& filters) {
        EventContainer container(64);
        auto rows = sqlReader.executeEventsQuery(filters, "");
        int answer = SqlReader::kRowHandled;
        while ((answer = sqlReader.readEventRow(rows.get(), container)) != SqlReader::kNoMoreRows) {
            EXPECT_EQ(answer, SqlReader::kRowHandled);
        }
        return container;
    }

    // Every stored event with its kind-specific data.
    EventContainer readAllWithDetails() {
        auto sqlReader = reader();
        EventContainer container = readRows(sqlReader, da::EventFilterSet());
        sqlReader.collectEventsAdditionalData(container);
        return container;
    }

    // Logs this test's statements from here on: the log table is emptied, and the statements
    // of the data layer's session are told apart by its id.
    long long startGeneralLog() {
        const long long session =
            std::stoll(server_test::firstRowOf(*connection_, "SELECT CONNECTION_ID()").at(0));
        server_->run(
            "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 'ON';"
            "TRUNCATE TABLE mysql.general_log;");
        generalLogOn_ = true;
        return session;
    }

    // What the session ran since startGeneralLog: its queries, preparations and executions,
    // each as (command, text on one line).
    std::vector<std::pair<std::string, std::string>> loggedStatements(long long session) {
        const auto rows = server_->run(fmt::format(
            R"(SELECT command_type, REPLACE(REPLACE(CONVERT(argument USING utf8mb4), '\n', ' '),
               '\t', ' ') FROM mysql.general_log WHERE thread_id = {} AND command_type IN
               ('Query', 'Prepare', 'Execute') ORDER BY event_time;)",
            session));
        std::vector<std::pair<std::string, std::string>> statements;
        for (const auto& row : rows) {
            statements.emplace_back(row.at(0), row.size() > 1 ? row.at(1) : "");
        }
        return statements;
    }

    RecordingReporting reporting_;
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
    bool generalLogOn_ = false;
};

// The entry of the stored event `id`; throws when the read has none.
EventEntry& storedEntryOf(EventContainer& container, long long id) {
    for (auto& entry : container.events) {
        if (entry.event->databaseEventId == id) {
            return entry;
        }
    }
    throw std::runtime_error(fmt::format("no event {}", id));
}

template <typename Event>
Event& storedEventOf(EventContainer& container, long long id) {
    auto* typed = dynamic_cast<Event*>(storedEntryOf(container, id).event.get());
    if (typed == nullptr) {
        throw std::runtime_error(fmt::format("event {} has another class", id));
    }
    return *typed;
}

TEST_F(SqlReaderDetailsOnMariaDb, EveryCategoryFillsItsEvents) {
    EventContainer container = readAllWithDetails();
    ASSERT_EQ(container.events.size(), 30U) << testing::PrintToString(reporting_.messages());

    // File names.
    EXPECT_EQ(storedEventOf<FileRenameEvent>(container, 101).newPath.remainderW(),
              L"users/b/new.txt");
    EXPECT_EQ(storedEventOf<FileRenameEvent>(container, 103).newPath.remainderW(), L"moved.txt");

    // Modules: flags from the module's origin (bits 0 and 2), the event's fake-hash mark.
    const auto& load = storedEventOf<DllLoadEvent>(container, 111);
    EXPECT_EQ(load.moduleId, 501);
    EXPECT_EQ(load.moduleOriginFlags, 5U);
    EXPECT_TRUE(load.fakeHash);
    EXPECT_TRUE(load.umid.sha1().isValid());
    EXPECT_TRUE(load.umid.sha256().isValid());
    const auto& drop = storedEventOf<ModuleDropEvent>(container, 113);
    EXPECT_EQ(drop.moduleId, 502);
    EXPECT_EQ(drop.moduleOriginFlags, 0U);
    EXPECT_TRUE(drop.umid.sha1().isValid());
    EXPECT_FALSE(drop.umid.sha256().isValid());

    // Services and tasks: the module of the first query, the rest of their own.
    const auto& service = storedEventOf<WinServicesActivityEvent>(container, 114);
    EXPECT_EQ(service.moduleId, 501);
    EXPECT_TRUE(service.umid.isValid());
    EXPECT_EQ(service.serviceName, L"sshd");
    EXPECT_EQ(service.serviceType, 16);
    EXPECT_EQ(service.serviceLoadType, 2);
    const auto& execTask = storedEventOf<WinScheduledTaskEvent>(container, 115);
    EXPECT_EQ(execTask.taskName, L"Updater");
    EXPECT_EQ(execTask.taskLocation, L"\\Tasks");
    EXPECT_TRUE(execTask.isEnabled);
    std::tm boundary{};
    boundary.tm_year = 124;
    boundary.tm_mday = 2;
    boundary.tm_hour = 3;
    boundary.tm_min = 4;
    boundary.tm_sec = 5;
    utils::TimePoint expectedBoundary;
    ASSERT_TRUE(utils::fromTm(boundary, expectedBoundary, false));
    EXPECT_EQ(execTask.boundary, std::optional<utils::TimePoint>(expectedBoundary));
    const auto& action = std::get<ScheduledTaskExecAction>(execTask.action);
    EXPECT_EQ(action.moduleId, 502);
    EXPECT_TRUE(action.umid.sha1().isValid());
    EXPECT_FALSE(action.umid.sha256().isValid());
    EXPECT_EQ(action.argument, "--quiet");
    EXPECT_EQ(action.workingDirectory.remainderW(),
              Path::fromText(L"C:\\Work", kOsKindWindows).remainderW());
    const auto& comTask = storedEventOf<WinScheduledTaskEvent>(container, 116);
    EXPECT_EQ(comTask.taskName, L"Com");
    EXPECT_FALSE(comTask.boundary);
    EXPECT_EQ(std::get<boost::uuids::uuid>(comTask.action), detailsSeedUuid());

    // Users: a user stored without a SID reads as an empty record.
    const auto& logon = storedEventOf<UserLogonActivityEvent>(container, 121);
    EXPECT_EQ(logon.targetUser, (UserInfo{L"alice", L"alice@corp", L"S-1-5-21-7", 1}));
    EXPECT_EQ(logon.doneByUser, (UserInfo{L"root", L"", L"S-1-5-18", 1}));
    EXPECT_EQ(logon.logonType, 2U);
    EXPECT_EQ(logon.authPackageName, L"Kerberos");
    EXPECT_EQ(logon.logonProcessName, L"User32");
    EXPECT_TRUE(logon.elevatedToken);
    const auto& membership = storedEventOf<UserInGroupManagementActivityEvent>(container, 123);
    EXPECT_EQ(membership.targetUser, UserInfo{});
    EXPECT_EQ(membership.doneByUser, (UserInfo{L"alice", L"alice@corp", L"S-1-5-21-7", 1}));
    EXPECT_EQ(membership.groupSid, L"S-1-5-32-544");
    EXPECT_EQ(membership.groupName, L"Administrators");
    EXPECT_EQ(membership.groupSidNameUse, 4U);

    // DNS answers in their positions, not in the order they were stored.
    const auto& replies = storedEventOf<DnsResolveEvent>(container, 131).replies;
    ASSERT_EQ(replies.size(), 3U);
    in_addr v4{};
    ASSERT_EQ(inet_pton(AF_INET, "93.184.216.34", &v4), 1);
    EXPECT_EQ(std::get<IpV4DnsReply>(replies[0]).address.s_addr, v4.s_addr);
    in6_addr v6{};
    ASSERT_EQ(inet_pton(AF_INET6, "2606:2800:220:1::1", &v6), 1);
    EXPECT_EQ(0, std::memcmp(&std::get<IpV6DnsReply>(replies[1]).address, &v6, sizeof v6));
    EXPECT_EQ(std::get<TxtDnsReply>(replies[2]).name, L"alias.example.com");

    // Registry values: an integer, and a text.
    const auto& integerValue = storedEventOf<RegistryEvent>(container, 141).value;
    ASSERT_TRUE(integerValue);
    EXPECT_EQ(std::get<std::int64_t>(integerValue->data), 7);
    const auto& textValue = storedEventOf<RegistryEvent>(container, 143).value;
    ASSERT_TRUE(textValue);
    EXPECT_EQ(std::get<std::wstring>(textValue->data), L"text");

    // A script from its fragments in fragment order.
    const auto& script = storedEventOf<AmsiTriggerEvent>(container, 151);
    EXPECT_EQ(script.scriptContentText(), L"Write-Host hi");
    EXPECT_EQ(script.scriptAppName, L"shell");
    EXPECT_EQ(script.scriptName, L"a.ps1");
    ASSERT_TRUE(script.umid.sha1().isValid());
    EXPECT_EQ(script.umid.sha1().buffer().data()[0], 0xaa);
    EXPECT_TRUE(script.umid.sha256().isValid());

    // WMI: the client processes go to the entries, to be loaded with the other processes.
    const auto& persistence = storedEventOf<WmiPersistenceEvent>(container, 161);
    EXPECT_EQ(persistence.triggeringUser,
              std::optional<UserInfo>(UserInfo{L"alice", L"alice@corp", L"S-1-5-21-7", 1}));
    EXPECT_EQ(persistence.eventFilterName, L"filterA");
    EXPECT_EQ(persistence.query, L"SELECT * FROM X");
    EXPECT_EQ(persistence.eventConsumerName, L"consumerA");
    EXPECT_EQ(persistence.handler, L"handler.exe");
    const auto& unknownClient = storedEventOf<WmiExecutionEvent>(container, 162);
    EXPECT_EQ(unknownClient.className, L"Win32_Process");
    EXPECT_EQ(unknownClient.methodName, L"Create");
    EXPECT_TRUE(unknownClient.isLocal);
    EXPECT_EQ(unknownClient.clientMachineFqdn, L"host.example");
    EXPECT_EQ(unknownClient.commandLine, L"notepad.exe");
    EXPECT_EQ(storedEntryOf(container, 162).secondRelatedProcessId, -1);
    EXPECT_EQ(storedEventOf<WmiExecutionEvent>(container, 163).commandLine, L"calc.exe");
    EXPECT_EQ(storedEntryOf(container, 163).secondRelatedProcessId, 12);
    const auto& query = storedEventOf<WmiQueryEvent>(container, 171);
    EXPECT_EQ(query.query, L"SELECT * FROM Win32_Process");
    EXPECT_FALSE(query.isLocal);
    EXPECT_EQ(query.clientMachineFqdn, L"host.example");
    EXPECT_EQ(storedEntryOf(container, 171).relatedProcessId, 13);
    EXPECT_NE(std::find(container.processIds.begin(), container.processIds.end(), 13),
              container.processIds.end());

    // Protocol, access rights, and the creator's image of a creation seen from the child.
    const auto& protocol = storedEventOf<TcpIpProtocolIdentifiedEvent>(container, 181);
    EXPECT_EQ(protocol.protocol, utils::ciwstring(L"TLS"));
    EXPECT_EQ(protocol.isInbound, std::optional<bool>(true));
    EXPECT_EQ(storedEventOf<OpenProcessEvent>(container, 191).processAccessRights, 4096);
    const auto& creatorImage = container.processImagePaths.at(10);
    ASSERT_TRUE(creatorImage);
    EXPECT_EQ(creatorImage->remainderW(), L"sbin/launchd");

    // A transfer's owner is read in full although it has no SID.
    const auto& transfer = storedEventOf<BitsJobAddFileEvent>(container, 211);
    EXPECT_EQ(transfer.jobOwner, (UserInfo{L"ghost", L"ghost@corp", L"", 2}));
    EXPECT_EQ(transfer.jobTitle, L"Job1");
    EXPECT_EQ(transfer.fileCount, 2U);
    EXPECT_EQ(transfer.remotePath.remainderW(), L"srv/share/payload.bin");

    const auto& shadow = storedEventOf<VolumeShadowCopyDeleteEvent>(container, 221);
    EXPECT_EQ(shadow.shadowId, detailsSeedUuid());
    EXPECT_EQ(shadow.snapshotDeviceObject, L"GLOBALROOT\\Device\\Copy1");
    EXPECT_EQ(shadow.originalVolumeName, L"C:");
    EXPECT_EQ(shadow.originatingMachine, L"host1");
    EXPECT_EQ(shadow.serviceMachine, L"host2");
    EXPECT_EQ(shadow.providerName, L"Provider");

    // A device and its first interface by position.
    const auto& device = storedEventOf<USBMountEvent>(container, 231);
    EXPECT_EQ(device.deviceName, L"Stick");
    EXPECT_EQ(device.className, L"DiskDrive");
    EXPECT_EQ(device.vendorAndProduct, std::optional<USBDeviceInfo::VendorAndProduct>(
                                           USBDeviceInfo::VendorAndProduct{0, 5}));
    EXPECT_FALSE(device.bluetoothAddress);
    EXPECT_EQ(device.interfaces, (std::vector<USBDeviceInfo::InterfaceInfo>{{L"if-a", L"p-a"}}));
}

// The shared queries list one row per id of their table, so an event without a row of its own
// gets nothing, and the event after it still gets its own row.
TEST_F(SqlReaderDetailsOnMariaDb, AMissingRowLeavesOnlyItsOwnEventEmpty) {
    EventContainer container = readAllWithDetails();
    EXPECT_TRUE(storedEventOf<FileRenameEvent>(container, 102).newPath.remainderW().empty());
    EXPECT_EQ(storedEventOf<FileRenameEvent>(container, 103).newPath.remainderW(), L"moved.txt");

    const auto& driver = storedEventOf<DriverEvent>(container, 112);
    EXPECT_EQ(driver.moduleId, 0);
    EXPECT_FALSE(driver.umid.isValid());
    EXPECT_EQ(storedEventOf<ModuleDropEvent>(container, 113).moduleId, 502);

    const auto& management = storedEventOf<UserManagementActivityEvent>(container, 122);
    EXPECT_EQ(management.targetUser, UserInfo{});
    EXPECT_EQ(management.doneByUser, UserInfo{});
    EXPECT_EQ(storedEventOf<UserInGroupManagementActivityEvent>(container, 123).groupName,
              L"Administrators");

    // Value type 1 from the row, its data still empty.
    const auto& value = storedEventOf<RegistryEvent>(container, 142).value;
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value->data));
    EXPECT_EQ(std::get<std::wstring>(storedEventOf<RegistryEvent>(container, 143).value->data),
              L"text");

    // The query before it named a client process; the gap does not pass it on.
    EXPECT_TRUE(storedEventOf<WmiQueryEvent>(container, 172).query.empty());
    EXPECT_EQ(storedEntryOf(container, 172).relatedProcessId, -1);
    EXPECT_EQ(storedEventOf<WmiQueryEvent>(container, 173).query, L"SELECT 1");
    EXPECT_TRUE(storedEventOf<WmiQueryEvent>(container, 173).isLocal);
    EXPECT_EQ(storedEntryOf(container, 173).relatedProcessId, -1);

    // A per-event query without rows.
    const auto& device = storedEventOf<USBMountEvent>(container, 232);
    EXPECT_TRUE(device.deviceName.empty());
    EXPECT_TRUE(device.interfaces.empty());
}

// 2500 file renames: three INSERTs of 1000, 1000 and 500 rows numbered 0 to 2499, and every
// event, the last of each batch included, gets its own new name.
TEST_F(SqlReaderDetailsOnMariaDb, IdsGoInAtMostAThousandRowsPerInsert) {
    server_->run(
        "INSERT IGNORE INTO files SELECT 10000 + seq, CONCAT('f', seq, '.bin') FROM "
        "seq_1_to_2500; INSERT IGNORE INTO file_rename_events SELECT 10000 + seq, 10000 + seq, "
        "NULL, 1 FROM seq_1_to_2500;",
        kDetailsDatabase);
    EventContainer container(2500);
    for (long long i = 1; i <= 2500; ++i) {
        auto event = std::make_unique<FileRenameEvent>(nullptr, utils::TimePoint{});
        event->databaseEventId = 10000 + i;
        event->path = Path(known_path_ids::kMacRoot, L"Users/a/old.bin");
        container.addEvent(std::move(event), -1, -1, -1);
        container.addLastEventToCategory(container.fileNameEvents);
    }
    const long long session = startGeneralLog();
    auto sqlReader = reader();
    sqlReader.collectFileNameAdditionalData(container);

    // (rows, first number, last number) of each INSERT into the id table.
    std::vector<std::tuple<std::size_t, std::string, std::string>> inserts;
    for (const auto& [command, text] : loggedStatements(session)) {
        if (text.rfind("INSERT INTO file_rename_events_to_collect", 0) != 0) {
            continue;
        }
        std::size_t rows = 0;
        for (std::size_t at = text.find('('); at != std::string::npos;
             at = text.find('(', at + 1)) {
            ++rows;
        }
        const std::size_t first = text.find('(') + 1;
        const std::size_t last = text.rfind('(') + 1;
        inserts.emplace_back(rows, text.substr(first, text.find(',', first) - first),
                             text.substr(last, text.find(',', last) - last));
    }
    const decltype(inserts) expected = {
        {1000, "0", "999"}, {1000, "1000", "1999"}, {500, "2000", "2499"}};
    EXPECT_EQ(inserts, expected);
    for (const long long id : {10001LL, 11000LL, 11001LL, 12000LL, 12001LL, 12500LL}) {
        EXPECT_EQ(storedEventOf<FileRenameEvent>(container, id).newPath.remainderW(),
                  L"f" + std::to_wstring(id - 10000) + L".bin");
    }
}

// A read of a shadow-copy deletion and two device mounts: no id table is made and only their
// statements run, each prepared once per category (the interfaces once per event), each
// device costing two queries.
TEST_F(SqlReaderDetailsOnMariaDb, CategoriesWithoutEventsRunNoStatement) {
    auto sqlReader = reader();
    da::EventFilterSet filters;
    filters.add(da::IdEventFilter(220, 232));
    EventContainer container = readRows(sqlReader, filters);
    ASSERT_EQ(container.events.size(), 3U);
    const long long session = startGeneralLog();
    sqlReader.collectEventsAdditionalData(container);

    std::map<std::string, std::multiset<std::string>> commandsByTable;
    const std::vector<std::string> tables = {"shadow_copy_delete_events", "usb_devices",
                                             "usb_event_interfaces"};
    for (const auto& [command, text] : loggedStatements(session)) {
        const auto table = std::find_if(tables.begin(), tables.end(), [&](const std::string& t) {
            return text.find(" " + t + " ") != std::string::npos;
        });
        if (table == tables.end()) {
            ADD_FAILURE() << "unexpected statement: " << command << " " << text;
            continue;
        }
        commandsByTable[*table].insert(command);
    }
    using Commands = std::multiset<std::string>;
    EXPECT_EQ(commandsByTable["shadow_copy_delete_events"], (Commands{"Prepare", "Execute"}));
    EXPECT_EQ(commandsByTable["usb_devices"], (Commands{"Prepare", "Execute", "Execute"}));
    EXPECT_EQ(commandsByTable["usb_event_interfaces"],
              (Commands{"Prepare", "Execute", "Prepare", "Execute"}));
}

// With the timing logs on, a count reports its time, and a read and the collectors each report
// their steps in the order they ran (the collectors' 17 categories), every time in seconds as
// the timers write them. The setting is read once per process: when an earlier case of this
// process read it off, the case runs again alone in a process of its own.
TEST_F(SqlReaderDetailsOnMariaDb, TimingReportsNameTheirStepsInOrder) {
    FakeEnvironment environment;
    environment.values["HV_Server_SqlReaderPerformanceLogs"] = "1";
    ConfigurationManager configuration(nullptr, ApplicationKind::Server, std::nullopt, std::nullopt,
                                       &environment);
    if (!performanceLogsEnabled(&configuration)) {
        // The process of its own must not start another one.
        ASSERT_EQ(std::getenv(kTimingChildVariable), nullptr)
            << "the timing logs stay off with the setting on";
        const test_support::CurrentTestRun run =
            test_support::runCurrentTestAlone(std::string(kTimingChildVariable) + "=1 ", 120);
        EXPECT_TRUE(test_support::passedAlone(run)) << run.output;
        return;
    }
    // A count, a read and the collectors alone.
    auto sqlReader = reader(&configuration);
    unsigned long count = 0;
    ASSERT_TRUE(sqlReader.getEventsCount(&count, da::EventFilterSet(), ""));
    CountedEvents consumer;
    ASSERT_NE(sqlReader.getEventsWorker(&consumer, nullptr, da::EventFilterSet(), "", 0),
              SqlReader::kFailed);
    EXPECT_GT(consumer.count, 0U);
    EventContainer container = readRows(sqlReader, da::EventFilterSet());
    sqlReader.collectEventsAdditionalData(container);

    std::vector<std::string> collectors(kDetailsCategoryOrder.size());
    std::transform(kDetailsCategoryOrder.begin(), kDetailsCategoryOrder.end(), collectors.begin(),
                   [](const std::string& name) { return "  " + name + ": #s"; });
    const std::string collectorsReport =
        fmt::format("collectEventsAdditionalData:\n{}\n  TOTAL: #s", fmt::join(collectors, "\n"));
    const std::vector<std::string> expected = {
        "getEventsCount: #s",
        collectorsReport,
        "getEventsWorker:\n  CollectEventsBasicInfo: #s\n  SqlReaderProcess: #s\n"
        "  CollectAdditionalData: #s\n  CollectProcesses: #s\n  EventsConsumer: #s\n"
        "  TOTAL: #s",
        collectorsReport,
    };
    std::vector<std::string> reports;
    for (const auto& message : reporting_.messagesAt(ReportingLevelDebug)) {
        const std::string masked = maskedSeconds(message);
        if (masked.rfind("getEvents", 0) == 0 ||
            masked.rfind("collectEventsAdditionalData", 0) == 0) {
            reports.push_back(masked);
        }
    }
    EXPECT_EQ(reports, expected) << testing::PrintToString(reporting_.messages());
}

}  // namespace
