// Hash and IP address comparators: patterns read from rule text (addresses checked against
// python's ipaddress), comparisons, texts and SQL.

#include <arpa/inet.h>

#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "support/IpTestSupport.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

using R = EvaluationResult;
using comparators::ComparatorIds;

// The values are positions in the property list given to `provider` below, so both must keep the
// same order: kLocal is 1 and has to meet L"Local". They also pick the slot of a stored value, as
// in `provider.hashes[kDigest]`.
enum HashAddressProperty : std::uint32_t { kDigest, kLocal, kRemote6 };

// GoogleTest builds a new fixture object for each test, so values stored in `provider` and
// switches set on `translation` do not reach the next test.
class HashAddressComparatorTest : public ::testing::Test {
protected:
    rules_test::MockPropertiesProvider provider{
        L"Net", {{L"Digest", PT_Hash}, {L"Local", PT_IpAddressV4}, {L"Remote", PT_IpAddressV6}}};
    rules_test::FakeEvaluationContext context;
    rules_test::FakeSqlTranslationContext translation;

    // Empty text skips the parser and leaves the pattern value-initialized, because the address
    // parsers refuse an empty string. That is how the isempty and isset comparators, which take no
    // operand, are built. The comparator is handed the address of `provider`, so a value stored
    // after this call is seen by the next run().
    template <EPropertyType T>
    std::unique_ptr<ICondition> make(ComparatorIds op, std::uint32_t id, std::wstring_view text) {
        PropertyTypePattern<T> pattern{};
        if (!text.empty()) {
            EXPECT_TRUE(parseDefaultPattern<T>(text, pattern, 0)) << utils::wideToUtf8(text);
        }
        return makePropertyComparator<T>(op, &provider, id, pattern);
    }
    R run(ICondition& condition) { return outcomeResult(condition.evaluate(context, 0)); }
    std::wstring explained(const ICondition& condition) {
        std::wstring text;
        condition.explain({}, 0, text);
        return text;
    }
    // Returns either the SQL or the message of the refusal, so a test can compare both with one
    // string equality; other exceptions still escape. Unlike make(), it parses empty text too,
    // which passes for a hash but would fail the expectation for an address. The column type
    // inside `access` is part of the input, since a column that does not fit T is refused.
    template <EPropertyType T>
    std::string sql(ComparatorIds op, std::wstring_view text,
                    SQLPropertyAccessStatement::Access access) {
        PropertyTypePattern<T> pattern{};
        EXPECT_TRUE(parseDefaultPattern<T>(text, pattern, 0));
        try {
            return PropertyTypeSql<T>::toSqlComparator(
                pattern, op, SQLPropertyAccessStatement(std::move(access), &translation));
        } catch (const UnsupportedRuleSyntax& e) {
            return e.what();
        }
    }
};

