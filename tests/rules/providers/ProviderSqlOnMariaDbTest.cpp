// The rule-to-SQL translators of every property group against the project's schema on a real
// MariaDB. Every translation a translator gives (each group, property, statement target and
// operation it accepts), compared by its type's own SQL, runs in a query over the stored
// events: a table, column or function the schema lacks fails it. Then one batch of events of
// every kind the translators read goes through the whole server event writer
// (server/tools/ComputerEventWriter.h), and rules as the engine compiles them from rule
// documents, one or two conditions of one group each, run as their statements through the
// data access and must find exactly the events their conditions describe.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string/replace.hpp>

#include "ETWMonitorCommon/Utility/IpSubnet.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "rules/engine/RulesEngine.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "rules/sql/RuleSetSqlConversion.h"
#include "rules/sql/RuleSqlPlan.h"
#include "rules/sql/RuleSqlStatements.h"
#include "server/IDataAccess.h"
#include "server/MySQLException.h"
#include "server/access/AuditContext.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/QueryPreprocessor.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/FileTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace rules {
namespace {

// The statement macros expanded as the server's statement file gives them for MySQL.
class MariaDbTranslationContext : public rules_test::FakeSqlTranslationContext {
public:
    // The function-call macro through the statement file's built-in, the text length as the
    // file's STRLEN entry names the function.
    std::string prepareStatement(std::string_view text) const override {
        // The built-in macros are expanded first, with the statement handler at hand. The length
        // macro is left to the next step.
        std::string expanded =
            sql_common::queryPreprocessor(text, sql_common::builtinMacros(), &handler);
        // The opening parenthesis is part of both the searched and the replacing text, so the
        // argument and its closing parenthesis stay in place. With CHAR_LENGTH as the handler's
        // text, "#STRLEN(x)" becomes "CHAR_LENGTH(x)".
        boost::algorithm::replace_all(expanded, "#STRLEN(",
                                      handler.getStatement(ESqlStatement::STRLEN).text + "(");
        return expanded;
    }
};

// The property's comparison as its type writes it, for whichever access the translator gave.
std::string typedComparison(SQLPropertyAccessStatement access) {
    // The branch is chosen by the kind of access, but the whole statement is passed on, because
    // the comparators also need the translation context it carries.
    return std::visit(
        [&](const auto& kind) -> std::string {
            using Kind = std::decay_t<decltype(kind)>;
            // The compared values are arbitrary: the query only has to run, not to find anything.
            // Different operators are used so that pattern, equality and ordering comparisons all
            // reach the server.
            if constexpr (std::is_same_v<Kind, SqlStringColumn>) {
                return PropertyTypeStringBase::toSqlComparator(access, comparators::ends, L"x",
                                                               true);
            } else if constexpr (std::is_same_v<Kind, SqlLowerCaseStringColumn>) {
                return PropertyTypeStringBase::toSqlComparator(access, comparators::is, L"x",
                                                               false);
            } else if constexpr (std::is_same_v<Kind, SqlNumberColumn>) {
                return PropertyTypeIntegerBase::toSqlComparator(access, comparators::greater,
                                                                std::int64_t{1});
            } else if constexpr (std::is_same_v<Kind, SqlPathColumns>) {
                return PropertyTypeSql<PT_Path>::toSqlComparator(Path(64, L"a/b.txt"),
                                                                 comparators::ends, access);
            } else if constexpr (std::is_same_v<Kind, SqlIpV4Column>) {
                InAddrSubnet subnet;
                subnet.parse(L"192.0.2.0/24");
                return PropertyTypeSql<PT_IpAddressV4>::toSqlComparator(subnet, comparators::is,
                                                                        access);
            } else if constexpr (std::is_same_v<Kind, SqlIpV6Column>) {
                In6AddrSubnet subnet;
                subnet.parse(L"2001:db8::/32");
                return PropertyTypeSql<PT_IpAddressV6>::toSqlComparator(subnet, comparators::is,
                                                                        access);
            } else if constexpr (std::is_same_v<Kind, SqlHashColumn>) {
                // Two bytes are enough here, since only the form of the comparison matters and not
                // a match with a stored hash.
                return PropertyTypeSql<PT_Hash>::toSqlComparator({0xab, 0xcd}, comparators::is,
                                                                 access);
            } else {
                // Every access kind without a branch of its own ends here and is compared as a
                // boolean. A new kind that is not a boolean needs its own branch above.
                return PropertyTypeSql<PT_Bool>::toSqlComparator(true, comparators::is, access);
            }
        },
        access.access);
}

struct Translation {
    // "<group>.<property> (<target>)", and the operation apart: a failure is told once for
    // every operation it fails in.
    std::string what;
    // Kept out of the description so that the same error in ten operations is reported as one
    // entry with ten operation names.
    std::string operation;
    std::string query;
};

// Every translation the groups' translators give, each as a query over the events with the
// process clauses the rule statements join themselves.
std::vector<Translation> everyTranslation(MariaDbTranslationContext& context) {
    struct Target {
        SqlConditionTarget target;
        const char* name;
    };
    // The name goes into the failure text only; the enum value is what the context is set to.
    const Target targets[] = {{SqlConditionTarget::Process, "process"},
                              {SqlConditionTarget::ParentProcess, "parent"},
                              {SqlConditionTarget::Operation, "operation"}};
    std::vector<Translation> translations;
    for (const ProviderFactory& factory : providerFactories()) {
        const auto provider = factory.create(ProviderServices{});
        for (const Target& target : targets) {
            // The rule loader refuses a group in rules of an operation it does not list.
            std::vector<EOperationType> operations{NoOperation};
            if (target.target == SqlConditionTarget::Operation) {
                operations.clear();
                // An empty list means that the group sets no limit, so every named operation is
                // then tried.
                const auto supported = provider->getSupportedOperations();
                for (int operation = 0; operation < kNamedOperationCount; ++operation) {
                    if (supported.empty() || std::find(supported.begin(), supported.end(),
                                                       operation) != supported.end()) {
                        operations.push_back(static_cast<EOperationType>(operation));
                    }
                }
            }
            for (const EOperationType operation : operations) {
                for (std::uint32_t id = 0; id < provider->getPropertiesCount(); ++id) {
                    // Set before the translator is created, because a provider may already refuse
                    // the target at that moment. The context is shared by all rounds, so it would
                    // otherwise keep the previous round's target.
                    context.setConditionTarget(target.target);
                    // Conditions may refer to the process and parent process tables, so both joins
                    // are in place before the translator adds its own.
                    std::vector<JoinStatement> joins{
                        makeProcessJoinStatement("processes", LeftJoin), parentProcessJoin()};
                    std::string condition;
                    try {
                        const auto translator = provider->createSQLTranslator(&context);
                        for (const JoinStatement& join :
                             translator->getPropertyTableJoinStatement(id, operation)) {
                            // A property may ask for a join that is already there. Adding it twice
                            // would give two tables the same alias, which the database rejects.
                            appendUniqueJoin(joins, join);
                        }
                        // Uses the same translator and id as the joins above, so the condition can
                        // name the aliases those joins introduce.
                        condition = translator->getPropertyConditionStatement(id, typedComparison,
                                                                              operation);
                    } catch (const UnsupportedRuleSyntax&) {
                        // A refusal is a valid answer for a property that has no SQL form and is
                        // left out of the list. Any other exception leaves the function and fails
                        // the test.
                        continue;
                    }
                    std::string query = "SELECT COUNT(*) FROM events";
                    // The order of the joins is kept, since a later one may refer to the alias of
                    // an earlier one in its ON clause.
                    for (const JoinStatement& join : joins) {
                        query += " " + join.text;
                    }
                    translations.push_back(
                        {fmt::format("{}.{} ({})", utils::wideToUtf8(factory.group),
                                     utils::wideToUtf8(provider->getPropertyName(id)), target.name),
                         utils::wideToUtf8(operationTypeName(operation)),
                         query + " WHERE " + condition});
                }
            }
        }
    }
    return translations;
}

class ProviderSqlOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the whole suite, so all its tests share one server and one schema.
    static void SetUpTestSuite() {
        startMariaDbWithSchema(test_support::MariaDbServer::kSchemaDatabase, "");
    }
};

