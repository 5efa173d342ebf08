// Date-time, set and UUID comparators: date patterns against python's calendar.timegm under
// a zone that is not UTC, set membership in the provider's set order, texts, and the refusal
// of SQL for every one of these types.

#include <arpa/inet.h>

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "support/IpTestSupport.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace rules {
namespace {

using R = EvaluationResult;
using comparators::ComparatorIds;
using namespace std::string_literals;

// The enumerators serve as property ids, so their order must match the list given to the provider
// below: kTags is 1 and "Tags" is the second entry. An entry added to just one of the two shifts
// the ids after it.
enum TimeSetProperty : std::uint32_t { kStarted, kTags, kPeers, kPeers6, kAnswers, kGuid };

// Conditions made here point at the shared mock provider and read its value when they are
// evaluated. A test can therefore build a condition once, change the provider's entry for that id,
// and run the same condition again.
class TimeSetUuidComparatorTest : public ::testing::Test {
protected:
    rules_test::MockPropertiesProvider provider{L"Ev",
                                                {{L"Started", PT_DateTime},
                                                 {L"Tags", PT_StringsSet},
                                                 {L"Peers", PT_IpV4AddressesSet},
                                                 {L"Peers6", PT_IpV6AddressesSet},
                                                 {L"Answers", PT_DnsResponseTypeSet},
                                                 {L"Guid", PT_Uuid}}};
    rules_test::FakeEvaluationContext context;

    template <EPropertyType T>
    std::unique_ptr<ICondition> make(ComparatorIds op, std::uint32_t id,
                                     std::wstring_view text = {}) {
        // Empty text skips the parser and leaves the value-initialised pattern. That serves isset
        // and isempty, which need no pattern, and types whose parser refuses empty text.
        PropertyTypePattern<T> pattern{};
        if (!text.empty()) {
            // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used
            // in a function that returns a pointer.
            EXPECT_TRUE(parseDefaultPattern<T>(text, pattern, 0)) << utils::wideToUtf8(text);
        }
        return makePropertyComparator<T>(op, &provider, id, pattern);
    }
    R run(ICondition& condition) { return outcomeResult(condition.evaluate(context, 0)); }
};

// Random field values, day 31 of short months included; python's timegm normalises the
// same way, and the machine's own zone must not shift the result.
TEST_F(TimeSetUuidComparatorTest, DatePatternsAreUtcAsPythonTimegmReadsThem) {
    // This zone is offset from UTC by a number of hours and a half, so a pattern read as local
    // time would miss python's result in each case.
    test_support::ScopedTimeZone zone("America/St_Johns");
    std::mt19937 rng(1931);
    std::string input;
    std::vector<std::int64_t> ours;
    for (int i = 0; i < 200; ++i) {
        // Years run from 1900 to 2149, so times before 1970, with negative counts, are covered
        // too.
        const int fields[] = {1900 + static_cast<int>(rng() % 250),
                              1 + static_cast<int>(rng() % 12),
                              i % 4 == 0 ? 31 : 1 + static_cast<int>(rng() % 31),
                              static_cast<int>(rng() % 24),
                              static_cast<int>(rng() % 60),
                              static_cast<int>(rng() % 60)};
        // The hour alone is padded. The other fields may have a single digit, as in "2024-1-2
        // 03:4:5", and the parser has to take them.
        const std::string text = fmt::format("{}-{}-{} {:02}:{}:{}", fields[0], fields[1],
                                             fields[2], fields[3], fields[4], fields[5]);
        TimePoint pattern;
        ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(test_support::wide(text), pattern, 0)) << text;
        // Counts are in microseconds, which is why the script multiplies timegm's seconds by
        // 1000000.
        ours.push_back(pattern.time_since_epoch().count());
        input += fmt::format("{} {} {} {} {} {}\n", fields[0], fields[1], fields[2], fields[3],
                             fields[4], fields[5]);
    }
    const auto lines = test_support::runPython(
        "import calendar, sys\n"
        "for line in sys.stdin:\n"
        "    print(calendar.timegm(tuple(int(f) for f in line.split())) * 1000000)\n",
        input);
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(std::to_string(ours[i]), lines[i]) << i;
    }

    TimePoint pattern;
    TimePoint march;
    // Text after the seconds is ignored, and day 31 runs three days past 28 February to 3 March.
    ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(L"2023-02-31 10:00:00 and more", pattern, 0));
    ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(L"2023-03-03 10:00:00", march, 0));
    EXPECT_EQ(pattern, march);
    // Out-of-range fields are refused, not normalised: day 31 rolls over in a short month, but day
    // 32, month 0 and hour 24 fail. A T between date and time and missing seconds fail as well.
    for (const wchar_t* refused :
         {L"2024-01-02T10:00:00", L"2024-01-02 10:00", L"2024-01-02 24:00:00",
          L"2024-00-02 10:00:00", L"2024-01-32 10:00:00", L""}) {
        EXPECT_FALSE(parseDefaultPattern<PT_DateTime>(refused, pattern, 0))
            << utils::wideToUtf8(refused);
    }
    // One second before the epoch is a time like any other.
    ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(L"1969-12-31 23:59:59", pattern, 0));
    // In seconds this time is -1, the very value C calls such as mktime return on failure, so it
    // must not be mistaken for an error.
    EXPECT_EQ(pattern.time_since_epoch().count(), -1000000);
}