TEST_F(HashAddressComparatorTest, HashPatternsValuesAndTexts) {
    std::vector<std::uint8_t> pattern;
    ASSERT_TRUE(parseDefaultPattern<PT_Hash>(L"0aFf1", pattern, 0));
    EXPECT_EQ(pattern, (std::vector<std::uint8_t>{0x0a, 0xff}));  // the odd digit is dropped
    // The x is not taken as a hex digit, and no bytes are left to read without it.
    EXPECT_FALSE(parseDefaultPattern<PT_Hash>(L"0x", pattern, 0));

    const auto is = make<PT_Hash>(comparators::is, kDigest, L"0aff");
    const auto isempty = make<PT_Hash>(comparators::isempty, kDigest, L"");
    // Nothing is stored for Digest yet. A missing value is a Fail even for isempty; only a value
    // that is present can count as empty.
    EXPECT_EQ(run(*is), R::Fail);
    EXPECT_EQ(run(*isempty), R::Fail);
    provider.hashes[kDigest] = {0x0a, 0xff};
    EXPECT_EQ(run(*is), R::True);
    // A trailing zero byte is enough to make the hashes differ, so `is` compares the whole length
    // and not just the bytes of the pattern.
    provider.hashes[kDigest] = {0x0a, 0xff, 0x00};
    EXPECT_EQ(run(*is), R::False);
    EXPECT_EQ(run(*isempty), R::False);
    // A hash of no bytes and one of twenty zero bytes both count as empty, and both are shown as
    // <null>.
    for (const std::size_t zeros : {0u, 20u}) {
        provider.hashes[kDigest].assign(zeros, 0);
        EXPECT_EQ(run(*isempty), R::True);
        EXPECT_EQ(isempty->valueText(), L"<null>");
    }
    // The pattern is printed from its parsed bytes, so the lower-case 0aff of the rule comes out
    // as 0AFF. The empty pattern of isempty prints as <null>.
    EXPECT_EQ(explained(*is), L"  Net::Digest is \"0AFF\"\n");
    EXPECT_EQ(is->describe(L"00"), L"Net::Digest \"00\" is \"0AFF\"");
    EXPECT_EQ(explained(*isempty), L"  Net::Digest isempty \"<null>\"\n");
    // Equality also works on the bytes: 0aff and 0AFF are the same rule, while 0AFF00 has one byte
    // more.
    EXPECT_TRUE(is->equals(*make<PT_Hash>(comparators::is, kDigest, L"0AFF")));
    EXPECT_FALSE(is->equals(*make<PT_Hash>(comparators::is, kDigest, L"0AFF00")));

    // Only `is` with a non-empty pattern on a hash column gives SQL. The isempty case passes "00"
    // rather than "", so it is the operator that is refused there and not an empty pattern.
    EXPECT_EQ(sql<PT_Hash>(comparators::is, L"0aff", SqlHashColumn{"h"}), "h = 0x0AFF");
    EXPECT_EQ(sql<PT_Hash>(comparators::is, L"", SqlHashColumn{"h"}),
              "PropertyType<PT_Hash>::toSqlComparator invalid argument!");
    EXPECT_EQ(sql<PT_Hash>(comparators::isempty, L"00", SqlHashColumn{"h"}),
              "PropertyType<PT_Hash>: toSqlComparator not implemented!");
    EXPECT_EQ(sql<PT_Hash>(comparators::is, L"00", SqlNumberColumn{"h"}),
              "PropertyType<PT_Hash>::toSqlComparator invalid argument!");
}

// Random addresses with prefixes as rules may write them; python reads each with the prefix
// the rule means (a missing, empty, too long or negative one being the full width) and
// prints the network, which the pattern must print too.
TEST_F(HashAddressComparatorTest, AddressPatternsPrintTheNetworkPythonComputes) {
    // The constant seed gives the same addresses on each run, so a failing index can be
    // reproduced.
    std::mt19937 rng(4711);
    // Some of these depend on the family: /40 is too long for IPv4 and becomes /32, but is a valid
    // IPv6 prefix, while /200 is too long for both. A blank or a plus sign before the digits is
    // accepted, so "/ 7" means 7.
    const char* const suffixes[] = {"", "/", "/0", "/40", "/-3", "/ 7", "/+9", "/200"};
    std::string input;
    std::vector<std::wstring> ours;
    // Even rounds are IPv4 and odd ones IPv6. The comparison loop at the end relies on the same
    // parity to choose the property name.
    for (int i = 0; i < 240; ++i) {
        const bool v4 = i % 2 == 0;
        const int width = v4 ? 32 : 128;
        std::string address;
        if (v4) {
            const std::uint32_t bytes = rng();
            address = test_support::addressText(AF_INET, &bytes);
        } else {
            address = test_support::addressText(AF_INET6, test_support::randomIpv6(rng).data());
        }
        // Every third round takes a special suffix. As 3 is odd, these rounds alternate between
        // the families (0, 3, 6 and so on), so both get them. The modulus width + 1 lets the
        // ordinary prefixes reach both 0 and the full width.
        const std::string suffix = i % 3 == 0 ? suffixes[rng() % std::size(suffixes)]
                                              : fmt::format("/{}", rng() % (width + 1));
        const std::wstring text = test_support::wide(address + suffix);
        if (v4) {
            InAddrSubnet pattern;
            // A fatal assertion, because going on after a refused text would compare a pattern
            // that was never filled.
            ASSERT_TRUE(parseDefaultPattern<PT_IpAddressV4>(text, pattern, 0)) << address + suffix;
            ours.push_back(
                makePropertyComparator<PT_IpAddressV4>(comparators::is, &provider, kLocal, pattern)
                    ->describe(L"x"));
        } else {
            In6AddrSubnet pattern;
            ASSERT_TRUE(parseDefaultPattern<PT_IpAddressV6>(text, pattern, 0)) << address + suffix;
            ours.push_back(makePropertyComparator<PT_IpAddressV6>(comparators::is, &provider,
                                                                  kRemote6, pattern)
                               ->describe(L"x"));
        }
        // The slash is cut off before the suffix goes to python. An empty suffix must start at 0,
        // since substr(1) on an empty string throws std::out_of_range.
        input += address + '\t' + suffix.substr(suffix.empty() ? 0 : 1) + '\t' +
                 std::to_string(width) + '\n';
    }
    const auto lines = test_support::runPython(
        "import ipaddress, sys\n"
        "for line in sys.stdin:\n"
        "    parts = line.split('\\t')\n"
        "    address, prefix, width = parts[0], parts[1].strip(), int(parts[2])\n"
        "    p = int(prefix) if prefix else width\n"
        "    p = width if p < 0 or p > width else p\n"
        "    print(ipaddress.ip_network(f'{address}/{p}', strict=False))\n",
        input);
    // Must be fatal, as the loop below indexes `lines` by the size of `ours`.
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const std::wstring expected =
            i % 2 == 0 ? L"Net::Local \"x\" is \"" : L"Net::Remote \"x\" is \"";
        EXPECT_EQ(ours[i], expected + test_support::wide(lines[i]) + L"\"") << i;
    }
}

