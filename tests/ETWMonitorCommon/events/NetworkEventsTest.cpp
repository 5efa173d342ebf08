// Network and DNS events: constructor members, deep copies, the DNS record-type names against
// the IANA registry, reply-code texts and the text of DNS answers.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "support/IpTestSupport.h"

namespace {

using event_samples::makeProcessRecord;

using event_samples::kTime;

TEST(NetworkEvents, ConstructorsTakeTheirMembers) {
    const TcpIpEvent tcp(makeProcessRecord(), kTime, 12, utils::ciwstring(L"Example.COM"));
    EXPECT_EQ(tcp.type, 12u);
    EXPECT_EQ(tcp.hostName, utils::ciwstring(L"example.com"));
    EXPECT_FALSE(hasIpAddress(tcp.endpoint));
    EXPECT_EQ(tcp.endpoint.port, 0);
    EXPECT_EQ(findEnumName(tcpIpOperationNames(), 12), "TcpIpConnect");

    const TcpIpProtocolIdentifiedEvent protocol(makeProcessRecord(), kTime,
                                                utils::ciwstring(L"host"), utils::ciwstring(L"ssh"),
                                                std::nullopt);
    EXPECT_EQ(protocol.hostName.str(), L"host");
    EXPECT_EQ(protocol.protocol.str(), L"ssh");
    EXPECT_FALSE(protocol.isInbound.has_value());

    const HttpEvent http(makeProcessRecord(), kTime, L"HTTPS://Eve:Pw@A.Test/Get/Report.PDF", 2,
                         404);
    EXPECT_EQ(http.url, L"https://a.test/Get/Report.PDF");
    EXPECT_EQ(http.requestType, 2);
    EXPECT_EQ(http.status, 404);
    EXPECT_EQ(findEnumName(httpRequestTypeNames(), http.requestType), "HttpsRequest");

    const OutboundTrafficEvent traffic(makeProcessRecord(), kTime);
    EXPECT_EQ(traffic.timeInterval.count(), 0);
    EXPECT_EQ(traffic.dataSize, 0u);
    EXPECT_EQ(traffic.sentBytesSumTotal, 0u);
}

TEST(NetworkEvents, ClonesCopyEndpointsAndRepliesDeeply) {
    TcpIpEvent tcp(makeProcessRecord(), kTime, 10, utils::ciwstring(L"h"));
    tcp.endpoint = *ipEndpointFromText(L"[2001:db8::1]:443");
    auto tcpCopy = tcp.clone();
    tcp.endpoint = IpEndpoint{};
    EXPECT_EQ(ipEndpointToString(static_cast<const TcpIpEvent&>(*tcpCopy).endpoint, true),
              "[2001:db8::1]:443");

    DnsResolveEvent dns(makeProcessRecord(), kTime);
    dns.query = utils::ciwstring(L"example.com");
    dns.replyCode = 3;
    dns.replies.push_back(TxtDnsReply{5, L"alias"});
    auto dnsCopy = dns.clone();
    std::get<TxtDnsReply>(dns.replies[0]).name = L"changed";
    dns.replies.clear();
    const auto& typed = static_cast<const DnsResolveEvent&>(*dnsCopy);
    ASSERT_EQ(typed.replies.size(), 1u);
    EXPECT_EQ(std::get<TxtDnsReply>(typed.replies[0]).name, L"alias");
    EXPECT_EQ(typed.replyCode, 3);
    EXPECT_EQ(typed.query.str(), L"example.com");
}

// The IANA "Resource Record (RR) TYPEs" registry (DNS Parameters) for the covered ranges, in
// its own spelling.
constexpr const char* kIanaRrTypes = R"(1 A
2 NS
3 MD
4 MF
5 CNAME
6 SOA
7 MB
8 MG
9 MR
10 NULL
11 WKS
12 PTR
13 HINFO
14 MINFO
15 MX
16 TXT
17 RP
18 AFSDB
19 X25
20 ISDN
21 RT
22 NSAP
23 NSAP-PTR
24 SIG
25 KEY
26 PX
27 GPOS
28 AAAA
29 LOC
30 NXT
31 EID
32 NIMLOC
33 SRV
34 ATMA
35 NAPTR
36 KX
37 CERT
38 A6
39 DNAME
40 SINK
41 OPT
42 APL
43 DS
44 SSHFP
45 IPSECKEY
46 RRSIG
47 NSEC
48 DNSKEY
49 DHCID
50 NSEC3
51 NSEC3PARAM
52 TLSA
53 SMIMEA
55 HIP
56 NINFO
57 RKEY
58 TALINK
59 CDS
60 CDNSKEY
61 OPENPGPKEY
62 CSYNC
63 ZONEMD
64 SVCB
65 HTTPS
99 SPF
100 UINFO
101 UID
102 GID
103 UNSPEC
104 NID
105 L32
106 L64
107 LP
108 EUI48
109 EUI64
249 TKEY
250 TSIG
251 IXFR
252 AXFR
253 MAILB
254 MAILA
255 *
256 URI
257 CAA
258 AVC
259 DOA
260 AMTRELAY
32768 TA
32769 DLV
)";

