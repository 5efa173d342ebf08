// The whole server event writer on a real MariaDB with the project's schema, put together as the
// server does it (server/tools/ComputerEventWriter.h): a batch built in code and the stored
// sample event log, replayed by the event-log reader, go through `consume` and `flush` into the
// events, side, registry, daily and process tables, and the stored-event reader reads them back
// as the same events, as far as the server stores them (operation, second, process, path and
// the kind's own data, whole paths and users included). The DNS replies are left out: their bulk
// step stores nothing yet.
//
// Every row the writer stores is also compared with a stored copy
// (tests/data/server/writer-stored-rows.txt): the file-event stream of the end-to-end benchmark
// (tests/support/WriterFileEventStream.h) in three flushes, the second and third naming folders
// and files the first stored, then the sample event log. The dump holds every non-empty table,
// its rows sorted, ids included, binary columns in hexadecimal, and the dates and times of the
// run itself and the database's own id masked ("<today>", "<now>", "<the database's>"). After a
// change meant to store other rows, write the copy anew and review its diff:
//
//   NORVS_UPDATE_GOLDEN=1 ctest --test-dir build/ci -R WriterEndToEndOnMariaDb

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "server/eventwriter/worker/ComputerWriterTestSupport.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/reader/EventFilters.h"
#include "server/reader/SqlReader.h"
#include "server/sql/OperationCode.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"
#include "support/WriterFileEventStream.h"

namespace {

constexpr const char* kEndToEndDatabase = test_support::MariaDbServer::kSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;
constexpr const char* kStoredRowsCopy = "server/writer-stored-rows.txt";

std::string utcDateOf(std::chrono::system_clock::time_point time) {
    return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(time));
}

bool isBinaryColumnType(const std::string& type) {
    return type == "binary" || type == "varbinary" || type.find("blob") != std::string::npos;
}

// What the server keeps of an event, comparable between the event handed to the writer and the
// one read back.
struct StoredForm {
    int code = 0;
    std::int64_t second = 0;
    std::uint32_t pid = 0;
    std::int64_t processStartSecond = 0;
    std::wstring detail;

    friend auto operator<=>(const StoredForm&, const StoredForm&) = default;
};

std::int64_t secondOf(std::int64_t microseconds) {
    return microseconds / 1'000'000;
}

std::wstring registryValueText(const std::optional<RegistryValue>& value) {
    if (!value) {
        return L"(no value)";
    }
    if (const auto* text = std::get_if<std::wstring>(&value->data)) {
        return L"text " + *text;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value->data)) {
        return fmt::format(L"number {}", *number);
    }
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value->data)) {
        return fmt::format(L"{} bytes", bytes->size());
    }
    return L"(empty)";
}

// With its known folder's token: a path that lost its folder, or gained a separator, differs.
std::wstring pathText(const Path& path) {
    return path.toString(false);
}

std::wstring userText(const UserInfo& user) {
    return fmt::format(L"{} <{}> {} ({})", user.userName, user.userPrincipalName, user.sid,
                       user.sidNameUse);
}