TEST_F(HashAddressComparatorTest, AddressTextsRefused) {
    // A blank is refused after the address, after the prefix and where the prefix is all blank,
    // although "/" alone and "/ 7" are accepted in the test above. A second slash and an address
    // of the other family are refused as well.
    for (const wchar_t* text : {L"10.0.0.0/8 ", L"10.0.0.0 ", L"localhost", L"10.0.0.0/x", L"/8",
                                L"", L"10.0.0.0/8/8", L"::1", L"10.0.0.0/ "}) {
        InAddrSubnet pattern;
        EXPECT_FALSE(parseDefaultPattern<PT_IpAddressV4>(text, pattern, 0))
            << utils::wideToUtf8(text);
    }
    // An IPv4 text is not turned into a mapped IPv6 address, and a zone name after % is not
    // skipped.
    In6AddrSubnet v6;
    EXPECT_FALSE(parseDefaultPattern<PT_IpAddressV6>(L"10.0.0.1", v6, 0));
    EXPECT_FALSE(parseDefaultPattern<PT_IpAddressV6>(L"fe80::1%eth0", v6, 0));
    // Text after a NUL is not part of the rule value.
    EXPECT_TRUE(parseDefaultPattern<PT_IpAddressV6>(std::wstring(L"::1\0junk", 8), v6, 0));
}