TEST_F(ProviderSqlOnMariaDb, EveryTranslationRunsOnTheSchema) {
    MariaDbTranslationContext context;
    const std::vector<Translation> translations = everyTranslation(context);
    // Every group with a translator contributes.
    ASSERT_GT(translations.size(), 200U);
    const auto connection = server_->connect(test_support::MariaDbServer::kSchemaDatabase);
    // "<what>: <error>" -> the operations it fails in, and one of its queries.
    std::map<std::string, std::pair<std::vector<std::string>, std::string>> failed;
    // Counts every failing translation, whereas the map holds one entry per distinct property and
    // error.
    std::size_t failures = 0;
    for (const Translation& translation : translations) {
        try {
            // The text is run as it stands, under a default statement id. This suite writes no
            // events, so the point is that the names resolve and the statement runs, not the count
            // it returns.
            connection->createStatement()->executeQuery(
                SqlStatement{ESqlStatement{}, translation.query});
        } catch (const dbc::SQLException& error) {
            // The error text is part of the key: one property failing in two ways gives two
            // entries, and the same failure in several operations gives one.
            auto& entry = failed[translation.what + ": " + error.what()];
            entry.first.push_back(translation.operation);
            // Overwritten on each failure, so the last query that failed this way is the one
            // shown.
            entry.second = translation.query;
            ++failures;
        }
    }
    std::string told;
    for (const auto& [what, where] : failed) {
        told += fmt::format("{} (operations {})\n    {}\n", what, fmt::join(where.first, ", "),
                            where.second);
    }
    EXPECT_EQ(failures, 0U) << failures << " of " << translations.size() << " translations fail:\n"
                            << told;
}