TEST_F(TimeSetUuidComparatorTest, DateComparisonsAndTexts) {
    const std::wstring written = L"2024-01-02 12:00:00";
    const auto is = make<PT_DateTime>(comparators::is, kStarted, written);
    const auto less = make<PT_DateTime>(comparators::less, kStarted, written);
    const auto greater = make<PT_DateTime>(comparators::greater, kStarted, written);
    const auto isset = make<PT_DateTime>(comparators::isset, kStarted);
    // The provider has no time for this id yet. A comparison then fails instead of being false,
    // while isset treats the missing value as an ordinary False.
    EXPECT_EQ(run(*less), R::Fail);
    EXPECT_EQ(run(*isset), R::False);
    TimePoint noon;
    ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(written, noon, 0));
    provider.times[kStarted] = noon;
    EXPECT_EQ(run(*is), R::True);
    // On equal times both strict comparisons are false.
    EXPECT_EQ(run(*less), R::False);
    EXPECT_EQ(run(*greater), R::False);
    // Ten microseconds are enough to change the answers, so values are not rounded to the whole
    // seconds in which the pattern was written.
    provider.times[kStarted] = noon + std::chrono::microseconds(10);
    EXPECT_EQ(run(*is), R::False);
    EXPECT_EQ(run(*greater), R::True);
    // valueText shows the provider's present value, hence the 10 microseconds; explain and
    // describe below print the pattern.
    EXPECT_EQ(is->valueText(), L"2024-01-02 12:00:00.000010");

    std::wstring text;
    // explain appends to the text, so two calls leave two lines. The isset condition has no
    // written pattern and prints the default one, the epoch.
    is->explain({}, 0, text);
    isset->explain({}, 0, text);
    EXPECT_EQ(text,
              L"  Ev::Started is \"2024-01-02 12:00:00.000000\"\n"
              L"  Ev::Started isset \"1970-01-01 00:00:00.000000\"\n");
    // The value shown is the text passed in, not the one held by the provider.
    EXPECT_EQ(is->describe(L"v"), L"Ev::Started \"v\" is \"2024-01-02 12:00:00.000000\"");
    // Equality goes by content: a separately built condition with the same operator, property and
    // pattern is equal, and another operator is enough to break it.
    EXPECT_TRUE(is->equals(*make<PT_DateTime>(comparators::is, kStarted, written)));
    EXPECT_FALSE(is->equals(*less));
}

