/*
 * Checks how file properties become SQL: the table joins, the condition text, the refusals, and
 * whether the conditions select the same files as the provider. The first two tests compare
 * generated text and refusal messages with expected ones for a given target, operation and
 * property id. The last one runs extension and file name conditions through SQLite in a Python
 * process and compares the answers with the provider's own evaluation. A translator is made from a
 * provider and a context, and the joins are asked for before the condition.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

using FileSqlJoins = std::vector<std::string>;

// The conditions refer to the alias a join introduces, here event_files, so an alias that changes
// has to change in both.
const std::string kFileSqlFiles =
    "LEFT JOIN files AS event_files ON (event_files.fileId = events.fileId)";
const std::string kFileSqlDirectories =
    "LEFT JOIN directories AS event_directories ON (event_directories.dirId = events.dirId)";

// Builds the expected text for a name condition, which needs one comparison for names that keep
// their case and one for lower-cased names. In the printed form [0 ...] is the comparison used
// from mount point 256 on and [1 ...] the one used below it.
std::string fileSqlSplit(const std::string& mount, const std::string& column,
                         const std::string& valueTemplate) {
    // AND binds tighter than OR in SQL, so the two halves need no parentheses. The name property
    // has an OR inside each half and does need them, which is why its row is spelled out instead
    // of using this helper.
    return mount + " >= 256 AND [0 " + column + " " + valueTemplate + "] OR " + mount +
           " < 256 AND [1 " + column + " " + valueTemplate + "]";
}

TEST(FileItemSql, JoinsAndConditionsPerTargetOperationAndProperty) {
    const std::string eventFile = "event_files.fileName";
    const std::string stored = "events.mountPoint";
    // The target joins form a chain: the file and directory joins below use event_target_processes
    // in their ON clauses, so this one has to come first.
    const std::string target =
        "LEFT JOIN processes AS event_target_processes ON (event_target_processes.processId = "
        "events.targetProcess)";
    const std::string targetFile =
        "LEFT JOIN modules_file AS event_target_modules_files ON (event_target_modules_files.mfId "
        "= event_target_processes.fileId)";
    const std::string targetDirectory =
        "LEFT JOIN modules_directory AS event_target_modules_directories ON "
        "(event_target_modules_directories.mdId = event_target_processes.dirId)";
    // The rename chain works the same way: the new name's fileId and dirId come from
    // event_file_rename, so that table is joined before the two that resolve them.
    const std::string rename =
        "LEFT JOIN file_rename_events AS event_file_rename ON (event_file_rename.eventId = "
        "events.eventId)";
    const std::string renameFile =
        "LEFT JOIN files AS event_file_rename_files ON (event_file_rename_files.fileId = "
        "event_file_rename.fileId)";
    const std::string renameDirectory =
        "LEFT JOIN directories AS event_file_rename_directories ON "
        "(event_file_rename_directories.dirId = event_file_rename.dirId)";
    struct Row {
        bool dest;
        SqlConditionTarget target;
        EOperationType operation;
        std::uint32_t id;
        // Compared as an ordered list, so a join placed before the one it depends on fails the
        // row.
        FileSqlJoins joins;
        std::string condition;
    };
    constexpr auto kOp = SqlConditionTarget::Operation;
    // In the templates {0} marks where the pattern goes: "%.{0}" looks for it after a dot at the
    // end of the name, "%:{0}" after a colon, and '' stands for the bare column. Process rows use
    // event_processes or parent_event_processes without joining them, so the surrounding query has
    // to supply those tables.
    const std::vector<Row> rows{
        {false, kOp, WriteFile, 1, {kFileSqlFiles}, fileSqlSplit(stored, eventFile, "%.{0}")},
        {false, kOp, SetFileAttribute, 4, {kFileSqlFiles}, fileSqlSplit(stored, eventFile, "''")},
        {false, kOp, ReadFile, 6, {kFileSqlFiles}, fileSqlSplit(stored, eventFile, "%:{0}")},
        // The name alone, or the name and an extension.
        {false,
         kOp,
         WriteFile,
         0,
         {kFileSqlFiles},
         "events.mountPoint >= 256 AND ([0 event_files.fileName ''] OR [0 event_files.fileName "
         "{0}.%]) OR events.mountPoint < 256 AND ([1 event_files.fileName ''] OR [1 "
         "event_files.fileName {0}.%])"},
        // The directory alone joins no file row.
        {false,
         kOp,
         DeleteFile,
         2,
         {kFileSqlDirectories},
         "[3 events.mountPoint event_directories.dirName '']"},
        {false,
         kOp,
         WriteFile,
         3,
         {kFileSqlFiles, kFileSqlDirectories},
         "[3 events.mountPoint event_directories.dirName event_files.fileName]"},
        {false,
         kOp,
         LoadDLL,
         5,
         {kFileSqlFiles},
         "[2 #STRLEN(#FUNCTION.CALL{fnRemoveFileExtension}(event_files.fileName))]"},
        // Opening a process stores the opened image with the event.
        {false, kOp, OpenProcess, 4, {kFileSqlFiles}, fileSqlSplit(stored, eventFile, "''")},
        {false,
         kOp,
         CodeInjection,
         4,
         {target, targetFile},
         fileSqlSplit("event_target_processes.mountPoint", "event_target_modules_files.mfName",
                      "''")},
        {false,
         kOp,
         WmiExecution,
         3,
         {target, targetFile, targetDirectory},
         "[3 event_target_processes.mountPoint event_target_modules_directories.mdName "
         "event_target_modules_files.mfName]"},
        // On a process the operation does not count, not even one the operation refuses.
        {false,
         SqlConditionTarget::Process,
         DnsRequest,
         4,
         {"LEFT JOIN modules_file AS event_modules_files ON (event_modules_files.mfId = "
          "event_processes.fileId)"},
         fileSqlSplit("event_processes.mountPoint", "event_modules_files.mfName", "''")},
        {false,
         SqlConditionTarget::ParentProcess,
         WriteFile,
         2,
         {"LEFT JOIN modules_directory AS parent_event_modules_directories ON "
          "(parent_event_modules_directories.mdId = parent_event_processes.dirId)"},
         "[3 parent_event_processes.mountPoint parent_event_modules_directories.mdName '']"},
        {true,
         kOp,
         RenameFile,
         3,
         {rename, renameFile, renameDirectory},
         "[3 event_file_rename.mountPoint event_file_rename_directories.dirName "
         "event_file_rename_files.fileName]"},
        {true,
         SqlConditionTarget::Process,
         RenameFile,
         1,
         {rename, renameFile},
         fileSqlSplit("event_file_rename.mountPoint", "event_file_rename_files.fileName", "%.{0}")},
    };
    rules_test::FakeSqlTranslationContext context;
    for (const Row& row : rows) {
        // The target is set before the translator is created, since the context is handed over by
        // pointer and shared by the rows.
        context.target = row.target;
        const auto provider = row.dest ? createDestFileItemProvider() : createFileItemProvider();
        const auto translator = provider->createSQLTranslator(&context);
        const std::string what = utils::wideToUtf8(provider->getName()) + " target " +
                                 std::to_string(static_cast<int>(row.target)) + " operation " +
                                 std::to_string(int{row.operation}) + " id " +
                                 std::to_string(row.id);
        EXPECT_EQ(
            rules_test::joinTexts(translator->getPropertyTableJoinStatement(row.id, row.operation)),
            row.joins)
            << what;
        EXPECT_EQ(rules_test::printedCondition(*translator, row.id, row.operation), row.condition)
            << what;
    }
}

TEST(FileItemSql, Refusals) {
    // The target keeps the fake's default until the last loop, so the refusals before it come from
    // the operation, the property or the group.
    rules_test::FakeSqlTranslationContext context;
    using rules_test::refusal;
    const std::string fileJoin =
        "FileItemProviderSQLTranslator::getPropertyTableJoinStatement unsupported property";
    const auto fileItem = createFileItemProvider()->createSQLTranslator(&context);
    const auto dest = createDestFileItemProvider()->createSQLTranslator(&context);
    // These operations give the group no file columns to join, so even the plain file name, id 4,
    // is refused.
    for (const EOperationType operation : {DnsRequest, TcpIpConnect, SystemApiCall, NoOperation}) {
        EXPECT_EQ(refusal([&] { (void)fileItem->getPropertyTableJoinStatement(4, operation); }),
                  fileJoin)
            << int{operation};
    }
    // Id 7 is isSelf, which has no SQL form. RenameFile is used because both groups accept it for
    // other properties, so the refusal is due to the id; the message names the FileItem translator
    // for the destination group too.
    for (auto* translator : {fileItem.get(), dest.get()}) {
        EXPECT_EQ(refusal([&] { (void)translator->getPropertyTableJoinStatement(7, RenameFile); }),
                  fileJoin);
        EXPECT_EQ(refusal([&] { (void)rules_test::printedCondition(*translator, 7, RenameFile); }),
                  "FileItemProviderSQLTranslator::getPropertyConditionStatement unsupported "
                  "property");
    }
    // WriteFile has no new name, and here the destination translator refuses under its own name,
    // unlike for id 7 above.
    EXPECT_EQ(refusal([&] { (void)dest->getPropertyTableJoinStatement(4, WriteFile); }),
              "DestFileItemProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
              "property");
    // The client group is refused when the translator is created, before a property or an
    // operation comes into play.
    EXPECT_EQ(refusal([&] { (void)createClientFileItemProvider()->createSQLTranslator(&context); }),
              "Translator for provider ClientFileItem is not implemented!");
    // Every target is accepted at creation.
    for (const auto target : {SqlConditionTarget::Process, SqlConditionTarget::ParentProcess}) {
        context.target = target;
        EXPECT_NE(createFileItemProvider()->createSQLTranslator(&context), nullptr);
        EXPECT_NE(createDestFileItemProvider()->createSQLTranslator(&context), nullptr);
    }
}

// SQLite understands neither the server's collation names nor its escaping of quotes; the
// names and patterns below hold no quote or backslash.
class SqliteFileSqlContext : public rules_test::FakeSqlTranslationContext {
public:
    // BINARY is SQLite's built-in collation that compares bytes, so "TXT" and "txt" stay
    // different.
    std::string caseSensitiveCollation() const override { return "BINARY"; }
};

constexpr const char* kFileSqlSqliteScript = R"(import sqlite3, sys
db = sqlite3.connect(':memory:')
db.execute('PRAGMA case_sensitive_like = ON')
for line in sys.stdin:
    sql, mount, name = line.rstrip('\n').split('\t')
    row = (int(mount), name)
    print(db.execute('SELECT (' + sql + ') FROM (SELECT ? AS mountPoint) AS events, '
                     '(SELECT ? AS fileName) AS event_files', row).fetchone()[0])
)";

// The stored name is what the provider reads: lower-cased below mount point 256, as given
// from 256 on. A name condition must select exactly the files the provider answers true for.
TEST(FileItemSql, SqliteSelectsWhatTheProviderMatches) {
    // Report.TXT and report.txt become the same name below 256 and stay two names from 256 on. The
    // names with % and _ bring LIKE wildcards in as ordinary characters.
    const std::vector<std::wstring> names{L"Report.TXT", L"report.txt", L"archive.tar.gz",
                                          L"README",     L"notes.Txt",  L"a%b.txt",
                                          L"x_y.txt",    L".profile",   L"name."};
    struct Case {
        std::uint32_t id;
        comparators::ComparatorIds op;
        std::wstring pattern;
    };
    std::vector<Case> cases;
    // An extension pattern holds no dot: the server reads "%.<value>" at the end of the name.
    for (const wchar_t* pattern : {L"txt", L"TXT", L"Txt", L"gz", L"profile", L"t_t", L"%"}) {
        // "t_t" and "%" test escaping: read as wildcards, "t_t" would match the extension txt and
        // "%" would match names with any extension, while the provider finds neither. A pattern
        // such as "tar.gz" is left out because the provider gives archive.tar.gz the extension gz.
        cases.push_back({1, comparators::is, pattern});
    }
    for (const auto op :
         {comparators::is, comparators::starts, comparators::contains, comparators::ends}) {
        for (const wchar_t* pattern : {L"report", L"Report.TXT", L"report.txt", L"txt", L"TXT",
                                       L"a%b", L"x_y", L"README", L"readme", L"e.t", L"name."}) {
            // Ids 1 and 4 need only the event_files join for WriteFile, which fits the two
            // subqueries of the script.
            cases.push_back({4, op, pattern});
        }
    }

    const SqliteFileSqlContext context;
    const auto provider = createFileItemProvider();
    std::string input;
    // Grows in step with the lines of input, so entry i is the provider's answer for line i.
    std::vector<bool> expected;
    for (const Case& c : cases) {
        const DualString pattern(c.pattern);
        // The join text is requested and dropped, because the script supplies event_files itself.
        const auto translator = provider->createSQLTranslator(&context);
        (void)translator->getPropertyTableJoinStatement(c.id, WriteFile);
        // The translator passes the column expression to the callback, which builds the comparison
        // for this pattern; the translator then sets it into the full condition with the mount
        // point split.
        const std::string sql = translator->getPropertyConditionStatement(
            c.id,
            [&](SQLPropertyAccessStatement access) {
                return PropertyTypeSql<PT_DualString>::toSqlComparator(pattern, c.op, access);
            },
            WriteFile);
        // The two mount points sit right at the boundary, the last that lower-cases names and the
        // first that keeps them.
        for (const std::uint32_t mount : {255u, 256u}) {
            for (const std::wstring& name : names) {
                auto event = event_samples::makeSample<FileIoCreateEvent>(
                    test_support::makeProcess(70), event_samples::kTime);
                event->path = Path(mount, name);
                // No process is set, since the event names its own file and isSelf is not read
                // here.
                rules_test::FakeEvaluationContext evaluation;
                evaluation.event = event.get();
                provider->resetContext();
                ASSERT_TRUE(provider->setContext(evaluation));
                DualStringView value;
                ASSERT_TRUE(provider->typed<PT_DualString>().getProperty(c.id, value));
                expected.push_back(PropertyType<PT_DualString>::compare(c.op, value, pattern));
                // The name sent is the one stored in the path, not the raw list entry: at mount
                // point 255 Report.TXT goes out as report.txt, as the database would hold it.
                input += sql + '\t' + std::to_string(mount) + '\t' +
                         utils::wideToUtf8(event->path.fileName()) + '\n';
            }
        }
    }
    const std::vector<std::string> answers = test_support::runPython(kFileSqlSqliteScript, input);
    // The loop below indexes expected by the number of answers, so a differing count has to stop
    // the test first.
    ASSERT_EQ(answers.size(), expected.size());
    const std::vector<std::string> lines = test_support::splitLines(input);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i], expected[i] ? "1" : "0") << lines[i];
        matches += expected[i] ? 1 : 0;
    }
    // Both outcomes occur often enough for the agreement to mean something.
    EXPECT_GT(matches, answers.size() / 10);
    // The 51 cases, two mount points and nine names make 918 lines, so the matches must number
    // more than 91 and fewer than 459. A condition that is constantly true or false could not
    // agree with that.
    EXPECT_LT(matches, answers.size() / 2);
}

}  // namespace
}  // namespace rules