TEST_F(HashAddressComparatorTest, AddressComparisonsAndTexts) {
    const auto is = make<PT_IpAddressV4>(comparators::is, kLocal, L"10.1.2.3/8");
    const auto isempty = make<PT_IpAddressV4>(comparators::isempty, kLocal, L"");
    const auto isset = make<PT_IpAddressV4>(comparators::isset, kLocal, L"");
    // With no address stored, `is` cannot decide and fails, but isset has a definite answer,
    // False.
    EXPECT_EQ(run(*is), R::Fail);
    EXPECT_EQ(run(*isset), R::False);
    provider.ipv4Addresses[kLocal] = test_support::ipv4("10.200.0.1").s_addr;
    EXPECT_EQ(run(*is), R::True);
    EXPECT_EQ(run(*isempty), R::False);
    EXPECT_EQ(is->valueText(), L"10.200.0.1");
    // The all-zero address counts as empty, just as :: does for IPv6 below.
    provider.ipv4Addresses[kLocal] = 0;
    EXPECT_EQ(run(*isempty), R::True);
    EXPECT_TRUE(is->equals(*make<PT_IpAddressV4>(comparators::is, kLocal, L"10.9.9.9/8")));
    EXPECT_FALSE(is->equals(*make<PT_IpAddressV4>(comparators::is, kLocal, L"10.9.9.9/9")));

    const auto is6 = make<PT_IpAddressV6>(comparators::is, kRemote6, L"2001:db8::1/32");
    const auto isempty6 = make<PT_IpAddressV6>(comparators::isempty, kRemote6, L"");
    // Only the first 32 bits, 2001:db8, are compared, so the ffff in the third group does not
    // matter.
    provider.ipv6Addresses[kRemote6] = test_support::ipv6("2001:db8:ffff::9");
    EXPECT_EQ(run(*is6), R::True);
    EXPECT_EQ(run(*isempty6), R::False);
    provider.ipv6Addresses[kRemote6] = test_support::ipv6("::");
    EXPECT_EQ(run(*isempty6), R::True);
    EXPECT_EQ(isempty6->valueText(), L"::");

    // Operators without an operand still print their untouched pattern, which reads as the zero
    // address with prefix 0. Those with one print the masked network and not the address as
    // written.
    EXPECT_EQ(explained(*is) + explained(*isset) + explained(*isempty6) + explained(*is6),
              L"  Net::Local is \"10.0.0.0/8\"\n"
              L"  Net::Local isset \"0.0.0.0/0\"\n"
              L"  Net::Remote isempty \"::/0\"\n"
              L"  Net::Remote is \"2001:db8::/32\"\n");
    EXPECT_EQ(explained(*make<PT_IpAddressV6>(comparators::isset, kRemote6, L"")),
              L"  Net::Remote isset \"::/0\"\n");
    EXPECT_EQ(isset->describe(L"1.2.3.4"), L"Net::Local isset \"1.2.3.4\"");
    // A missing value is described as !set whatever the operator; with a value, the operator and
    // the text are shown.
    EXPECT_EQ(isset->describe(std::nullopt), L"Net::Local !set");
}

// The IPv4 SQL run by SQLite, with the two database functions written in python: every row
// must be selected exactly when python's ipaddress puts the address in the rule's subnet.
TEST_F(HashAddressComparatorTest, Ipv4SqlSelectsWhatPythonCountsAsInside) {
    translation.expandMacros = true;
    std::mt19937 rng(90210);
    std::string input;
    for (int i = 0; i < 300; ++i) {
        const std::uint32_t address = rng();
        // Covers 0 to 32 inclusive, both ends being the edge cases of the mask.
        const std::uint32_t prefix = rng() % 33;
        const std::string subnet =
            fmt::format("{}/{}", test_support::addressText(AF_INET, &address), prefix);
        const std::string condition =
            sql<PT_IpAddressV4>(comparators::is, test_support::wide(subnet), SqlIpV4Column{"v"});
        // Flips one bit, counted in host order, to get an address close to the subnet's edge. With
        // prefix 24, flipping bit 7 stays inside and flipping bit 8 leaves it; a purely random
        // probe would seldom come that near.
        const std::uint32_t nearby = htonl(ntohl(address) ^ (1u << (rng() % 32)));
        for (const std::uint32_t probe : {address, nearby, static_cast<std::uint32_t>(rng())}) {
            // The generated SQL travels as a tab-separated field, so it must contain neither a tab
            // nor a newline.
            input += condition + '\t' + test_support::addressText(AF_INET, &probe) + '\t' + subnet +
                     '\n';
        }
    }
    // The norvs. qualifier is removed because the two functions are registered under their bare
    // names. The subquery supplies the column v that the generated condition refers to. SQLite
    // binds & tighter than =, so both sides are masked before they are compared.
    const auto lines = test_support::runPython(
        "import ipaddress, sqlite3, sys\n"
        "db = sqlite3.connect(':memory:')\n"
        "db.create_function('IS_IPV4', 1, lambda t: int(ipaddress.ip_address(t).version == 4))\n"
        "db.create_function('INET_ATON', 1, lambda t: int(ipaddress.IPv4Address(t)))\n"
        "for line in sys.stdin:\n"
        "    sql, value, subnet = line.rstrip('\\n').split('\\t')\n"
        "    sql = sql.replace('norvs.', '')\n"
        "    got = db.execute('SELECT (' + sql + ') FROM (SELECT ? AS v)', "
        "(value,)).fetchone()[0]\n"
        "    inside = ipaddress.ip_address(value) in ipaddress.ip_network(subnet, strict=False)\n"
        "    print('ok' if got == int(inside) else 'differs: ' + line.strip())\n",
        input);
    // 300 subnets with three probes each; without this check a script that stopped early would
    // pass.
    ASSERT_EQ(lines.size(), 900u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line, "ok");
    }
}

