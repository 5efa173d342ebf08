// The property value types checked against outside references: python's ipaddress for
// subnet patterns, the C library's locale for lower-casing.

#include <arpa/inet.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rules/conditions/PropertyTypes.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "support/IpTestSupport.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

// Random rule patterns "address/prefix" (the host bits usually set, which rules allow) and
// probes near and far from them; python decides membership with strict=False.
TEST(PropertySubnetOracle, PatternsMatchAsPythonIpaddressDecides) {
    // A fixed seed repeats the generator's sequence, so the case number in a failure message can
    // be looked at again on the next run.
    std::mt19937 rng(7281);
    std::ostringstream script;
    script << "import ipaddress\nfor line in open(0):\n"
              "    net, *probes = line.split()\n"
              "    net = ipaddress.ip_network(net, strict=False)\n"
              "    print(*[int(ipaddress.ip_address(p) in net) for p in probes])\n";
    std::ostringstream input;
    // One row per input line and one answer per probe, in the order written. Python then runs once
    // for the whole batch and its output is matched by position.
    std::vector<std::vector<bool>> ours;
    for (int i = 0; i < 300; ++i) {
        std::vector<bool> answers;
        if (i % 2 == 0) {
            const std::uint32_t address = rng();
            // 0 to 32 inclusive, so that /0, which contains every address, and /32, a single host,
            // both come up.
            const std::uint32_t prefix = rng() % 33;
            const std::string pattern =
                fmt::format("{}/{}", test_support::addressText(AF_INET, &address), prefix);
            PropertyTypePattern<PT_IpAddressV4> parsed;
            ASSERT_TRUE(
                parseDefaultPattern<PT_IpAddressV4>(test_support::wide(pattern), parsed, 0));
            input << pattern;
            // Flips one bit in host order, counted from the low end. The probe stays in the subnet
            // if that bit is a host bit: under /24, bit 7 stays inside and bit 8 leaves it.
            const std::uint32_t nearby = htonl(ntohl(address) ^ (1u << (rng() % 32)));
            // The address itself has to match its own pattern, the nearby one may fall on either
            // side of the prefix, and the random one is mostly far away.
            for (const std::uint32_t probe : {address, nearby, static_cast<std::uint32_t>(rng())}) {
                input << ' ' << test_support::addressText(AF_INET, &probe);
                answers.push_back(
                    PropertyType<PT_IpAddressV4>::compare(comparators::is, probe, parsed));
            }
        } else {
            const auto address = test_support::randomIpv6(rng);
            const std::uint32_t prefix = rng() % 129;
            const std::string pattern =
                fmt::format("{}/{}", test_support::addressText(AF_INET6, address.data()), prefix);
            PropertyTypePattern<PT_IpAddressV6> parsed;
            ASSERT_TRUE(
                parseDefaultPattern<PT_IpAddressV6>(test_support::wide(pattern), parsed, 0));
            input << pattern;
            auto nearby = address;
            const std::size_t bit = rng() % 128;
            // Here the bit is counted from the front of the address: bit 10 is in byte 1 with mask
            // 0x80 >> 2 = 0x20. The probe leaves the subnet when the bit number is below the
            // prefix length.
            nearby[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
            for (const auto& bytes : {address, nearby, test_support::randomIpv6(rng)}) {
                const std::string text = test_support::addressText(AF_INET6, bytes.data());
                input << ' ' << text;
                // The probe is parsed back from the very text python receives, so both sides judge
                // the same address.
                answers.push_back(PropertyType<PT_IpAddressV6>::compare(
                    comparators::is, test_support::ipv6(text.c_str()), parsed));
            }
        }
        input << '\n';
        ours.push_back(answers);
    }
    const auto lines = test_support::runPython(script.str(), input.str());
    // Checked first, because the loop below indexes the lines by our case number.
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::istringstream line(lines[i]);
        for (std::size_t p = 0; p < ours[i].size(); ++p) {
            int inside = -1;
            ASSERT_TRUE(line >> inside);
            EXPECT_EQ(ours[i][p], inside == 1) << "case " << i << " probe " << p;
        }
    }
}

// Rule values and event texts fold through the locale the agent runs in, so letters beyond
// ASCII compare without regard to case once a UTF-8 locale is set.
TEST(PropertyLowerCasing, FollowsTheGlobalLocale) {
    // Set before any pattern is parsed, because parsing does the folding: the pattern holds the
    // lower-case text itself.
    LocaleGuard locale("en_US.UTF-8");
    PropertyTypePattern<PT_CaseInsensitiveString> folded;
    ASSERT_TRUE(parseDefaultPattern<PT_CaseInsensitiveString>(L"\u00c9CLAIR\u0394", folded, 0));
    EXPECT_EQ(folded, L"\u00e9clair\u03b4");

    // The sharp s is a lower-case letter already and stays; S and the A with diaeresis change.
    const DualString pattern(L"Stra\u00dfe \u00c4");
    EXPECT_EQ(pattern.lowered(), L"stra\u00dfe \u00e4");
    EXPECT_TRUE(PropertyType<PT_DualString>::compare(
        comparators::is, DualStringView(std::nullopt, L"stra\u00dfe \u00e4"), pattern));
    // Text in the first slot is compared with case kept, so the capitals make it differ from the
    // pattern even under this locale.
    EXPECT_FALSE(PropertyType<PT_DualString>::compare(
        comparators::is, DualStringView(L"STRA\u00dfE \u00c4", std::nullopt), pattern));

    // The built-in names still have to be recognised under this locale.
    std::uint64_t sidNameUse = 0;
    EXPECT_TRUE(parseSidNameUse(L"WELLKNOWNGROUP", sidNameUse));
    EXPECT_EQ(sidNameUse, 5u);
}

}  // namespace
}  // namespace rules