// The schema's functions behind the translations answer as the agent's properties do: a file
// name's length without its extension, subnet membership of stored address texts (IPv4 through
// the database's own functions), and the cloud reputation on the agent's scale.
TEST_F(ProviderSqlOnMariaDb, TheConversionFunctionsAnswerAsTheAgent) {
    MariaDbTranslationContext context;
    // All the questions are collected into one script and sent in a single run. Row i of the
    // result then belongs to entry i of both asked and expected, so the three must grow together.
    std::string script;
    std::vector<std::string> expected;
    std::vector<std::string> asked;
    const auto ask = [&](std::string select, std::string answer) {
        // The text is copied into the script before it is moved into asked on the next line; the
        // other way round the script would get a moved-from string.
        script += "SELECT " + select + ";\n";
        asked.push_back(std::move(select));
        expected.push_back(std::move(answer));
    };
    for (const std::wstring name :
         {L"notes.txt", L"archive.tar.gz", L"noext", L"trailing.", L".bashrc", L"a.txt:stream.x",
          L"a:b.c", L"\u00fcn\u00efc.\u1e9e"}) {
        // The expected length comes from the agent's own Path rather than from a number written
        // here, so the test fails as soon as the two sides disagree.
        const Path path(64, L"/d/" + name);
        // The name is passed as a hex literal of its UTF-8 bytes, which avoids quoting. The last
        // name has four characters before its dot but six bytes, so a function that counted bytes
        // would be caught.
        ask(fmt::format("CHAR_LENGTH(fnRemoveFileExtension(X'{}'))",
                        test_support::hexOf(utils::wideToUtf8(name))),
            std::to_string(path.stem().size()));
    }
    const auto addressAnswer = [&](const char* address, const wchar_t* subnetText, bool v6) {
        // A quoted address takes the place of the column name, so the comparison can be evaluated
        // without a table.
        const SQLPropertyAccessStatement access(
            v6 ? SQLPropertyAccessStatement::Access(SqlIpV6Column{fmt::format("'{}'", address)})
               : SQLPropertyAccessStatement::Access(SqlIpV4Column{fmt::format("'{}'", address)}),
            &context);
        in6_addr v6Address{};
        in_addr v4Address{};
        bool inside = false;
        std::string sql;
        if (v6) {
            In6AddrSubnet subnet;
            EXPECT_TRUE(subnet.parse(subnetText));
            inside = inet_pton(AF_INET6, address, &v6Address) == 1 && subnet.contains(v6Address);
            sql = PropertyTypeSql<PT_IpAddressV6>::toSqlComparator(subnet, comparators::is, access);
        } else {
            InAddrSubnet subnet;
            EXPECT_TRUE(subnet.parse(subnetText));
            inside = inet_pton(AF_INET, address, &v4Address) == 1 && subnet.contains(v4Address);
            sql = PropertyTypeSql<PT_IpAddressV4>::toSqlComparator(subnet, comparators::is, access);
        }
        // IF takes NULL for false, so a comparison that yields NULL for an address of the other
        // family is read as 0 and not as an empty answer.
        ask("IF(" + sql + ", 1, 0)", inside ? "1" : "0");
    };
    // Every address meets every subnet, 20 pairs here and 16 in the IPv4 loop below, and each list
    // contains one address of the other family.
    for (const char* address : {"2001:db8::5", "2001:db9::1", "::1", "fe80::1", "192.0.2.1"}) {
        for (const wchar_t* subnet : {L"2001:db8::/32", L"2001:db8::5", L"::/0", L"fe80::/10"}) {
            addressAnswer(address, subnet, true);
        }
    }
    for (const char* address : {"192.0.2.1", "192.0.3.1", "10.0.0.1", "2001:db8::5"}) {
        for (const wchar_t* subnet : {L"192.0.2.0/24", L"192.0.2.1", L"0.0.0.0/0", L"10.0.0.0/8"}) {
            addressAnswer(address, subnet, false);
        }
    }
    using Status = cloudutils::CloudDetectionStatus;
    // Pairs of rating and detection status. The last two leave one of them out, so the agent and
    // the database also have to agree on what a missing part means.
    const std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::int32_t>>> clouds{
        {3, 0}, {12, 0}, {0, 1}, {5, 128}, {5, 129}, {std::nullopt, 0}, {3, std::nullopt}};
    for (const auto& [rating, status] : clouds) {
        // Only the rating and the status vary; the other two arguments stay the same and are not
        // passed to the database function.
        const cloudutils::CloudData data(
            30, rating, status ? std::optional<Status>(Status{*status}) : std::nullopt, 1);
        const auto reputation = data.hvReputation();
        // The function answers NULL when there is no reputation. COALESCE turns that into "none",
        // the same word the agent side uses for an empty optional.
        ask(fmt::format("COALESCE(fnCloudReputation({}, {}), 'none')",
                        rating ? std::to_string(*rating) : "NULL",
                        status ? std::to_string(*status) : "NULL"),
            reputation ? std::to_string(*reputation) : "none");
    }
    const auto rows = server_->run(script, test_support::MariaDbServer::kSchemaDatabase);
    // Has to hold before the loop, because rows and expected are read with one index. A missing
    // row would otherwise shift every later answer to the wrong question.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at(0), expected[i]) << asked[i];
    }
}

// The batch: each event at its own second after kProviderBatchStart, named by that second.
constexpr std::int64_t kProviderBatchStart = 1'700'000'000'000'000;
// The same instant as the number above, in UTC. The two have to be changed together, because the
// second of each stored event is computed in SQL from this text.
constexpr const char* kProviderBatchStartText = "2023-11-14 22:13:20";

BaseEvent::Timestamp providerBatchTime(std::int64_t second) {
    // The base counts microseconds, so second 2 lies 2,000,000 above it.
    return BaseEvent::Timestamp(
        std::chrono::microseconds(kProviderBatchStart + second * 1'000'000));
}

// A module is known by one digit repeated 40 times, which a rule can write as std::string(40, '5')
// and a query as a hex literal. Each digit stands for one module of the batch.
UniqueModuleIdentifier repeatedDigitModule(char digit) {
    const std::string hex(40, digit);
    return UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size());
}

IpEndpoint providerBatchEndpoint(const char* address, std::uint16_t port) {
    IpEndpoint endpoint;
    // Both are zeroed, and only the one whose parse succeeds is copied into the endpoint.
    in6_addr v6{};
    in_addr v4{};
    // IPv4 is tried first, and text that does not parse as IPv4 has to be IPv6. Text that is
    // neither fails the calling test through the check below.
    if (inet_pton(AF_INET, address, &v4) == 1) {
        endpoint.address = v4;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, address, &v6), 1) << address;
        endpoint.address = v6;
    }
    endpoint.port = port;
    return endpoint;
}