TEST_F(HashAddressComparatorTest, AddressSql) {
    translation.expandMacros = true;
    // The address stays as the rule wrote it, host bits included, so the mask has to be applied to
    // both sides.
    EXPECT_EQ(sql<PT_IpAddressV4>(comparators::is, L"192.168.1.7/24", SqlIpV4Column{"a"}),
              "norvs.IS_IPV4(a) = 1 AND norvs.INET_ATON(a) & 0xffffff00 = "
              "norvs.INET_ATON('192.168.1.7') & 0xffffff00");
    // Prefix 0 gives an empty mask: both sides become 0 and only the IS_IPV4 test still restricts
    // rows. Shifting a 32-bit value by 32 is undefined in C++, so a mask computation must handle
    // this prefix with care.
    EXPECT_EQ(sql<PT_IpAddressV4>(comparators::is, L"10.0.0.1/0", SqlIpV4Column{"a"}),
              "norvs.IS_IPV4(a) = 1 AND norvs.INET_ATON(a) & 0x0 = "
              "norvs.INET_ATON('10.0.0.1') & 0x0");
    // The IPv6 mask is written as 32 hex digits, so /64 sets the first sixteen to f. Without a
    // prefix all are f, and /1 sets just the top bit, giving a leading 8.
    EXPECT_EQ(sql<PT_IpAddressV6>(comparators::is, L"2001:db8::1/64", SqlIpV6Column{"a"}),
              "norvs.fnCompareIPv6(a, '2001:db8::1', 0xffffffffffffffff0000000000000000) = 1");
    EXPECT_EQ(sql<PT_IpAddressV6>(comparators::is, L"::1", SqlIpV6Column{"a"}),
              "norvs.fnCompareIPv6(a, '::1', 0xffffffffffffffffffffffffffffffff) = 1");
    EXPECT_EQ(sql<PT_IpAddressV6>(comparators::is, L"::1/1", SqlIpV6Column{"a"}),
              "norvs.fnCompareIPv6(a, '::1', 0x80000000000000000000000000000000) = 1");
    // A valid address is passed although isempty ignores it, because sql() expects its text to
    // parse.
    EXPECT_EQ(sql<PT_IpAddressV4>(comparators::isempty, L"1.2.3.4", SqlIpV4Column{"a"}),
              "PropertyType<PT_IpAddressV4>: toSqlComparator not implemented!");
    EXPECT_EQ(sql<PT_IpAddressV4>(comparators::is, L"1.2.3.4", SqlIpV6Column{"a"}),
              "PropertyType<PT_IpAddressV4>::toSqlComparator invalid argument!");
    EXPECT_EQ(sql<PT_IpAddressV6>(comparators::isset, L"::1", SqlIpV6Column{"a"}),
              "PropertyType<PT_IpAddressV6>: toSqlComparator not implemented!");
    EXPECT_EQ(sql<PT_IpAddressV6>(comparators::is, L"::1", SqlIpV4Column{"a"}),
              "PropertyType<PT_IpAddressV6>::toSqlComparator invalid argument!");
    // Changed last, since later sql() calls in this test would see it as well. The same `is` on
    // the same column gave SQL above, so the refusal comes from the database type alone.
    translation.handler.dbms = EDbmsType::MsSql;
    EXPECT_EQ(sql<PT_IpAddressV6>(comparators::is, L"::1", SqlIpV6Column{"a"}),
              "PropertyType<PT_IpAddressV6>: toSqlComparator not implemented for MicrosoftSQL!");
}

}  // namespace
}  // namespace rules