TEST_F(TimeSetUuidComparatorTest, SetMembershipInSetOrder) {
    const auto tag = make<PT_StringsSet>(comparators::contains, kTags, L"FOO");
    const auto noTags = make<PT_StringsSet>(comparators::isempty, kTags);
    const auto tagsSet = make<PT_StringsSet>(comparators::isset, kTags);
    // Without a set, contains and isempty both fail, while isset can still answer False.
    EXPECT_EQ(run(*tag), R::Fail);
    EXPECT_EQ(run(*noTags), R::Fail);
    EXPECT_EQ(run(*tagsSet), R::False);
    // An empty set is a present value, so isempty and isset are both true.
    provider.stringSets[kTags] = {};
    EXPECT_EQ(run(*tag), R::False);
    EXPECT_EQ(run(*noTags), R::True);
    EXPECT_EQ(run(*tagsSet), R::True);
    // The s suffix keeps the NULs that a plain literal would lose. They are ignored at the end of
    // an element, so this one matches "foo".
    provider.stringSets[kTags] = {L"bar", L"foo\0\0"s};
    EXPECT_EQ(run(*tag), R::True);
    EXPECT_EQ(run(*noTags), R::False);
    // Parsing lowered the pattern to "foo", but elements are compared as they come. A provider has
    // to deliver lower-case elements for them to match.
    provider.stringSets[kTags] = {L"Foo"};
    EXPECT_EQ(run(*tag), R::False);
    EXPECT_EQ(tag->valueText(), L"Foo");
    // An element of NULs only is not an empty text.
    provider.stringSets[kTags] = {L"\0"s};
    EXPECT_EQ(run(*make<PT_StringsSet>(comparators::contains, kTags, L"")), R::False);
    EXPECT_TRUE(tag->equals(*make<PT_StringsSet>(comparators::contains, kTags, L"foo")));

    const auto net = make<PT_IpV4AddressesSet>(comparators::contains, kPeers, L"10.0.0.0/8");
    const auto host = make<PT_IpV4AddressesSet>(comparators::contains, kPeers, L"10.1.2.4");
    provider.ipv4Sets[kPeers] = {test_support::ipv4("192.168.0.1").s_addr,
                                 test_support::ipv4("10.1.2.3").s_addr};
    EXPECT_EQ(run(*net), R::True);
    EXPECT_EQ(run(*host), R::False);
    const auto net6 = make<PT_IpV6AddressesSet>(comparators::contains, kPeers6, L"2001:db8::/32");
    provider.ipv6Sets[kPeers6] = {test_support::ipv6("::1"), test_support::ipv6("2001:db8::1")};
    EXPECT_EQ(run(*net6), R::True);

    std::uint32_t type = 0;
    ASSERT_TRUE(parseDefaultPattern<PT_DnsResponseTypeSet>(L"AAAA", type, 0));
    EXPECT_EQ(type, 28u);
    ASSERT_TRUE(parseDefaultPattern<PT_DnsResponseTypeSet>(L"cname", type, 0));
    EXPECT_EQ(type, 5u);
    // Record types are written by name; the number is refused even though AAAA is 28.
    EXPECT_FALSE(parseDefaultPattern<PT_DnsResponseTypeSet>(L"28", type, 0));
    const auto aaaa = make<PT_DnsResponseTypeSet>(comparators::contains, kAnswers, L"AAAA");
    const auto mx = make<PT_DnsResponseTypeSet>(comparators::contains, kAnswers, L"MX");
    provider.dnsTypeSets[kAnswers] = {1, 28, 54};
    EXPECT_EQ(run(*aaaa), R::True);
    EXPECT_EQ(run(*mx), R::False);

    // In the set's own order: here numeric order of the addresses as stored.
    EXPECT_EQ(net->valueText(), L"192.168.0.1, 10.1.2.3");
    EXPECT_EQ(net6->valueText(), L"::1, 2001:db8::1");
    // A type without a name is written in decimal and hexadecimal: 54 is 0x36.
    EXPECT_EQ(aaaa->valueText(), L"A, AAAA, 54(0x36)");
    std::wstring text;
    for (const ICondition* condition : {tag.get(), host.get(), aaaa.get(), tagsSet.get()}) {
        condition->explain({}, 0, text);
    }
    EXPECT_EQ(text,
              L"  Ev::Tags contains \"foo\"\n"
              L"  Ev::Peers contains \"10.1.2.4/32\"\n"
              L"  Ev::Answers contains \"AAAA\"\n"
              L"  Ev::Tags isset \"\"\n");
    EXPECT_EQ(aaaa->describe(L"A"), L"Ev::Answers \"A\" contains \"AAAA\"");
}