// The processes: the tool (its image module 2...2, command line "tool --all") and another
// program (3...3), both started by launchd.
struct ProviderBatchProcesses {
    // Started 3,600 seconds before the batch, so the parent is older than both of its children.
    std::shared_ptr<ProcessInfo> launcher = test_support::makeProcess(
        1, L"/sbin/launchd", kProviderBatchStart - 3'600'000'000, repeatedDigitModule('1'));
    std::shared_ptr<ProcessInfo> tool = test_support::makeProcess(
        700, L"/usr/bin/tool", kProviderBatchStart, repeatedDigitModule('2'), L"tool --all");
    std::shared_ptr<ProcessInfo> other = test_support::makeProcess(
        800, L"/usr/bin/other", kProviderBatchStart, repeatedDigitModule('3'), L"other");
    // The members are initialised in the order of their declaration, so the launcher and both
    // children exist by the time the body links them.
    ProviderBatchProcesses() {
        tool->setParent(launcher, 16);
        other->setParent(launcher, 16);
    }
};

UserInfo providerBatchUser(const wchar_t* name, const wchar_t* sid) {
    return UserInfo{name, L"", sid, 1};
}

// Events of every kind the translators read, the second each is stored at in its comment.
std::vector<std::unique_ptr<BaseEvent>> providerBatch(const ProviderBatchProcesses& p) {
    std::vector<std::unique_ptr<BaseEvent>> batch;
    // Hands the event over to the batch and returns a pointer of its concrete type, so that fields
    // the constructor does not take can be set afterwards. The pointer stays valid while the
    // vector grows, because only the owning pointers move and not the events.
    const auto add = [&](auto event) {
        batch.push_back(std::move(event));
        // Reads the pointer back from the batch, since event is empty after the move; its type is
        // only used inside decltype, which does not evaluate it.
        return static_cast<decltype(event.get())>(batch.back().get());
    };
    add(std::make_unique<ProcessEvent>(p.tool, providerBatchTime(0), 40u));
    add(std::make_unique<ProcessEvent>(p.other, providerBatchTime(1), 40u));
    // Files: 2 and 3 written, 4 a rename.
    add(std::make_unique<FileIoReadWriteEvent>(p.tool, providerBatchTime(2), 68u))->path =
        Path::fromText(L"%DESKTOPMAC%/drafts/notes.txt", kOsKindMac);
    // Written by the other process, so rules with a process condition on WriteFile have one event
    // to find and one to leave out: second 2 belongs to the tool and second 3 to the other
    // program.
    add(std::make_unique<FileIoReadWriteEvent>(p.other, providerBatchTime(3), 68u))->path =
        Path(64, L"/tmp/report.log");
    auto* renamed = add(std::make_unique<FileRenameEvent>(p.tool, providerBatchTime(4)));
    // The same path as the write at second 2. A WriteFile rule for "notes.txt" must still find
    // only 2, which shows that the operation is part of the query.
    renamed->path = Path::fromText(L"%DESKTOPMAC%/drafts/notes.txt", kOsKindMac);
    renamed->newPath = Path::fromText(L"%DOCUMENTSMAC%/archive/done.txt", kOsKindMac);
    // Modules: the metadata and cloud answer of 5...5 before its load (5), another load (6), a
    // drop (7) and a driver load (8).
    auto metadata = std::make_shared<ModuleMetadata>(repeatedDigitModule('5'));
    metadata->moduleFlags = 0x100 | 0x4;
    PEMetadata pe;
    // Stored in mixed case, while the CompanyName rule asks for "example corp" and still has to
    // find the load.
    pe.fileVersionInfo.companyName = L"Example Corp";
    metadata->moduleTypeMetaData = pe;
    // The metadata, the cloud answer and the load share second 5. A rule on LoadDLL has to report
    // 5 once, not once for each of the three.
    add(std::make_unique<MetadataEvent>(providerBatchTime(5), std::move(metadata),
                                        Path(64, L"/usr/lib/libfoo.dylib"), PathSourceField::None));
    // The rules expect this rating of 3 with status 0 to read as reputation 7, and the popularity
    // of 1000 to be above 100.
    add(std::make_unique<NimbraEvent>(
        providerBatchTime(5), repeatedDigitModule('5'),
        std::make_shared<cloudutils::CloudData>(30, 3, cloudutils::CloudDetectionStatus{0}, 1000)));
    add(std::make_unique<DllLoadEvent>(p.tool, providerBatchTime(5), 1,
                                       Path(64, L"/usr/lib/libfoo.dylib"), repeatedDigitModule('5'),
                                       false));
    // Module 6...6 has neither metadata nor a cloud answer in the batch, so the company,
    // reputation and popularity rules must pass over this load.
    add(std::make_unique<DllLoadEvent>(p.other, providerBatchTime(6), 1,
                                       Path(64, L"/usr/lib/libbar.dylib"), repeatedDigitModule('6'),
                                       false));
    add(std::make_unique<ModuleDropEvent>(p.tool, providerBatchTime(7), repeatedDigitModule('7')))
        ->path = Path(64, L"/tmp/dropped.bin");
    // The pointer is kept because two fields are set on this event after it is added.
    auto* driver = add(std::make_unique<DriverEvent>(p.tool, providerBatchTime(8)));
    driver->driverPath = Path(64, L"/Library/Extensions/drv.kext");
    driver->umid = repeatedDigitModule('8');
    // Network: connections (10, 11 and 12 over IPv6), an HTTP request (13), an identified
    // protocol (14).
    add(std::make_unique<TcpIpEvent>(p.tool, providerBatchTime(10), 12u,
                                     utils::ciwstring(L"example.org")))
        ->endpoint = providerBatchEndpoint("192.0.2.1", 443);
    // Differs from the connection at second 10 in address, port and host name, so each network
    // rule can tell the two apart by its one condition.
    add(std::make_unique<TcpIpEvent>(p.other, providerBatchTime(11), 12u,
                                     utils::ciwstring(L"other.net")))
        ->endpoint = providerBatchEndpoint("198.51.100.7", 80);
    // The host ends in "example.org", yet the rule that compares with "is" must find only second
    // 10. The IPv6 address also has to stay out of the IPv4 subnet rule.
    add(std::make_unique<TcpIpEvent>(p.tool, providerBatchTime(12), 12u,
                                     utils::ciwstring(L"v6.example.org")))
        ->endpoint = providerBatchEndpoint("2001:db8::5", 8443);
    // Goes to the same address and port as the connection at second 10, but as an HTTP request, so
    // rules on TcpIpConnect must not report it.
    add(std::make_unique<HttpEvent>(p.tool, providerBatchTime(13), L"https://example.org/a", 2,
                                    200))
        ->endpoint = providerBatchEndpoint("192.0.2.1", 443);
    add(std::make_unique<TcpIpProtocolIdentifiedEvent>(p.tool, providerBatchTime(14),
                                                       utils::ciwstring(L"example.org"),
                                                       utils::ciwstring(L"TLS"), true))
        ->endpoint = providerBatchEndpoint("192.0.2.1", 443);
    // Name look-ups (16, 17).
    add(std::make_unique<DnsResolveEvent>(p.tool, providerBatchTime(16)))->query =
        utils::ciwstring(L"example.org");
    // "other.net" has 9 characters and "example.org" has 11, so a query length greater than 10
    // finds only second 16.
    add(std::make_unique<DnsResolveEvent>(p.other, providerBatchTime(17)))->query =
        utils::ciwstring(L"other.net");
    // Scripts (19, 20, 21).
    add(std::make_unique<AmsiTriggerEvent>(p.tool, providerBatchTime(19), L"PowerShell", L"a.ps1",
                                           L"Write-Host hello", repeatedDigitModule('9')));
    // With 8 characters this script stays below the limit of 10 in the length rule, while the 16
    // characters of the one before it pass. It also has no hash, so the SHA-1 rule must not find
    // it.
    add(std::make_unique<AmsiTriggerEvent>(p.other, providerBatchTime(20), L"PowerShell", L"b.ps1",
                                           L"Get-Date", UniqueModuleIdentifier()));
    // Stored in three fragments, the last one holding the needle.
    add(std::make_unique<AmsiTriggerEvent>(p.other, providerBatchTime(21), L"zsh", L"long.sh",
                                           std::wstring(40'000, L'#') + L"needle",
                                           UniqueModuleIdentifier()));
    // Registry values: a text (22), a number (23), none (24).
    auto* text = add(std::make_unique<RegistryEvent>(p.tool, providerBatchTime(22), 36u));
    text->keyPath = Path::fromText(L"%LIBRARYPREFERENCES%/example/com.example.plist", kOsKindMac);
    // The size of 4 is below the 5 that the size rule asks for; the number that follows has size 8
    // and is not.
    text->value = RegistryValue{4, std::wstring(L"on")};
    auto* number = add(std::make_unique<RegistryEvent>(p.other, providerBatchTime(23), 36u));
    number->keyPath = Path::fromText(L"%LIBRARYPREFERENCES%/other/com.other.plist", kOsKindMac);
    number->value = RegistryValue{8, std::int64_t{42}};
    // No value is set, so this event has no size either. Taking the missing size for 0 would
    // wrongly make it match "less than 5".
    add(std::make_unique<RegistryEvent>(p.tool, providerBatchTime(24), 36u))->keyPath =
        Path::fromText(L"%LIBRARYPREFERENCES%/example/com.empty.plist", kOsKindMac);
    // Users: a local logon (26), a remote one (27), two group changes (28, 29).
    auto* logon = add(std::make_unique<UserLogonActivityEvent>(p.tool, providerBatchTime(26), 1u));
    // The same user is added to a group at second 28. The TargetUser rule asks for UserLogin and
    // so must find only 26.
    logon->targetUser = providerBatchUser(L"jo", L"S-1-5-21-9");
    logon->doneByUser = providerBatchUser(L"root", L"S-1-5-18");
    logon->logonType = 2;
    auto* remote =
        add(std::make_unique<UserRemoteLogonActivityEvent>(p.tool, providerBatchTime(27), 1u));
    remote->targetUser = providerBatchUser(L"ann", L"S-1-5-21-10");
    // The local logon has type 2 and this one type 10, which is what the LogonType rule separates
    // them by.
    remote->logonType = 10;
    remote->hostName = L"remote.example";
    // Only the remote logon has a host name, an address and a port, so the three rules on them
    // find 27 and have to cope with a local logon that has none.
    remote->address = providerBatchEndpoint("203.0.113.9", 22);
    auto* joined = add(
        std::make_unique<UserInGroupManagementActivityEvent>(p.tool, providerBatchTime(28), 5u));
    // Both group changes have the same operation and differ in user and group; the rule on "admin"
    // must find this one and leave out "staff".
    joined->targetUser = providerBatchUser(L"jo", L"S-1-5-21-9");
    joined->groupSid = L"S-1-5-32-544";
    joined->groupName = L"admin";
    auto* staff = add(
        std::make_unique<UserInGroupManagementActivityEvent>(p.tool, providerBatchTime(29), 5u));
    staff->targetUser = providerBatchUser(L"ann", L"S-1-5-21-10");
    staff->groupSid = L"S-1-5-32-545";
    staff->groupName = L"staff";
    return batch;
}

// One rule and the exact events it has to find. The seconds are listed in ascending order, because
// they are compared with a sorted list.
struct ProviderRuleCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must not be used twice.
    const char* name;
    // The rule's definition: process and operation sections.
    std::string definition;
    // The seconds of the events it finds.
    std::vector<int> found;
};

std::string conditionXml(const char* component, const char* property, const std::string& value,
                         const char* condition = "is") {
    // The values go into the XML as they are, without escaping, so a case must not use quotes,
    // ampersands or angle brackets. The comparison comes before the value here, although it is the
    // last parameter.
    return fmt::format(R"(<condition component="{}" property="{}" condition="{}" value="{}"/>)",
                       component, property, condition, value);
}
// Without conditions: every event of the operation (an empty group stands for true).
std::string operationXml(const char* type,
                         const std::string& conditions = R"(<operator type="and"/>)") {
    // One operation per rule is enough for these cases. Several conditions would need an operator
    // element around them, as nothing here adds one.
    return fmt::format(R"(<operations><operation type="{}">{}</operation></operations>)", type,
                       conditions);
}
std::string processXml(const std::string& conditions) {
    // Meant to be put in front of an operations section: the process condition then narrows the
    // events of that operation to those of matching processes.
    return "<process>" + conditions + "</process>";
}

// The batch stored once for the suite; its rows only read.
class ProviderRulesOnWriterEvents : public test_support::MariaDbSuite,
                                    public testing::WithParamInterface<ProviderRuleCase> {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(test_support::MariaDbServer::kSchemaDatabase, "");
        // Without a server there is nothing to store. Returning here leaves the writer and the
        // data access empty.
        if (!server_) {
            return;
        }
        // The counters are kept outside the writer and would otherwise carry ids from an earlier
        // suite into this new database. They are cleared again on the way out for the suite that
        // follows.
        sql_writer_ids::clearIdCounters();
        folder_ = std::make_unique<test_support::TempDir>();
        server_tools::ComputerEventWriterOptions options;
        // The writer gets a pointer, which is why the reporting object is a static member that
        // outlives it. Its recorded messages are printed when a rule's statement fails.
        options.reporting = &reporting_;
        options.socket = server_->socket().string();
        options.database = test_support::MariaDbServer::kSchemaDatabase;
        options.workFolder = folder_->path();
        options.statementsFolder = test_support::sourcePath("server/sql");
        writer_ = std::make_unique<server_tools::ComputerEventWriter>(options);
        const ProviderBatchProcesses processes;
        // The batch is a temporary that is destroyed when the loop ends, before the flush. The
        // writer therefore has to take what it needs from an event while consume runs.
        for (const auto& event : providerBatch(processes)) {
            writer_->writer().consume(event.get());
        }
        // Has to come before the queries below, which look for the module and the events as stored
        // rows.
        writer_->flush();
        access_ = writer_->dataAccess();
        // The tool's image is safe in the group the computer belongs to.
        const std::string computer = std::to_string(writer_->computerId());
        const auto rows = [](const std::string& query) {
            // Needs no capture because the server is a static member of the suite.
            return server_->run(query, test_support::MariaDbServer::kSchemaDatabase);
        };
        // The 40 digits after 0x are the 20 bytes of the tool's image hash, the same module that
        // the digit '2' gives in the batch.
        const auto image =
            rows("SELECT moduleId FROM modules WHERE sha1 = 0x" + std::string(40, '2') + ";");
        // The computer is itself an entry in the group table, and the parent of that entry is the
        // group the flag is assigned to.
        const auto group =
            rows("SELECT parentId FROM computer_groups WHERE groupId = " + computer + ";");
        audit_log::NullAuditContext audit;
        // Goes on only with one image, one group and a real parent. Otherwise the group id stays
        // 0, and each test reports that the flag is missing instead of failing on wrong events.
        if (image.size() == 1 && group.size() == 1 && group[0][0] != "NULL") {
            safeGroup_ = std::stoi(group[0][0]);
            // Flags the tool's image for that group only. The image of the other program stays
            // unflagged and gives the opposite case for the Enterprise rules.
            access_->insertTargets(static_cast<DatabaseObjectType>(16), std::stoll(image[0][0]),
                                   {safeGroup_}, &audit);
        }
        for (const auto& row :
             rows(fmt::format("SELECT eventId, TIMESTAMPDIFF(SECOND, '{}', timestamp) FROM events;",
                              kProviderBatchStartText))) {
            // Maps the id the database gave an event to its second in the batch. An event stored
            // two seconds after the start gets 2, so the cases never have to know any ids.
            secondOfEvent_[std::stoll(row.at(0))] = std::stoi(row.at(1));
        }
    }
    static void TearDownTestSuite() {
        // Users go before what they use: the data access, then the writer it came from, then the
        // folder the writer works in, and the server last.
        access_.reset();
        writer_.reset();
        sql_writer_ids::clearIdCounters();
        folder_.reset();
        // This function hides the one of the base class, so the base version has to be called
        // explicitly.
        MariaDbSuite::TearDownTestSuite();
    }

