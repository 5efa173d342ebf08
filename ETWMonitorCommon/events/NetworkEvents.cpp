#include "ETWMonitorCommon/events/NetworkEvents.h"

#include <algorithm>
#include <cwctype>
#include <iterator>

#include <boost/variant/get.hpp>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

namespace {

constexpr std::uint32_t kTypeA = 1;
constexpr std::uint32_t kTypeAaaa = 28;

// From the IANA registry "Resource Record (RR) TYPEs" (DNS Parameters). Two mnemonics differ
// from the registry's spelling: 23 NSAP-PTR is "NSAPPTR" and 255 "*" is "ANY". Obsolete and
// experimental types are kept, since old resolvers still report them; 54 is unassigned.
constexpr DnsTypeName kDnsTypeNames[] = {
    {1, L"A"},         {2, L"NS"},      {3, L"MD"},          {4, L"MF"},
    {5, L"CNAME"},     {6, L"SOA"},     {7, L"MB"},          {8, L"MG"},
    {9, L"MR"},        {10, L"NULL"},   {11, L"WKS"},        {12, L"PTR"},
    {13, L"HINFO"},    {14, L"MINFO"},  {15, L"MX"},         {16, L"TXT"},
    {17, L"RP"},       {18, L"AFSDB"},  {19, L"X25"},        {20, L"ISDN"},
    {21, L"RT"},       {22, L"NSAP"},   {23, L"NSAPPTR"},    {24, L"SIG"},
    {25, L"KEY"},      {26, L"PX"},     {27, L"GPOS"},       {28, L"AAAA"},
    {29, L"LOC"},      {30, L"NXT"},    {31, L"EID"},        {32, L"NIMLOC"},
    {33, L"SRV"},      {34, L"ATMA"},   {35, L"NAPTR"},      {36, L"KX"},
    {37, L"CERT"},     {38, L"A6"},     {39, L"DNAME"},      {40, L"SINK"},
    {41, L"OPT"},      {42, L"APL"},    {43, L"DS"},         {44, L"SSHFP"},
    {45, L"IPSECKEY"}, {46, L"RRSIG"},  {47, L"NSEC"},       {48, L"DNSKEY"},
    {49, L"DHCID"},    {50, L"NSEC3"},  {51, L"NSEC3PARAM"}, {52, L"TLSA"},
    {53, L"SMIMEA"},   {55, L"HIP"},    {56, L"NINFO"},      {57, L"RKEY"},
    {58, L"TALINK"},   {59, L"CDS"},    {60, L"CDNSKEY"},    {61, L"OPENPGPKEY"},
    {62, L"CSYNC"},    {63, L"ZONEMD"}, {64, L"SVCB"},       {65, L"HTTPS"},
    {99, L"SPF"},      {100, L"UINFO"}, {101, L"UID"},       {102, L"GID"},
    {103, L"UNSPEC"},  {104, L"NID"},   {105, L"L32"},       {106, L"L64"},
    {107, L"LP"},      {108, L"EUI48"}, {109, L"EUI64"},     {249, L"TKEY"},
    {250, L"TSIG"},    {251, L"IXFR"},  {252, L"AXFR"},      {253, L"MAILB"},
    {254, L"MAILA"},   {255, L"ANY"},   {256, L"URI"},       {257, L"CAA"},
    {258, L"AVC"},     {259, L"DOA"},   {260, L"AMTRELAY"},  {32768, L"TA"},
    {32769, L"DLV"},
};
static_assert(std::size(kDnsTypeNames) == 89);

// The texts of the IANA "DNS RCODEs" registry; 12-15 are unassigned, and from 16 on the
// codes only travel in extended headers and TSIG/TKEY records.
struct ReplyCodeText {
    std::uint16_t code;
    std::wstring_view text;
};
constexpr ReplyCodeText kReplyCodeTexts[] = {
    {0, L"No Error"},
    {1, L"Format Error"},
    {2, L"Server Failure"},
    {3, L"Non-Existent Domain"},
    {4, L"Not Implemented"},
    {5, L"Query Refused"},
    {6, L"Name Exists when it should not"},
    {7, L"RR Set Exists when it should not"},
    {8, L"RR Set that should exist does not"},
    {9, L"Not Authoritative/Not Authorized"},
    {10, L"Name not contained in zone"},
    {11, L"DSO-TYPE Not Implemented"},
    {16, L"Bad OPT Version"},
    {17, L"Key not recognized"},
    {18, L"Signature out of time window"},
    {19, L"Bad TKEY Mode"},
    {20, L"Duplicate key name"},
    {21, L"Algorithm not supported"},
    {22, L"Bad Truncation"},
    {23, L"Bad/missing Server Cookie"},
};

const ReplyCodeText* findReplyCodeText(std::uint16_t code) {
    const auto row =
        std::find_if(std::begin(kReplyCodeTexts), std::end(kReplyCodeTexts),
                     [code](const ReplyCodeText& entry) { return entry.code == code; });
    return row == std::end(kReplyCodeTexts) ? nullptr : row;
}

void appendEscaped(std::wstring& out, const std::wstring& value) {
    for (wchar_t c : value) {
        if (c == L'\'' || c == L'\\') {
            out += L'\\';
        }
        out += c;
    }
}

void appendAddress(std::wstring& out, const utils::IpAddress& address) {
    std::wstring text;
    if (utils::ipAddressToString(address, text)) {
        out += L' ';
        out += text;
    }
}

}  // namespace