TEST_F(TimeSetUuidComparatorTest, Uuids) {
    boost::uuids::uuid uuid{};
    EXPECT_FALSE(parseDefaultPattern<PT_Uuid>(L"00000000-0000-0000-0000-000000000000", uuid, 0));
    // Upper case without braces and, below, lower case with braces parse to the same 16 bytes, so
    // the notation plays no part in the comparison.
    const auto is = make<PT_Uuid>(comparators::is, kGuid, L"6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(run(*is), R::Fail);
    ASSERT_TRUE(parseDefaultPattern<PT_Uuid>(L"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", uuid, 0));
    provider.uuids[kGuid] = uuid;
    EXPECT_EQ(run(*is), R::True);
    // Flips the lowest bit of the last byte: c8 becomes c9. One bit is enough to make the UUIDs
    // differ, and valueText shows the c9 while explain keeps the pattern's c8.
    provider.uuids[kGuid].data[15] ^= 1;
    EXPECT_EQ(run(*is), R::False);
    EXPECT_EQ(is->valueText(), L"6ba7b810-9dad-11d1-80b4-00c04fd430c9");
    std::wstring text;
    is->explain({}, 0, text);
    EXPECT_EQ(text, L"  Ev::Guid is \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n");
}

// A provider with a translator still cannot express these types; the refusal names the type.
TEST_F(TimeSetUuidComparatorTest, NoSqlForAnyOfTheseTypes) {
    rules_test::FakeSqlTranslationContext translation;
    // Maps each property to a column, so the refusal must come from the type and not from a
    // provider that has no translator.
    provider.translator = [](const ISqlTranslationContext* context) {
        return std::make_unique<rules_test::FakeSqlTranslator>(
            context,
            [](std::uint32_t) {
                return SqlStringColumn{"c", ""};
            },
            std::vector<JoinStatement>{});
    };
    // A plain array, since a vector's initializer list would have to copy the unique_ptrs.
    // Operators without a pattern are included because they are refused too.
    const std::pair<std::unique_ptr<ICondition>, const char*> cases[] = {
        {make<PT_DateTime>(comparators::isset, kStarted), "PT_DateTime"},
        {make<PT_DateTime>(comparators::less, kStarted, L"2024-01-01 00:00:00"), "PT_DateTime"},
        {make<PT_StringsSet>(comparators::contains, kTags, L"a"), "PT_StringsSet"},
        {make<PT_IpV4AddressesSet>(comparators::isempty, kPeers), "PT_IpV4AddressesSet"},
        {make<PT_IpV6AddressesSet>(comparators::contains, kPeers6, L"::1"), "PT_IpV6AddressesSet"},
        {make<PT_DnsResponseTypeSet>(comparators::isset, kAnswers), "PT_DnsResponseTypeSet"},
        {make<PT_Uuid>(comparators::is, kGuid, L"6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "PT_Uuid"},
    };
    for (const auto& [condition, type] : cases) {
        try {
            condition->convertToSqlStatements({}, CreateProcess, &translation);
            // Records the failure and goes on, so one type that converts does not hide the others.
            ADD_FAILURE() << type << " converted";
        } catch (const UnsupportedRuleSyntax& e) {
            // fmt::format returns a std::string, which makes this a comparison of texts and not of
            // pointers.
            EXPECT_EQ(e.what(),
                      fmt::format("PropertyType<{}>: toSqlComparator not implemented!", type));
        }
    }
}

}  // namespace
}  // namespace rules