std::wstring detailOf(const BaseEvent& event) {
    if (const auto* rename = dynamic_cast<const FileRenameEvent*>(&event)) {
        return pathText(rename->path) + L" -> " + pathText(rename->newPath);
    }
    if (const auto* file = dynamic_cast<const BaseFileIoEvent*>(&event)) {
        return pathText(file->path);
    }
    if (const auto* registry = dynamic_cast<const RegistryEvent*>(&event)) {
        return pathText(registry->keyPath) + L" = " + registryValueText(registry->value);
    }
    if (const auto* tcp = dynamic_cast<const TcpIpEvent*>(&event)) {
        return fmt::format(L"{}:{}", std::wstring(tcp->hostName.c_str()), tcp->endpoint.port);
    }
    if (const auto* http = dynamic_cast<const HttpEvent*>(&event)) {
        return fmt::format(L"{} {} {}", http->requestType, http->url, http->status);
    }
    if (const auto* dns = dynamic_cast<const DnsResolveEvent*>(&event)) {
        // Only the query: the replies' bulk step stores nothing yet.
        return std::wstring(dns->query.c_str());
    }
    if (const auto* users = dynamic_cast<const BaseUserActivityEvent*>(&event)) {
        std::wstring text = userText(users->targetUser) + L" by " + userText(users->doneByUser);
        if (const auto* logon = dynamic_cast<const UserLogonActivityEvent*>(&event)) {
            text += fmt::format(L"; logon {} {} {} {}", logon->logonType, logon->authPackageName,
                                logon->logonProcessName, logon->elevatedToken);
        }
        if (const auto* member = dynamic_cast<const UserInGroupManagementActivityEvent*>(&event)) {
            text += fmt::format(L"; group {} {} ({})", member->groupName, member->groupSid,
                                member->groupSidNameUse);
        }
        return text;
    }
    if (dynamic_cast<const ProcessEvent*>(&event) != nullptr && event.process) {
        return pathText(event.process->imagePath);
    }
    return {};
}

StoredForm storedFormOf(const BaseEvent& event) {
    StoredForm form;
    form.code = getOperationCode(event);
    form.second = secondOf(event.timestamp.time_since_epoch().count());
    if (event.process) {
        form.pid = event.process->pid;
        form.processStartSecond = secondOf(event.process->startTime);
    }
    form.detail = detailOf(event);
    return form;
}

std::string describe(const std::vector<StoredForm>& forms) {
    std::string text;
    for (const auto& form : forms) {
        text += fmt::format("\n  code {} at {} of pid {} (started {}): {}", form.code, form.second,
                            form.pid, form.processStartSecond, utils::wideToUtf8(form.detail));
    }
    return text;
}

// Records the stored form of every event with an operation code (the kinds the events table
// holds) and hands every event on.
class StoredFormRecorder final : public IEventsConsumer {
public:
    explicit StoredFormRecorder(IEventsConsumer* next = nullptr) : next_(next) {}
    bool consume(BaseEvent* event) override {
        if (getOperationCode(*event) != 0) {
            forms.push_back(storedFormOf(*event));
        }
        return next_ == nullptr || next_->consume(event);
    }
    std::vector<StoredForm> forms;

private:
    IEventsConsumer* next_;
};

class WriterEndToEndOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kEndToEndDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        // Every case starts on a fresh database: the writer fills tables all over the schema.
        // A new server on a copy of the loaded schema takes a few tenths of a second, loading
        // the schema again two seconds.
        server_ = test_support::MariaDbServer::withSchema(kEndToEndDatabase);
        openWriter();
    }

    // A writer of its own on the case's server, whose sessions start with the server's global
    // settings as they are now.
    void openWriter() {
        writer_.reset();
        writer_ = writer_worker_test::openComputerWriter(*server_, kEndToEndDatabase,
                                                         folder_.path(), &reporting_);
    }

    void TearDown() override {
        writer_.reset();
        sql_writer_ids::clearIdCounters();
    }

    std::vector<StoredForm> readBack(const da::EventFilterSet& filters = {}) {
        const auto connection = server_->connect(kEndToEndDatabase);
        SqlReader reader(&reporting_, nullptr, connection.get(), &statements_, nullptr);
        StoredFormRecorder recorder;
        unsigned long count = 0;
        EXPECT_TRUE(reader.getEvents(&recorder, &count, filters, "", 0))
            << testing::PrintToString(reporting_.messages());
        EXPECT_EQ(count, recorder.forms.size()) << testing::PrintToString(reporting_.messages());
        return recorder.forms;
    }

    Rows rows(const std::string& query) const { return server_->run(query, kEndToEndDatabase); }

    // The read-back events equal the ones handed over, as multisets of stored forms.
    void expectSameEvents(std::vector<StoredForm> handed) {
        auto read = readBack();
        std::sort(handed.begin(), handed.end());
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, handed) << "read back:" << describe(read)
                                << "\nhanded over:" << describe(handed);
    }

    // Every non-empty base table: "## name (columns)", then its rows sorted, one a line.
    std::string dump(const std::vector<std::string>& runDates) const {
        const auto columns = server_->run(
            fmt::format("SELECT c.table_name, c.column_name, c.data_type FROM "
                        "information_schema.columns c JOIN information_schema.tables t ON "
                        "t.table_schema = c.table_schema AND t.table_name = c.table_name WHERE "
                        "c.table_schema = '{}' AND t.table_type = 'BASE TABLE' ORDER BY "
                        "c.table_name, c.ordinal_position;",
                        kEndToEndDatabase));
        std::map<std::string, std::vector<std::vector<std::string>>> tables;
        for (const auto& column : columns) {
            tables[column.at(0)].push_back(column);
        }
        std::string text;
        for (const auto& [table, tableColumns] : tables) {
            std::vector<std::string> names;
            std::vector<std::string> selected;
            for (const auto& column : tableColumns) {
                names.push_back(column.at(1));
                const std::string quoted = "`" + column.at(1) + "`";
                selected.push_back(isBinaryColumnType(column.at(2))
                                       ? "HEX(" + quoted + ")"
                                       : "REPLACE(REPLACE(" + quoted +
                                             ", '\\n', '\\\\n'), '\\t', "
                                             "'\\\\t')");
            }
            std::vector<std::string> lines;
            for (const auto& row :
                 server_->run(fmt::format("SELECT {} FROM `{}`;", fmt::join(selected, ", "), table),
                              kEndToEndDatabase)) {
                std::vector<std::string> cells;
                for (std::size_t i = 0; i < row.size(); ++i) {
                    const std::string& cell = row[i];
                    // The database's own id is drawn when its schema is loaded, not by the writer.
                    if (table == "database_info" && names[i] == "databaseId") {
                        cells.push_back("<the database's>");
                        continue;
                    }
                    const bool ofTheRun = std::find(runDates.begin(), runDates.end(),
                                                    cell.substr(0, 10)) != runDates.end();
                    cells.push_back(!ofTheRun ? cell : cell.size() == 10 ? "<today>" : "<now>");
                }
                lines.push_back(fmt::format("{}", fmt::join(cells, "\t")));
            }
            if (lines.empty()) {
                continue;
            }
            std::sort(lines.begin(), lines.end());
            text += fmt::format("## {} ({})\n{}\n", table, fmt::join(names, ", "),
                                fmt::join(lines, "\n"));
        }
        return text;
    }

    RecordingReporting reporting_;
    test_support::TempDir folder_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<server_tools::ComputerEventWriter> writer_;
};

TEST_F(WriterEndToEndOnMariaDb, TheSampleLogIsReadBackAsTheEventsItReplayed) {
    StoredFormRecorder recorder(&writer_->writer());
    PBEParser parser(&reporting_, &recorder, 16);
    std::ifstream log(test_support::dataPath("pbEvents/sample.pbd"), std::ios::binary);
    ASSERT_TRUE(parser.load(log));
    writer_->flush();
    ASSERT_EQ(recorder.forms.size(), 7u);
    expectSameEvents(recorder.forms);
    const std::string client = std::to_string(writer_->computerId());
    EXPECT_EQ(rows("SELECT pid, startTime, clientId FROM processes ORDER BY pid;"),
              (Rows{{"1", "2023-11-14 19:26:40", client}, {"501", "2023-11-14 22:13:10", client}}));
    EXPECT_EQ(rows("SELECT day, totalCount, keptCount FROM daily_events WHERE ownerId = " + client +
                   " ORDER BY day;"),
              (Rows{{"1970-01-01", "1", "1"}, {"2023-11-14", "6", "6"}}));
}

