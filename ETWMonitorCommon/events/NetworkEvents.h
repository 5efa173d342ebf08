#pragma once
// Events about network activity: operations on a connection, a recognised application
// protocol and HTTP or TLS requests (all on NetworkEvent, which holds the remote endpoint),
// outbound traffic volume and DNS resolution, with the text of DNS answers that rules,
// descriptions and the text writers share.
//
// Members a constructor does not take start as stated beside them and are set by the
// producer. Host names, protocols, URLs and queries compare without regard to case; a URL keeps
// the case of its path, so its readers lower-case it to compare.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/DnsReplyValue.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/NameTables.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class NetworkEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;

    // The remote side of the connection; no address and port 0 until set.
    IpEndpoint endpoint;
};

class TcpIpEvent : public NetworkEvent {
public:
    TcpIpEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
               std::uint32_t type, const utils::ciwstring& hostName);
    NORVS_EVENT_DISPATCH();

    // tcpIpOperationNames.
    std::uint32_t type;
    // Empty when unknown.
    utils::ciwstring hostName;
};

class TcpIpProtocolIdentifiedEvent : public NetworkEvent {
public:
    TcpIpProtocolIdentifiedEvent(const std::shared_ptr<ProcessInfo>& process,
                                 const Timestamp& timestamp, const utils::ciwstring& hostName,
                                 const utils::ciwstring& protocol, std::optional<bool> isInbound);
    NORVS_EVENT_DISPATCH();

    utils::ciwstring protocol;
    utils::ciwstring hostName;
    // True for a connection accepted from the remote side, false for one opened towards it.
    std::optional<bool> isInbound;
};

class HttpEvent : public NetworkEvent {
public:
    // The URL is kept as utils::eventUrl gives it: scheme and host in lower case, no user
    // information (no password).
    HttpEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
              std::wstring_view url, std::int32_t requestType, std::int32_t status);
    NORVS_EVENT_DISPATCH();

    // httpRequestTypeNames.
    std::int32_t requestType;
    // Compared without regard to case by lower-casing it (the path keeps its case here).
    std::wstring url;
    // The response status.
    std::int32_t status;
};

// How much a process sent in one measured interval.
class OutboundTrafficEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();

    std::chrono::seconds timeInterval{0};
    std::uint64_t dataSize = 0;
    std::uint64_t sentBytesSumTotal = 0;
};

// An IPv4 address (type A), an IPv6 address (AAAA), a record with a name or text value, or
// the type of any other record.
using DnsReply = DnsReplyValue;

class DnsResolveEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();

    // In the order received.
    std::vector<DnsReply> replies;
    utils::ciwstring query;
    std::uint16_t replyCode = 0;
};

// 10 "TcpIpSend" ... 18 "TcpIpCopy".
EnumNameTable tcpIpOperationNames();
// 0 "TlsRequest", 1 "HttpRequest", 2 "HttpsRequest".
EnumNameTable httpRequestTypeNames();

struct DnsTypeName {
    std::uint32_t type;
    std::wstring_view name;
};
// The IANA mnemonics of the record types 1-53, 55-65, 99-109, 249-260, 32768 and 32769.
std::span<const DnsTypeName> dnsTypeNames();

// An empty reply of the record type, for the producer to fill: 0.0.0.0 for A, the all-zero
// address for AAAA, an empty value for NS, CNAME, PTR and TXT, the bare type otherwise.
DnsReply makeDnsReply(std::uint32_t type);
// The mnemonic, or for a type without one its number in decimal and in hexadecimal:
// "54(0x36)".
std::wstring dnsTypeName(std::uint32_t type);
// The type whose mnemonic matches without regard to case; 0 when none does.
std::uint32_t dnsTypeFromName(std::wstring_view name);
// "error: <text> (0x<CODE>)" for a reply code that has a text, else empty. Code 0 ("No
// Error") has a text too.
std::wstring dnsReplyCodeText(std::uint16_t code);
bool hasDnsReplyCodeText(std::uint16_t code);
// The replies as one text, "A 10.0.0.1; CNAME alias", or with `quoted` each item in
// apostrophes (and apostrophes and backslashes in values escaped with a backslash):
// "'A 10.0.0.1'; 'CNAME alias'". Without replies, the reply code's text.
std::wstring formatDnsReplies(const DnsResolveEvent& event, bool quoted);
