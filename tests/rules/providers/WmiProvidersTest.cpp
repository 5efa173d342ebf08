#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/EventClassBindings.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using Lines = std::vector<std::string>;

std::unique_ptr<WmiPersistenceEvent> wmiSubscription(std::optional<UserInfo> user) {
    auto event = std::make_unique<WmiPersistenceEvent>(test_support::makeProcess(90),
                                                       BaseEvent::Timestamp{});
    event->triggeringUser = std::move(user);
    event->eventFilterName = L"BVTFilter";
    event->query = L"SELECT * FROM __InstanceModificationEvent WITHIN 60";
    event->eventConsumerName = L"BVTConsumer";
    event->handler = L"CommandLineEventConsumer: C:\\Windows\\Run.EXE";
    return event;
}

TEST(WmiProviders, EachAppliesToItsOwnClassAtEventScope) {
    const struct {
        std::unique_ptr<IPropertiesProvider> provider;
        const char* eventClass;
        std::wstring_view group;
        std::uint32_t count;
    } rows[] = {
        {createWmiExecutionProvider(), "WmiExecutionEvent", L"WmiExecutionInfo", 5},
        {createWmiPersistenceProvider(), "WmiPersistenceEvent", L"WmiPersistenceInfo", 7},
        {createWmiQueryProvider(), "WmiQueryEvent", L"WmiQueryInfo", 3},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rules_test::classesBound(*row.provider, false), Lines{row.eventClass});
        EXPECT_EQ(rules_test::classesBound(*row.provider, true), Lines{}) << row.eventClass;
        EXPECT_EQ(row.provider->getName(), row.group);
        EXPECT_EQ(row.provider->getPropertiesCount(), row.count);
        EXPECT_TRUE(row.provider->getSupportedOperations().empty());
    }
    // "Query" is a property of two groups, at different ids.
    std::uint32_t id = 99;
    EXPECT_TRUE(rows[1].provider->findProperty(L"QUERY", id));
    EXPECT_EQ(id, 4u);
    EXPECT_TRUE(rows[2].provider->findProperty(L"query", id));
    EXPECT_EQ(id, 0u);
}

TEST(WmiProviders, ExecutionAndQueryValues) {
    const auto execution = createWmiExecutionProvider();
    const WmiExecutionEvent call(test_support::makeProcess(91), BaseEvent::Timestamp{},
                                 L"Win32_Process", L"Create", L"PowerShell -Enc AAA=", false,
                                 L"Admin-PC.Corp.Example", nullptr, nullptr);
    // Every text reads lower-cased, as the group's patterns are.
    EXPECT_EQ(rules_test::boundProperties(*execution, call),
              (Lines{R"(ClassName: "win32_process")", R"(MethodName: "create")",
                     R"(CommandLine: "powershell -enc aaa=")", "IsLocal: false",
                     R"(ClientMachineFQDN: "admin-pc.corp.example")"}));
    EXPECT_EQ(rules_test::printedProperties(*execution->clone()),
              rules_test::printedProperties(*execution));

    const auto query = createWmiQueryProvider();
    const WmiQueryEvent local(test_support::makeProcess(92), BaseEvent::Timestamp{},
                              L"SELECT * FROM AntiVirusProduct", true, L"", nullptr);
    EXPECT_EQ(rules_test::boundProperties(*query, local),
              (Lines{R"(Query: "select * from antivirusproduct")", "IsLocal: true",
                     R"(ClientMachineFQDN: "")"}));

    rules_test::FakeEvaluationContext context;
    context.event = &call;
    execution->resetContext();
    EXPECT_EQ((rules_test::comparedWithPattern<PT_CaseInsensitiveString, comparators::is>(
                  *execution, 0, L"Win32_Process", context)),
              EvaluationResult::True);
    EXPECT_EQ((rules_test::comparedWithPattern<PT_Bool, comparators::is>(*execution, 3, L"False",
                                                                         context)),
              EvaluationResult::True);
}

TEST(WmiProviders, PersistenceWithAndWithoutATriggeringUser) {
    const auto provider = createWmiPersistenceProvider();
    const auto withUser = wmiSubscription(UserInfo{L"Admin", L"admin@corp", L"S-1-5-21-9-500", 1});
    const Lines subscription{R"(EventFilterName: "bvtfilter")",
                             R"(Query: "select * from __instancemodificationevent within 60")",
                             R"(EventConsumerName: "bvtconsumer")",
                             R"(Handler: "commandlineeventconsumer: c:\windows\run.exe")"};
    Lines expected{R"(TriggeringUserSid: "s-1-5-21-9-500")", R"(TriggeringUserName: "admin")",
                   "TriggeringUserSidNameUse: 1"};
    expected.insert(expected.end(), subscription.begin(), subscription.end());
    EXPECT_EQ(rules_test::boundProperties(*provider, *withUser), expected);
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()), expected);

    // The next event has no user: none of the first one's answers for it.
    provider->resetContext();
    const auto withoutUser = wmiSubscription(std::nullopt);
    expected = {"TriggeringUserSid: absent", "TriggeringUserName: absent",
                "TriggeringUserSidNameUse: absent"};
    expected.insert(expected.end(), subscription.begin(), subscription.end());
    EXPECT_EQ(rules_test::boundProperties(*provider, *withoutUser), expected);

    // The account kind is a number; it has no symbolic names here.
    std::int64_t kind = -1;
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(2, L"User", kind));
    EXPECT_FALSE(provider->typed<PT_Integer>().parsePattern(2, L"User", kind, 1));
    EXPECT_TRUE(provider->typed<PT_Integer>().parsePattern(2, L"1", kind, 1));
    EXPECT_EQ(kind, 1);

    provider->resetContext();
    rules_test::FakeEvaluationContext context;
    context.event = withUser.get();
    EXPECT_EQ((rules_test::comparedWithPattern<PT_CaseInsensitiveString, comparators::contains>(
                  *provider, 6, L"C:\\Windows\\Run.EXE", context)),
              EvaluationResult::True);
    EXPECT_EQ((rules_test::comparedWithPattern<PT_CaseInsensitiveString, comparators::is>(
                  *provider, 1, L"Admin", context)),
              EvaluationResult::True);
}

}  // namespace
}  // namespace rules