TEST_F(WriterEndToEndOnMariaDb, ABatchBuiltInCodeIsReadBackWithItsSideRows) {
    constexpr std::int64_t kStart = 1'700'000'000'000'000;
    // Processes are stored with the module of their image.
    const auto launcher = test_support::makeProcess(
        1, L"/sbin/launchd", kStart - 3'600'000'000,
        UniqueModuleIdentifier::fromHexText("1111111111111111111111111111111111111111", 40));
    const auto tool = test_support::makeProcess(
        700, L"/usr/bin/tool", kStart,
        UniqueModuleIdentifier::fromHexText("2222222222222222222222222222222222222222", 40),
        L"tool --all");
    tool->setParent(launcher, 16);
    const auto at = [&](std::int64_t seconds) {
        return BaseEvent::Timestamp(std::chrono::microseconds(kStart + seconds * 1'000'000));
    };

    // The tool is executed from the launcher, works, and ends a day later.
    std::vector<std::unique_ptr<BaseEvent>> batch;
    batch.push_back(std::make_unique<ProcessEvent>(tool, at(0), 40u));
    // Paths under known folders: a file moved from the desktop into the documents' archive.
    auto created = std::make_unique<FileIoCreateEvent>(tool, at(1), 64u);
    created->path = Path::fromText(L"%DESKTOPMAC%/drafts/notes.txt", kOsKindMac);
    batch.push_back(std::move(created));
    auto renamed = std::make_unique<FileRenameEvent>(tool, at(2));
    renamed->path = Path::fromText(L"%DESKTOPMAC%/drafts/notes.txt", kOsKindMac);
    renamed->newPath = Path::fromText(L"%DOCUMENTSMAC%/archive/it's done.txt", kOsKindMac);
    batch.push_back(std::move(renamed));
    auto registry = std::make_unique<RegistryEvent>(tool, at(3), 36u);
    registry->keyPath =
        Path::fromText(L"%LIBRARYPREFERENCES%/example/com.example.plist", kOsKindMac);
    registry->value = RegistryValue{4, std::wstring(L"on")};
    batch.push_back(std::move(registry));
    auto connect = std::make_unique<TcpIpEvent>(tool, at(4), 12u, utils::ciwstring(L"example.org"));
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &address), 1);
    connect->endpoint.address = address;
    connect->endpoint.port = 443;
    // The status of an HTTP request is kept where a path keeps its known folder.
    auto request = std::make_unique<HttpEvent>(tool, at(4), L"https://example.org/a", 2, 404);
    request->endpoint = connect->endpoint;
    batch.push_back(std::move(connect));
    batch.push_back(std::move(request));
    auto logon = std::make_unique<UserLogonActivityEvent>(tool, at(5), 1u);
    logon->targetUser = UserInfo{L"jo", L"jo@corp", L"S-1-5-21-9", 1};
    logon->doneByUser = UserInfo{L"root", L"", L"S-1-5-18", 1};
    logon->logonType = 2;
    logon->authPackageName = L"Kerberos";
    logon->logonProcessName = L"loginwindow";
    logon->elevatedToken = true;
    batch.push_back(std::move(logon));
    // Without a done-by user and with a group.
    auto joined = std::make_unique<UserInGroupManagementActivityEvent>(tool, at(6), 5u);
    joined->targetUser = UserInfo{L"jo", L"jo@corp", L"S-1-5-21-9", 1};
    joined->groupSid = L"S-1-5-32-544";
    joined->groupName = L"admin";
    joined->groupSidNameUse = 4;
    batch.push_back(std::move(joined));
    // A day later: a second day's totals.
    batch.push_back(std::make_unique<ProcessEvent>(tool, at(86'400), 2u));

    StoredFormRecorder recorder(&writer_->writer());
    for (const auto& event : batch) {
        recorder.consume(event.get());
    }
    // A connection without a remote address leaves no row: the server keeps connections by
    // their address, and the reader would build no event from a row without one.
    TcpIpEvent unaddressed(tool, at(4), 12u, utils::ciwstring(L"example.net"));
    writer_->writer().consume(&unaddressed);
    writer_->flush();
    ASSERT_EQ(recorder.forms.size(), batch.size());
    expectSameEvents(recorder.forms);

    // A path filter finds the stored paths, their known folders named as the paths' texts
    // begin, and a negated one passes the others (the filter takes a connection's host and
    // address for its path).
    const auto codesOf = [&](const da::PathEventFilter& filter) {
        da::EventFilterSet filters;
        filters.add(filter);
        std::vector<int> codes;
        for (const auto& form : readBack(filters)) {
            codes.push_back(form.code);
        }
        std::sort(codes.begin(), codes.end());
        return codes;
    };
    EXPECT_EQ(codesOf(da::PathEventFilter("notes.txt", true)), (std::vector<int>{22, 27}));
    EXPECT_EQ(codesOf(da::PathEventFilter("%DESKTOPMAC%/drafts/", true)),
              (std::vector<int>{22, 27}));
    EXPECT_EQ(codesOf(da::PathEventFilter("notes.txt", false)), (std::vector<int>{6, 32, 43, 48}));

    const std::string client = std::to_string(writer_->computerId());
    EXPECT_EQ(rows("SELECT p.pid, p.startTime, q.pid FROM processes p LEFT JOIN processes q "
                   "ON q.processId = p.parentId ORDER BY p.pid;"),
              (Rows{{"1", "2023-11-14 21:13:20", "NULL"}, {"700", "2023-11-14 22:13:20", "1"}}));
    EXPECT_EQ(rows("SELECT c.cmdLineData FROM processes p JOIN processes_command_lines c "
                   "ON c.cmdLineId = p.cmdLineId WHERE p.pid = 700;"),
              (Rows{{"tool --all"}}));
    EXPECT_EQ(rows("SELECT r.textData FROM registry_values r JOIN events e USING (eventId) "
                   "WHERE e.opcode = 43;"),
              (Rows{{"on"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM file_rename_events f JOIN events e USING (eventId) "
                   "WHERE e.opcode = 22;"),
              (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT o.username FROM events_user_data u JOIN events e USING (eventId) "
                   "JOIN process_owners o ON o.ownerId = u.targetUserId WHERE e.opcode = 55;"),
              (Rows{{"jo"}}));
    EXPECT_EQ(rows("SELECT day, totalCount, keptCount FROM daily_events WHERE ownerId = " + client +
                   " ORDER BY day;"),
              (Rows{{"2023-11-14", "8", "8"}, {"2023-11-15", "1", "1"}}));
}

// New folder and file names take the ids their insert gave them without a second lookup only
// where the server shows that those ids follow one another; elsewhere they are looked up by
// text again. Each case stores new names, then half known and half new, and every event must
// name its own folder and file (as the collation compares them), each name stored once with
// its day of last use.
TEST_F(WriterEndToEndOnMariaDb, NewNamesTakeTheIdsTheServerGaveThem) {
    struct Case {
        const char* what;
        // Run before the writer opens its sessions.
        const char* setting;
        // Names of the stream's files that the first batch also spells with an accent, which the
        // server's collation holds equal to the plain name (the writer lower-cases the paths).
        int accented;
    };
    const Case cases[] = {
        {"the server's own ids", "", 0},
        {"ids two apart", "SET GLOBAL auto_increment_increment = 2;", 0},
        {"names the collation holds equal", "", 40},
    };
    const auto tool = test_support::fileEventStreamTool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer_.reset();
        server_ = test_support::MariaDbServer::withSchema(kEndToEndDatabase);
        if (*c.setting != '\0') {
            server_->run(c.setting);
        }
        openWriter();
        StoredFormRecorder recorder(&writer_->writer());
        ProcessEvent exec(tool, utils::toTimePoint(test_support::kFileEventStreamStart), 40u);
        recorder.consume(&exec);
        writer_->flush();
        std::int64_t second = 1;
        for (const auto& [first, count] : {std::pair{0, 200}, std::pair{100, 200}}) {
            auto batch = test_support::fileEventStreamBatch(tool, second, first, count);
            second += count;
            for (int i = 0; first == 0 && i < c.accented; ++i) {
                // Beside its own spelling, in the same batch.
                auto& event = static_cast<FileIoReadWriteEvent&>(
                    *batch[static_cast<std::size_t>(count - c.accented + i)]);
                event.path = Path(64, test_support::fileEventStreamDirectory(i) + L"r\u00e9port" +
                                          std::to_wstring(i) + L".txt");
            }
            for (const auto& event : batch) {
                recorder.consume(event.get());
            }
            writer_->flush();
        }
        auto handed = recorder.forms;
        auto read = readBack();
        for (auto* forms : {&handed, &read}) {
            for (StoredForm& form : *forms) {
                form.detail = utils::toLower(form.detail);
                std::replace(form.detail.begin(), form.detail.end(), L'\u00e9', L'e');
            }
            std::sort(forms->begin(), forms->end());
        }
        EXPECT_EQ(read, handed) << "read back:" << describe(read);
        // The stream's names and folders and the tool's own.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM files;"), (Rows{{"301"}}));
        EXPECT_EQ(rows("SELECT COUNT(*) FROM directories;"), (Rows{{"65"}}));
        EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM files f LEFT JOIN file_last_use u "
                       "USING (fileId) WHERE u.fileId IS NULL), (SELECT COUNT(*) FROM directories "
                       "d LEFT JOIN directory_last_use u USING (dirId) WHERE u.dirId IS NULL);"),
                  (Rows{{"0", "0"}}));
    }
}

TEST_F(WriterEndToEndOnMariaDb, TheBenchStreamAndTheSampleLogStoreTheRowsOfTheStoredCopy) {
    std::vector<std::string> runDates{utcDateOf(std::chrono::system_clock::now())};
    const auto tool = test_support::fileEventStreamTool();
    ProcessEvent exec(tool, utils::toTimePoint(test_support::kFileEventStreamStart), 40u);
    writer_->writer().consume(&exec);
    writer_->flush();
    // New names only, then half known and half new, then only known ones.
    std::int64_t second = 1;
    for (const auto& [first, count] : {std::pair{0, 300}, std::pair{150, 300}, std::pair{0, 450}}) {
        const auto batch = test_support::fileEventStreamBatch(tool, second, first, count);
        second += count;
        for (const auto& event : batch) {
            writer_->writer().consume(event.get());
        }
        writer_->flush();
    }
    PBEParser parser(&reporting_, &writer_->writer(), 16);
    std::ifstream log(test_support::dataPath("pbEvents/sample.pbd"), std::ios::binary);
    ASSERT_TRUE(parser.load(log));
    writer_->flush();
    runDates.push_back(utcDateOf(std::chrono::system_clock::now()));

    const std::string dumped = dump(runDates);
    ASSERT_NE(dumped.find("## events ("), std::string::npos) << dumped;
    const std::filesystem::path golden =
        test_support::sourcePath("tests/data") + "/" + kStoredRowsCopy;
    const char* update = std::getenv("NORVS_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(golden, std::ios::binary) << dumped;
        GTEST_SKIP() << "wrote " << golden.string();
    }
    std::ifstream stored(golden, std::ios::binary);
    ASSERT_TRUE(stored) << golden.string() << " is missing; NORVS_UPDATE_GOLDEN=1 writes it";
    const std::string expected{std::istreambuf_iterator<char>(stored),
                               std::istreambuf_iterator<char>()};
    if (dumped != expected) {
        // The first differing line names the table and row; the whole dump is kept for a diff.
        std::size_t line = 1;
        std::size_t at = 0;
        while (at < dumped.size() && at < expected.size() && dumped[at] == expected[at]) {
            line += dumped[at] == '\n' ? 1 : 0;
            ++at;
        }
        const std::filesystem::path kept =
            std::filesystem::temp_directory_path() / "writer-stored-rows.txt";
        std::ofstream(kept, std::ios::binary) << dumped;
        FAIL() << "the stored rows differ from " << golden.string() << " from line " << line
               << "; the dump of this run: " << kept.string();
    }
}

}  // namespace