    // The seconds of the events the rule's statements find, sorted.
    std::vector<int> found(const std::string& definition) {
        // Each rule gets an engine and a set of providers of its own, so the conversion below
        // contains this rule and nothing left over from another case.
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        for (const ProviderFactory& factory : providerFactories()) {
            providers.push_back(factory.create(ProviderServices{}));
        }
        const auto engine =
            createRulesEngine(nullptr, nullptr, nullptr, nullptr, std::move(providers));
        // The case supplies only the definition. The name, category and severity are the same for
        // every rule and play no part in what it finds.
        const std::string xml =
            "<rule><description><name>Case</name><category>Cat</category><severity>50</severity>"
            "</description><definition>" +
            definition + "</definition></rule>";
        const auto document = utils::xml::loadDocument(xml.data(), xml.size());
        utils::ErrorInfo error;
        // A group, property or operation that the loader does not accept shows up here with its
        // message, not later as an empty result.
        EXPECT_TRUE(addRulesFromXml(*engine, document->document_element(), error))
            << error.message.defaultText();
        MariaDbTranslationContext context;
        // Converted for a group of no computer: safe flags count through the hierarchy.
        context.groupId = -1;
        RuleSqlConversions converted = convertToSql(*engine, context);
        // Without this check a rule that could not be converted would look like one that finds
        // nothing.
        EXPECT_EQ(converted.rules.size(), 1U);
        std::vector<int> seconds;
        for (RuleSqlRecord& record : converted.rules) {
            // The same context serves the conversion and the building of the statements, so both
            // work with the same group and macros.
            const auto statements = buildRuleSqlStatements(record.conversion, context);
            std::vector<sql_common::BasicEventInfo> results;
            // The result of the build is tested before it is used, so a rule without statements
            // fails this check instead of being dereferenced.
            EXPECT_TRUE(statements && statements->execute(access_.get(), &results))
                << testing::PrintToString(reporting_.messages());
            for (const auto& event : results) {
                const auto second = secondOfEvent_.find(event.eventId);
                // An event id that is not in the map becomes -1. No case lists that second, so an
                // unexpected row makes the comparison fail instead of being dropped.
                seconds.push_back(second != secondOfEvent_.end() ? second->second : -1);
            }
        }
        // The statements promise no order, hence the sort. Duplicates are kept on purpose: a join
        // that returned an event twice would give {2, 2} instead of {2}.
        std::sort(seconds.begin(), seconds.end());
        return seconds;
    }