TEST(DnsNames, TypeNamesFollowTheIanaRegistry) {
    std::istringstream registry(kIanaRrTypes);
    std::size_t rows = 0;
    for (std::uint32_t type; registry >> type;) {
        std::string mnemonic;
        registry >> mnemonic;
        // Our two spellings: a mnemonic without its hyphen, and the wildcard by its name.
        if (mnemonic == "NSAP-PTR") {
            mnemonic = "NSAPPTR";
        } else if (mnemonic == "*") {
            mnemonic = "ANY";
        }
        EXPECT_EQ(utils::wideToUtf8(dnsTypeName(type)), mnemonic) << type;
        EXPECT_EQ(dnsTypeFromName(utils::utf8ToWide(mnemonic)), type) << mnemonic;
        ++rows;
    }
    EXPECT_EQ(rows, dnsTypeNames().size());
    EXPECT_EQ(rows, 89u);
}

TEST(DnsNames, TypesWithoutANameAndNamesWithoutAType) {
    EXPECT_EQ(dnsTypeName(54), L"54(0x36)");
    EXPECT_EQ(dnsTypeName(0), L"0(0x0)");
    EXPECT_EQ(dnsTypeName(65535), L"65535(0xffff)");
    EXPECT_EQ(dnsTypeName(4294967295u), L"4294967295(0xffffffff)");
    EXPECT_EQ(dnsTypeFromName(L"aaaa"), 28u);
    EXPECT_EQ(dnsTypeFromName(L"Any"), 255u);
    EXPECT_EQ(dnsTypeFromName(L"AAA"), 0u);
    EXPECT_EQ(dnsTypeFromName(L""), 0u);
    EXPECT_EQ(dnsTypeFromName(L"54(0x36)"), 0u);
}

TEST(DnsNames, ReplyCodeTexts) {
    for (std::uint16_t code = 0; code < 30; ++code) {
        const bool hasText = code <= 11 || (code >= 16 && code <= 23);
        EXPECT_EQ(hasDnsReplyCodeText(code), hasText) << code;
        EXPECT_EQ(dnsReplyCodeText(code).empty(), !hasText) << code;
    }
    EXPECT_EQ(dnsReplyCodeText(0), L"error: No Error (0x0)");
    EXPECT_EQ(dnsReplyCodeText(3), L"error: Non-Existent Domain (0x3)");
    EXPECT_EQ(dnsReplyCodeText(23), L"error: Bad/missing Server Cookie (0x17)");
    EXPECT_EQ(dnsReplyCodeText(65535), L"");
}

TEST(DnsNames, EmptyRepliesByRecordType) {
    const DnsReply a = makeDnsReply(1);
    ASSERT_EQ(a.index(), 0u);
    EXPECT_EQ(std::get<IpV4DnsReply>(a).address.s_addr, 0u);
    const DnsReply aaaa = makeDnsReply(28);
    ASSERT_EQ(aaaa.index(), 1u);
    EXPECT_EQ(aaaa, DnsReply(IpV6DnsReply{}));
    for (std::uint32_t named : {2u, 5u, 12u, 16u}) {
        EXPECT_EQ(makeDnsReply(named), DnsReply(TxtDnsReply{named, L""})) << named;
    }
    for (std::uint32_t other : {0u, 6u, 15u, 99u, 255u}) {
        EXPECT_EQ(makeDnsReply(other), DnsReply(UnsupportedDnsReply{other})) << other;
    }
}

TEST(DnsReplies, TextOfTheAnswers) {
    struct Case {
        const char* what;
        std::vector<DnsReply> replies;
        std::uint16_t replyCode;
        std::wstring plain;
        std::wstring quoted;
    };
    const Case cases[] = {
        {"address and alias",
         {IpV4DnsReply{test_support::ipv4("10.0.0.1")}, TxtDnsReply{5, L"alias"}},
         0,
         L"A 10.0.0.1; CNAME alias",
         L"'A 10.0.0.1'; 'CNAME alias'"},
        {"IPv6 address",
         {IpV6DnsReply{test_support::ipv6("2001:db8::1")}},
         0,
         L"AAAA 2001:db8::1",
         L"'AAAA 2001:db8::1'"},
        {"escaped text",
         {TxtDnsReply{16, L"it's a\\b"}},
         0,
         L"TXT it's a\\b",
         L"'TXT it\\'s a\\\\b'"},
        {"named record without value", {TxtDnsReply{99, L""}}, 0, L"SPF", L"'SPF'"},
        {"bare record", {UnsupportedDnsReply{99}}, 0, L"SPF", L"'SPF'"},
        {"unnamed type",
         {UnsupportedDnsReply{54}, UnsupportedDnsReply{15}},
         0,
         L"54(0x36); MX",
         L"'54(0x36)'; 'MX'"},
        // The reply code speaks only when there is no answer.
        {"answers despite an error code", {UnsupportedDnsReply{15}}, 3, L"MX", L"'MX'"},
        {"no answer, no error", {}, 0, L"error: No Error (0x0)", L"error: No Error (0x0)"},
        {"no such domain",
         {},
         3,
         L"error: Non-Existent Domain (0x3)",
         L"error: Non-Existent Domain (0x3)"},
        {"code without text", {}, 14, L"", L""},
    };
    for (const Case& c : cases) {
        DnsResolveEvent event(makeProcessRecord(), kTime);
        event.replies = c.replies;
        event.replyCode = c.replyCode;
        EXPECT_EQ(formatDnsReplies(event, false), c.plain) << c.what;
        EXPECT_EQ(formatDnsReplies(event, true), c.quoted) << c.what;
    }
}

}  // namespace