TcpIpEvent::TcpIpEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                       std::uint32_t type, const utils::ciwstring& hostName)
    : NetworkEvent(process, timestamp), type(type), hostName(hostName) {}

TcpIpProtocolIdentifiedEvent::TcpIpProtocolIdentifiedEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
    const utils::ciwstring& hostName, const utils::ciwstring& protocol,
    std::optional<bool> isInbound)
    : NetworkEvent(process, timestamp),
      protocol(protocol),
      hostName(hostName),
      isInbound(isInbound) {}

HttpEvent::HttpEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                     std::wstring_view url, std::int32_t requestType, std::int32_t status)
    : NetworkEvent(process, timestamp),
      requestType(requestType),
      url(utils::eventUrl(url)),
      status(status) {}

EnumNameTable tcpIpOperationNames() {
    static constexpr EnumNameEntry kNames[] = {
        {10, "TcpIpSend"},       {11, "TcpIpReceive"},    {12, "TcpIpConnect"},
        {13, "TcpIpDisconnect"}, {14, "TcpIpRetransmit"}, {15, "TcpIpAccept"},
        {16, "TcpIpReconnect"},  {17, "TcpIpFail"},       {18, "TcpIpCopy"},
    };
    return kNames;
}

EnumNameTable httpRequestTypeNames() {
    static constexpr EnumNameEntry kNames[] = {
        {0, "TlsRequest"}, {1, "HttpRequest"}, {2, "HttpsRequest"}};
    return kNames;
}

std::span<const DnsTypeName> dnsTypeNames() {
    return kDnsTypeNames;
}

DnsReply makeDnsReply(std::uint32_t type) {
    switch (type) {
        case kTypeA:
            return IpV4DnsReply{};
        case kTypeAaaa:
            return IpV6DnsReply{};
        case 2:   // NS
        case 5:   // CNAME
        case 12:  // PTR
        case 16:  // TXT
            return TxtDnsReply{type, {}};
        default:
            return UnsupportedDnsReply{type};
    }
}

std::wstring dnsTypeName(std::uint32_t type) {
    const auto row = std::find_if(std::begin(kDnsTypeNames), std::end(kDnsTypeNames),
                                  [type](const DnsTypeName& entry) { return entry.type == type; });
    if (row != std::end(kDnsTypeNames)) {
        return std::wstring(row->name);
    }
    return fmt::format(L"{}(0x{:x})", type, type);
}

std::uint32_t dnsTypeFromName(std::wstring_view name) {
    const auto sameIgnoringCase = [name](std::wstring_view other) {
        return other.size() == name.size() &&
               std::equal(other.begin(), other.end(), name.begin(), [](wchar_t a, wchar_t b) {
                   return std::towupper(static_cast<std::wint_t>(a)) ==
                          std::towupper(static_cast<std::wint_t>(b));
               });
    };
    for (const DnsTypeName& entry : kDnsTypeNames) {
        if (sameIgnoringCase(entry.name)) {
            return entry.type;
        }
    }
    return 0;
}

bool hasDnsReplyCodeText(std::uint16_t code) {
    return findReplyCodeText(code) != nullptr;
}

std::wstring dnsReplyCodeText(std::uint16_t code) {
    const ReplyCodeText* row = findReplyCodeText(code);
    if (row == nullptr) {
        return {};
    }
    return fmt::format(L"error: {} (0x{:X})", row->text, code);
}

std::wstring formatDnsReplies(const DnsResolveEvent& event, bool quoted) {
    if (event.replies.empty()) {
        return dnsReplyCodeText(event.replyCode);
    }
    const std::wstring_view quote = quoted ? L"'" : L"";
    const std::wstring_view separator = quoted ? L"'; " : L"; ";
    std::wstring text;
    for (const DnsReply& reply : event.replies) {
        text += quote;
        if (const auto* v4 = std::get_if<IpV4DnsReply>(&reply)) {
            text += dnsTypeName(kTypeA);
            appendAddress(text, utils::IpAddress(v4->address));
            text += separator;
        } else if (const auto* v6 = std::get_if<IpV6DnsReply>(&reply)) {
            text += dnsTypeName(kTypeAaaa);
            appendAddress(text, utils::IpAddress(v6->address));
            text += separator;
        } else if (const auto* named = std::get_if<TxtDnsReply>(&reply)) {
            text += dnsTypeName(named->recordType);
            if (!named->name.empty()) {
                text += L' ';
                if (quoted) {
                    appendEscaped(text, named->name);
                } else {
                    text += named->name;
                }
            }
            text += separator;
        } else {
            text += dnsTypeName(std::get<UnsupportedDnsReply>(reply).recordType);
            text += separator;
        }
    }
    // Every item ends in "; "; the last one needs none.
    if (text.size() > 1) {
        text.resize(text.size() - 2);
    }
    return text;
}