    // The members from here on are static because the batch is written once and read by every
    // case; each case runs on its own fixture object.
    inline static RecordingReporting reporting_{ReportingLevelDebug};
    inline static std::unique_ptr<test_support::TempDir> folder_;
    inline static std::unique_ptr<server_tools::ComputerEventWriter> writer_;
    inline static std::shared_ptr<da::IDataAccess> access_;
    // 0 stands for "not assigned" and is what each test checks before it runs its rule.
    inline static int safeGroup_ = 0;
    inline static std::map<long long, int> secondOfEvent_;
};

TEST_P(ProviderRulesOnWriterEvents, FindExactlyTheEventsTheConditionsDescribe) {
    // Checked for every case, although only the two Enterprise rules depend on the flag, so an
    // incomplete setup is named as such.
    ASSERT_NE(safeGroup_, 0) << "the safe flag was not assigned";
    // Compares the whole list, so an event too many fails just like a missing one. The definition
    // is printed to show which rule went wrong.
    EXPECT_EQ(found(GetParam().definition), GetParam().found) << GetParam().definition;
}

// Most cases pair an event that matches with one of the same operation that does not. The long
// script has 40,000 filler characters and the 6 of "needle", so its length is 40006, and the
// pattern "#needle" matches only if the fragments are joined in order. "Safe" with true finds
// second 2, written by the flagged tool, and with false second 3, written by the other program.
INSTANTIATE_TEST_SUITE_P(
    EveryTranslatedGroup, ProviderRulesOnWriterEvents,
    testing::Values(
        ProviderRuleCase{
            "FileName",
            operationXml("WriteFile", conditionXml("FileItem", "FileName", "notes.txt")),
            {2}},
        ProviderRuleCase{"Extension",
                         operationXml("WriteFile", conditionXml("FileItem", "Extension", "LOG")),
                         {3}},
        ProviderRuleCase{
            "ImageName",
            processXml(conditionXml("FileItem", "FileName", "other")) + operationXml("WriteFile"),
            {3}},
        ProviderRuleCase{"FullPath",
                         operationXml("WriteFile", conditionXml("FileItem", "FullPath",
                                                                "%DESKTOPMAC%/drafts/notes.txt")),
                         {2}},
        ProviderRuleCase{"NewFolder",
                         operationXml("RenameFile", conditionXml("DestFileItem", "Path",
                                                                 "%DOCUMENTSMAC%/archive")),
                         {4}},
        ProviderRuleCase{
            "NewName",
            operationXml("RenameFile", conditionXml("DestFileItem", "FileName", "done.txt")),
            {4}},
        ProviderRuleCase{
            "LoadedModule",
            operationXml("LoadDLL", conditionXml("Module", "Sha1", std::string(40, '5'))),
            {5}},
        ProviderRuleCase{
            "DroppedModule",
            operationXml("ModuleDrop", conditionXml("Module", "Sha1", std::string(40, '7'))),
            {7}},
        ProviderRuleCase{
            "Driver",
            operationXml("LoadDriver", conditionXml("Module", "Sha1", std::string(40, '8'))),
            {8}},
        ProviderRuleCase{
            "CompanyName",
            operationXml("LoadDLL", conditionXml("Module", "CompanyName", "example corp")),
            {5}},
        ProviderRuleCase{"ImageModule",
                         processXml(conditionXml("Module", "Sha1", std::string(40, '3'))) +
                             operationXml("WriteFile"),
                         {3}},
        ProviderRuleCase{"CloudReputation",
                         operationXml("LoadDLL", conditionXml("Nimbra", "Reputation", "7")),
                         {5}},
        ProviderRuleCase{
            "CloudPopularity",
            operationXml("LoadDLL", conditionXml("Nimbra", "Popularity", "100", "greater")),
            {5}},
        ProviderRuleCase{
            "Address",
            operationXml("TcpIpConnect", conditionXml("Network", "IpAddressV4", "192.0.2.0/24")),
            {10}},
        ProviderRuleCase{
            "AddressV6",
            operationXml("TcpIpConnect", conditionXml("Network", "IpAddressV6", "2001:db8::/32")),
            {12}},
        ProviderRuleCase{
            "Port", operationXml("TcpIpConnect", conditionXml("Network", "Port", "80")), {11}},
        ProviderRuleCase{
            "Hostname",
            operationXml("TcpIpConnect", conditionXml("Network", "Hostname", "example.org")),
            {10}},
        ProviderRuleCase{"Url",
                         operationXml("HttpRequest",
                                      conditionXml("Network", "Url", "example.org/a", "contains")),
                         {13}},
        ProviderRuleCase{
            "Protocol",
            operationXml("TcpIpProtocolIdentified", conditionXml("Network", "Protocol", "tls")),
            {14}},
        ProviderRuleCase{
            "Inbound",
            operationXml("TcpIpProtocolIdentified", conditionXml("Network", "Inbound", "true")),
            {14}},
        ProviderRuleCase{
            "DnsQuery",
            operationXml("DnsRequest", conditionXml("DnsInfo", "DnsQuery", "example.org")),
            {16}},
        ProviderRuleCase{
            "DnsQueryLength",
            operationXml("DnsRequest", conditionXml("DnsInfo", "DnsQueryLength", "10", "greater")),
            {16}},
        ProviderRuleCase{
            "Script",
            operationXml("Scripts", conditionXml("Scripts", "Script", "hello", "contains")),
            {19}},
        ProviderRuleCase{
            "ScriptLength",
            operationXml("Scripts", conditionXml("Scripts", "ScriptLength", "10", "greater")),
            {19, 21}},
        // The fragments of a long script, joined again.
        ProviderRuleCase{
            "ScriptEnd",
            operationXml("Scripts", conditionXml("Scripts", "Script", "#needle", "ends")),
            {21}},
        ProviderRuleCase{"LongScriptLength",
                         operationXml("Scripts", conditionXml("Scripts", "ScriptLength", "40006")),
                         {21}},
        ProviderRuleCase{
            "ScriptApplication",
            operationXml("Scripts", conditionXml("Scripts", "ScriptApplication", "powershell")),
            {19, 20}},
        ProviderRuleCase{"ScriptName",
                         operationXml("Scripts", conditionXml("Scripts", "ScriptName", "b.ps1")),
                         {20}},
        ProviderRuleCase{
            "ScriptSha1",
            operationXml("Scripts", conditionXml("Scripts", "ScriptSha1", std::string(40, '9'))),
            {19}},
        ProviderRuleCase{
            "RegistryText",
            operationXml("RegSetValue", conditionXml("RegistryItem", "StringValue", "on")),
            {22}},
        ProviderRuleCase{
            "RegistryNumber",
            operationXml("RegSetValue", conditionXml("RegistryItem", "IntValue", "42")),
            {23}},
        // The event without a value has no size, and must not end the query.
        ProviderRuleCase{
            "RegistrySize",
            operationXml("RegSetValue", conditionXml("RegistryItem", "ValueLength", "5", "less")),
            {22}},
        ProviderRuleCase{"TargetUser",
                         operationXml("UserLogin", conditionXml("TargetUser", "UserName", "jo")),
                         {26}},
        ProviderRuleCase{
            "LogonType",
            operationXml("UserLogin", conditionXml("UserLogonData", "LogonType", "10")),
            {27}},
        ProviderRuleCase{
            "LogonHost",
            operationXml("UserLogin", conditionXml("UserLogonData", "Hostname", "remote.example")),
            {27}},
        ProviderRuleCase{
            "LogonAddress",
            operationXml("UserLogin", conditionXml("UserLogonData", "IpAddressV4", "203.0.113.9")),
            {27}},
        ProviderRuleCase{"LogonPort",
                         operationXml("UserLogin", conditionXml("UserLogonData", "Port", "22")),
                         {27}},
        ProviderRuleCase{
            "GroupName",
            operationXml("UserAddToGroup", conditionXml("UserGroupData", "GroupName", "admin")),
            {28}},
        ProviderRuleCase{
            "SafeImage",
            processXml(conditionXml("Enterprise", "Safe", "true")) + operationXml("WriteFile"),
            {2}},
        ProviderRuleCase{
            "UnsafeImage",
            processXml(conditionXml("Enterprise", "Safe", "false")) + operationXml("WriteFile"),
            {3}},
        ProviderRuleCase{
            "CommandLine",
            processXml(conditionXml("ProcessInfo", "CommandLine", "--all", "contains")) +
                operationXml("WriteFile"),
            {2}}),
    [](const testing::TestParamInfo<ProviderRuleCase>& info) {
        // Shows the case name in the test's name instead of a running number, so a single rule can
        // be picked with a test filter.
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace rules
