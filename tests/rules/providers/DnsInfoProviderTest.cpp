/*
 * Checks how a DNS resolve event is turned into rule properties and how conditions on them become
 * SQL. The first tests bind hand-built events to a provider and compare the printed values: sets
 * sorted and free of repeats, the length of the formatted answers, and a bound event that keeps
 * answering until the context is reset. The later tests ask the provider for a translator, which
 * serves the requested name and its length for DNS requests and throws for the answer properties
 * and the other operations tried. Property ids follow the printed order, from 0 for the query to 6
 * for the types.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/SqlTranslation.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using DnsLines = std::vector<std::string>;

// EXPECT is used because a fatal ASSERT needs a function that returns void. inet_pton returns 1
// only for a well-formed address, so a typo in a case is reported here while the reply is still
// returned.
DnsReply dnsV4(const char* text) {
    IpV4DnsReply reply;
    EXPECT_EQ(::inet_pton(AF_INET, text, &reply.address), 1);
    return reply;
}

DnsReply dnsV6(const char* text) {
    IpV6DnsReply reply;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &reply.address), 1);
    return reply;
}

// The replies are taken by value and moved into the event, so a const table row can be passed in
// without being changed. The query goes through a C string and would end at an embedded null
// character.
std::unique_ptr<DnsResolveEvent> dnsEvent(std::wstring query, std::vector<DnsReply> replies) {
    auto event =
        std::make_unique<DnsResolveEvent>(test_support::makeProcess(50), BaseEvent::Timestamp{});
    event->query = utils::ciwstring(query.c_str());
    event->replies = std::move(replies);
    event->replyCode = 3;
    return event;
}

struct DnsCase {
    const char* name;
    std::vector<DnsReply> replies;
    DnsLines expected;  // without the query's two lines
};

TEST(DnsInfoProvider, AnswersCollected) {
    const DnsCase cases[] = {
        {"no replies",
         {},
         {"DnsResponseIpAddressV4: {}", "DnsResponseIpAddressV6: {}", "DnsResponseString: {}",
          "DnsResponsesLength: 0", "DnsResponseType: {}"}},
        {"the same address twice",
         {dnsV4("10.0.0.1"), dnsV4("10.0.0.1")},
         {"DnsResponseIpAddressV4: {10.0.0.1}", "DnsResponseIpAddressV6: {}",
          "DnsResponseString: {}", "DnsResponsesLength: 22", "DnsResponseType: {1}"}},
        {"CNAME then A",
         {TxtDnsReply{5, L"edge.example.test"}, dnsV4("192.0.2.7")},
         {"DnsResponseIpAddressV4: {192.0.2.7}", "DnsResponseIpAddressV6: {}",
          "DnsResponseString: {\"edge.example.test\"}", "DnsResponsesLength: 36",
          "DnsResponseType: {1, 5}"}},
        {"a text record without text",
         {TxtDnsReply{16, L""}},
         {"DnsResponseIpAddressV4: {}", "DnsResponseIpAddressV6: {}", "DnsResponseString: {}",
          "DnsResponsesLength: 3", "DnsResponseType: {16}"}},
        {"MX",
         {UnsupportedDnsReply{15}},
         {"DnsResponseIpAddressV4: {}", "DnsResponseIpAddressV6: {}", "DnsResponseString: {}",
          "DnsResponsesLength: 2", "DnsResponseType: {15}"}},
        // IPv4 addresses in the order of their network-order word; IPv6 byte by byte.
        {"mixed",
         {dnsV6("2001:db8::2"), dnsV4("1.2.3.4"), dnsV6("2001:db8::1"), dnsV4("192.168.0.1"),
          TxtDnsReply{12, L"b.test"}, TxtDnsReply{12, L"a.test"}, dnsV6("2001:db8::1")},
         {"DnsResponseIpAddressV4: {192.168.0.1, 1.2.3.4}",
          "DnsResponseIpAddressV6: {2001:db8::1, 2001:db8::2}",
          "DnsResponseString: {\"a.test\", \"b.test\"}", "DnsResponsesLength: 102",
          "DnsResponseType: {1, 12, 28}"}},
    };
    const auto provider = createDnsInfoProvider();
    for (const DnsCase& dnsCase : cases) {
        const auto event = dnsEvent(L"www.example.test", dnsCase.replies);
        // The query is the same for each case: 3 + 1 + 7 + 1 + 4 = 16 characters.
        DnsLines expected{"DnsQuery: \"www.example.test\"", "DnsQueryLength: 16"};
        expected.insert(expected.end(), dnsCase.expected.begin(), dnsCase.expected.end());
        EXPECT_EQ(rules_test::boundProperties(*provider, *event), expected) << dnsCase.name;
        // The length is that of the text the event log writes for the answers.
        if (!event->replies.empty()) {
            // Starting at -1 keeps an unwritten result from passing for a real length. Property 5
            // is DnsResponsesLength; an empty reply list is checked only against the fixed 0 in
            // its row.
            std::int64_t length = -1;
            ASSERT_TRUE(provider->typed<PT_Integer>().getProperty(5, length));
            EXPECT_EQ(length, formatDnsReplies(*event, false).size()) << dnsCase.name;
        }
        // Without the reset the next case would be answered from the event bound before it.
        provider->resetContext();
    }
}

TEST(DnsInfoProvider, Binding) {
    const auto provider = createDnsInfoProvider();
    const auto first = dnsEvent(L"first.test", {dnsV4("10.0.0.1")});
    const auto second = dnsEvent(L"second.test", {});
    // The third argument binds at process scope, where this group has no values. The attempt must
    // leave nothing behind, since the next bind follows without a reset.
    EXPECT_TRUE(rules_test::boundProperties(*provider, *first, true).empty());
    EXPECT_EQ(rules_test::boundProperties(*provider, *first)[2],
              "DnsResponseIpAddressV4: {10.0.0.1}");
    // Bound, the first event answers until reset.
    EXPECT_EQ(rules_test::boundProperties(*provider, *second)[0], "DnsQuery: \"first.test\"");
    // The clone is printed without being bound itself, so the collected answers have to travel
    // with the copy.
    EXPECT_EQ(rules_test::printedProperties(*provider->clone())[2],
              "DnsResponseIpAddressV4: {10.0.0.1}");
    provider->resetContext();
    // The second event has no replies, so an address left over from the first would show up in
    // this set.
    EXPECT_EQ(rules_test::boundProperties(*provider, *second)[2], "DnsResponseIpAddressV4: {}");

    provider->resetContext();
    const SystemApiCallEvent other(test_support::makeProcess(51), BaseEvent::Timestamp{});
    EXPECT_TRUE(rules_test::boundProperties(*provider, other).empty());
    // The start value 99 is no id of this group, so reading 0 afterwards shows that the lookup
    // wrote it. Names match in any case, and 7 is one past the last property.
    std::uint32_t id = 99;
    EXPECT_TRUE(provider->findProperty(L"dnsquery", id));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(provider->getPropertyName(7), nullptr);
}

// Keeps only the text of each join, in the order returned, so that it can be compared with a plain
// list of strings.
std::vector<std::string> dnsJoinTexts(IRulesPropertiesProvidersSQLTranslator& translator,
                                      std::uint32_t id, EOperationType operation) {
    std::vector<std::string> texts;
    for (const JoinStatement& join : translator.getPropertyTableJoinStatement(id, operation)) {
        texts.push_back(join.text);
    }
    return texts;
}

TEST(DnsInfoSql, TheRequestedNameOnly) {
    rules_test::MacroSqlTranslationContext context;
    const auto provider = createDnsInfoProvider();
    const auto translator = provider->createSQLTranslator(&context);
    // The name and its length are both read from the file name column, so both ids need this same
    // join.
    const DnsLines fileJoin{
        "LEFT JOIN files AS event_files ON (event_files.fileId = events.fileId)"};
    EXPECT_EQ(dnsJoinTexts(*translator, 0, DnsRequest), fileJoin);
    EXPECT_EQ(dnsJoinTexts(*translator, 1, DnsRequest), fileJoin);

    const auto query = buildPropertyComparator<PT_CaseInsensitiveString, comparators::is>(
        provider.get(), 0, L"evil.test");
    const ConditionSqlStatements queryStatements =
        query->convertToSqlStatements({}, DnsRequest, &context);
    EXPECT_EQ(queryStatements.conditions, DnsLines{"event_files.fileName = 'evil.test'"});
    // The length macro is expanded before the prefix is put in.
    const auto length =
        buildPropertyComparator<PT_UnsignedInteger, comparators::greater>(provider.get(), 1, 63);
    const ConditionSqlStatements lengthStatements =
        length->convertToSqlStatements({}, DnsRequest, &context);
    EXPECT_EQ(lengthStatements.joins.size(), 1u);
    EXPECT_EQ(lengthStatements.conditions, DnsLines{"CHAR_LENGTH(event_files.fileName) > 63"});
}

TEST(DnsInfoSql, Refusals) {
    // A call that returns normally counts as a failure, and so does a different message.
    // Exceptions of other types are not caught here and fail the test through the framework.
    const auto expectRefusal = [](const auto& call, const char* message) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const UnsupportedRuleSyntax& error) {
            EXPECT_STREQ(error.what(), message);
        }
    };
    const char* joinRefusal =
        "DnsInfoProviderSQLTranslator::getPropertyTableJoinStatement unsupported property";
    const char* conditionRefusal =
        "DnsInfoProviderSQLTranslator::getPropertyConditionStatement unsupported property";

    rules_test::FakeSqlTranslationContext context;
    const auto provider = createDnsInfoProvider();
    context.target = SqlConditionTarget::Process;
    expectRefusal([&] { (void)provider->createSQLTranslator(&context); },
                  "DnsInfoProviderSQLTranslator can not provide statements for processes!");
    context.target = SqlConditionTarget::ParentProcess;
    // For the parent process the translator itself can be created; the refusal comes later, when a
    // statement is requested.
    const auto translator = provider->createSQLTranslator(&context);
    ASSERT_NE(translator, nullptr);
    // Ids 2 to 6 are the answer properties and 7 does not exist, yet they share one message. Were
    // the accessor callback used, its text would be returned and the absent exception reported.
    for (std::uint32_t id = 2; id <= 7; ++id) {
        expectRefusal([&] { (void)translator->getPropertyTableJoinStatement(id, DnsRequest); },
                      joinRefusal);
        expectRefusal(
            [&] {
                (void)translator->getPropertyConditionStatement(
                    id, [](SQLPropertyAccessStatement) { return std::string("reached"); },
                    DnsRequest);
            },
            conditionRefusal);
    }
    // Another operation, and the parent-process conditions (no operation), are refused.
    for (const EOperationType operation : {HttpRequest, NoOperation}) {
        expectRefusal([&] { (void)translator->getPropertyTableJoinStatement(0, operation); },
                      joinRefusal);
        expectRefusal(
            [&] {
                (void)translator->getPropertyConditionStatement(
                    0, [](SQLPropertyAccessStatement) { return std::string("reached"); },
                    operation);
            },
            conditionRefusal);
        const auto query = buildPropertyComparator<PT_CaseInsensitiveString, comparators::is>(
            provider.get(), 0, L"evil.test");
        // The whole comparator fails with the join message, so the join is requested before the
        // condition.
        expectRefusal([&] { (void)query->convertToSqlStatements({}, operation, &context); },
                      joinRefusal);
    }
}

}  // namespace
}  // namespace rules
