// The network handlers: connections (registered at connect or accept, reported once
// established, counted per send, forgotten at close), DNS answers, firewall logs,
// application-protocol identifications and URL requests. Later packets of a connection are
// matched by its id alone, to the process and endpoint its connect packet gave.

#include <cstring>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"

namespace {

constexpr std::uint32_t kTcpIpConnectType = 12;
constexpr std::uint32_t kTcpIpAcceptType = 15;
constexpr int kMaxConnectionHostName = 330;
constexpr std::size_t kMaxDnsRequestLength = 260;
constexpr std::size_t kMaxDnsTextLength = 4000;
constexpr std::size_t kMaxUrlLength = 330;
constexpr std::size_t kMaxFirewallThreatName = 256;
// The count is tested after it is raised and must exceed this limit, so 200 pending sends stay
// unflushed and the 201st triggers the flush in onConnectionSend.
constexpr std::uint32_t kMaxPendingSends = 200;
constexpr std::int64_t kTrafficWindow = 300000000000;  // 300 s in nanoseconds
constexpr std::uint32_t kBlockedUrlStatus = 257;
// This value has all 32 bits set, so it also matches each severity mask below and has to be
// compared before them.
constexpr std::uint32_t kNoSeverity = 4294967295U;

std::uint16_t rawAddressFamily(const std::uint8_t* address) {
    // The family is a little-endian 16-bit value at offset 2 of the raw address. The other readers
    // here take the port from offset 4, IPv4 bytes from offset 6 and IPv6 bytes from offset 10. No
    // length is checked, so the caller must first make sure that the value has kAddressValueSize
    // bytes.
    return hv::loadLe16(address + 2);
}

bool isIpFamily(std::uint16_t family) {
    return family == hv::kAddressFamilyInet || family == hv::kAddressFamilyInet6;
}

RawPacketAttribute requireRawPacketAddress(const RawPacketReader& reader, hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    // Only the exact size is accepted. Callers then copy kAddressValueSize bytes or read at fixed
    // offsets without checking again, so loosening this test would let them read past the value.
    if (!attribute || attribute->length != hv::kAddressValueSize) {
        throw MissingRawPacketProperties({id});
    }
    return *attribute;
}

IpEndpoint endpointOfRawAddress(const std::uint8_t* address) {
    return ipEndpointFromRawAddress(utils::RawAddress(address, hv::kAddressValueSize));
}

// The narrow text of a required attribute (a byte string with its length).
std::string requireRawPacketNarrowText(const RawPacketReader& reader, hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    if (!attribute) {
        throw MissingRawPacketProperties({id});
    }
    std::string text;
    readRawPacketNarrowText(*attribute, text);
    return text;
}

std::wstring cutText(std::wstring text, std::size_t maximum) {
    // The limit counts wchar_t units, not bytes of the original text. Shorter text passes through
    // unchanged, and the by-value parameter lets a caller move its string in.
    if (text.size() > maximum) {
        text.resize(maximum);
    }
    return text;
}

// The DNS reply code of a packet without answers: the extended code when the event model
// names it, else its low four bits when those are named, else 0.
std::uint16_t maskedDnsReplyCode(std::uint32_t value) {
    // For 0x8183 the first test looks up 0x183. If that has no text, the second looks up 0x3 and
    // returns 3 when it is named. The wider mask goes first because the narrower one would lose
    // the extended part.
    if (hasDnsReplyCodeText(static_cast<std::uint16_t>(value & 0xFFF))) {
        return static_cast<std::uint16_t>(value & 0xFFF);
    }
    if (hasDnsReplyCodeText(static_cast<std::uint16_t>(value & 0xF))) {
        return static_cast<std::uint16_t>(value & 0xF);
    }
    return 0;
}

std::optional<machine_data::MacAddress> readFirewallMac(const RawPacketReader& reader,
                                                        hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    RawPacketMacAddress mac;
    // An absent attribute and an unreadable one give the same empty result, so a firewall alarm is
    // still sent without its hardware address.
    if (!attribute || !readRawPacketMacAddress(*attribute, mac)) {
        return std::nullopt;
    }
    return machine_data::MacAddress{mac.address, false};
}

// Severity levels of a firewall log: bit 31 high, 30 medium, 29 low.
std::optional<std::int32_t> firewallSeverityLevel(std::uint32_t severity) {
    // The highest bit set decides: 0xC0000000 gives 3, not 2. With none of the three bits set
    // there is no level, and onFirewallLog sends no alarm.
    if ((severity & 0x80000000U) != 0)
        return 3;
    if ((severity & 0x40000000U) != 0)
        return 2;
    if ((severity & 0x20000000U) != 0)
        return 1;
    return std::nullopt;
}

// Severity levels of a blocked URL: as the firewall's, with bit 28 also low; all bits set
// means no alarm.
std::optional<std::int32_t> urlSeverityLevel(std::optional<std::uint32_t> severity,
                                             std::uint32_t status) {
    // A missing severity still yields an alarm level, unlike a present one with no known bit,
    // which yields none.
    if (!severity) {
        return status == kBlockedUrlStatus ? 2 : 3;
    }
    // This test must stay ahead of the masks: bit 31 is set in this value too, so it would
    // otherwise come out as level 3.
    if (*severity == kNoSeverity)
        return std::nullopt;
    if ((*severity & 0x80000000U) != 0)
        return 3;
    if ((*severity & 0x40000000U) != 0)
        return 2;
    // The mask joins bits 29 and 28, and either one is enough: 0x10000000 and 0x20000000 both give
    // 1.
    if ((*severity & 0x30000000U) != 0)
        return 1;
    return std::nullopt;
}

}  // namespace

bool RawPacketsParser::isConnectionKnown(std::uint64_t connectionId) {
    return connectionsManager_->findConnection(connectionId, receiveTimeCount()).found;
}

void RawPacketsParser::registerConnection(std::uint32_t pid, std::uint64_t connectionId,
                                          const ExtendedTcpIpConnectionInfo& info) {
    // The key has the same type and id that onConnect declares with setResolves, so the two must
    // be changed together.
    resolveDependency(event_dependencies::WaitingConnection{connectionId});
    connectionsManager_->addConnection(pid, connectionId, info, receiveTimeCount());
}

bool RawPacketsParser::isNotAggregatedInboundPort(std::uint16_t port) const {
    for (const std::uint16_t listed : configuration_.notAggregatedInboundPorts) {
        if (listed == port) {
            return true;
        }
    }
    return false;
}

RawPacketsParser::ConnectionIdRead RawPacketsParser::readConnectionId(
    EventHandlerContext& context) {
    // The result says whether the handler may go on, not whether the connection exists. Callers
    // must still look the id up and check `found`.
    const std::uint64_t id = requireRawPacketQword(context.reader, hv::ATT_PROCESS_CONNECTION_ID);
    // Ids seen before the first connect packet, or lower than its id, are dropped at once, since
    // no connect packet is expected for them. With a first id of 40, a packet for 39 is refused
    // without a wait, while 40 and 41 go on.
    if (!firstConnectionId_ || id < *firstConnectionId_) {
        return {false, id};
    }
    // As for an acting process: with nothing queued, a known connection needs no wait set up
    // (callgrind as there: 2,000 ids 0.31 M instructions to 0.17 M).
    if (dependencyQueue_.empty() &&
        (configuration_.connectionStallDuration == 0 || isConnectionKnown(id))) {
        // This is also reached for an unknown id when connectionStallDuration is 0, since waiting
        // is then turned off. The empty queue is required as well: with packets queued, even a
        // known connection takes the full path below.
        return {true, id};
    }
    PacketDependencies dependencies(context);
    dependencies.waitForConnection(id);
    // A true commit() means that the handler must stop here, hence the negation: the caller
    // proceeds only when nothing is left to wait for.
    return {!dependencies.commit(), id};
}

std::optional<ConnectionLookup> RawPacketsParser::findReportableConnection(
    EventHandlerContext& context) {
    // Sends and protocol packets come through here, so those of the product's own processes are
    // dropped in one place. Established and close packets do their own lookup because they must
    // also act on connections of own processes.
    const ConnectionIdRead read = readConnectionId(context);
    if (!read.proceed) {
        return std::nullopt;
    }
    const ConnectionLookup connection =
        connectionsManager_->findConnection(read.connectionId, receiveTimeCount());
    if (!connection.found) {
        logFormatted(log(), ReportingLevelDebug, "Unknown connection id received ({}) for event {}",
                     read.connectionId, hv::rawPacketEventName(context.eventType));
        return std::nullopt;
    }
    if (isOwnProcess(connection.pid())) {
        return std::nullopt;
    }
    return connection;
}

void RawPacketsParser::onConnect(EventHandlerContext& context) {
    const std::uint32_t pid = context.requireProcessPid();
    const std::uint64_t id = requireRawPacketQword(context.reader, hv::ATT_PROCESS_CONNECTION_ID);
    if (pid == 0 && id == 0) {
        return;
    }
    // The library numbers the connections of a run from 0, so 0 is a real first id; only the
    // pid-0 packet above is the placeholder.
    if (!firstConnectionId_) {
        // This is set before commit() can end the handler. Later packets of this connection then
        // pass the range test in readConnectionId and can wait for it, instead of being refused as
        // older than the first id. It is set once and not lowered afterwards.
        firstConnectionId_ = id;
    }
    PacketDependencies dependencies(context);
    // The packet declares which connection it will provide before commit() is called, as
    // readConnectionId makes later packets wait for that same id.
    dependencies.setResolves(event_dependencies::WaitingConnection{id});
    dependencies.waitForProcess(pid);
    if (dependencies.commit()) {
        return;
    }
    ExtendedTcpIpConnectionInfo info;
    const RawPacketAttribute address =
        requireRawPacketAddress(context.reader, hv::ATT_PROCESS_CONNECTION_IP_ADDRESS);
    // The raw bytes are copied into the record because the connection outlives this packet. They
    // are turned into an endpoint only when an event is built.
    std::memcpy(info.address, address.data, hv::kAddressValueSize);
    const bool inbound = context.eventType == hv::EVENT_PROCESS_IP_ACCEPT;
    if (inbound) {
        // An accepted connection is known by the local port it came in on.
        if (const auto local = context.reader.find(hv::ATT_PROCESS_CONNECTION_LOCAL_IP_ADDRESS);
            local && local->length == hv::kAddressValueSize &&
            isIpFamily(rawAddressFamily(local->data))) {
            std::memcpy(info.address + 4, local->data + 4, 2);
        }
    }
    const std::uint16_t family = rawAddressFamily(info.address);
    // Returning here leaves the id unregistered, so later packets that carry it find no
    // connection.
    if (!isIpFamily(family)) {
        logFormatted(log(), ReportingLevelDebug, "Non IP({}) connection received", family);
        return;
    }
    info.inbound = inbound;
    // A missing name becomes an empty string, so the connection is registered with or without one.
    info.hostName = readRawPacketTextLimited(context.reader, hv::ATT_PROCESS_CONNECTION_DNS_NAME,
                                             kMaxConnectionHostName, true)
                        .value_or(std::wstring());
    info.created = receiveTimeCount();
    registerConnection(pid, id, info);
}

void RawPacketsParser::onConnectionEstablished(EventHandlerContext& context) {
    const ConnectionIdRead read = readConnectionId(context);
    if (!read.proceed) {
        return;
    }
    const ConnectionLookup connection =
        connectionsManager_->findConnection(read.connectionId, receiveTimeCount());
    if (!connection.found) {
        logFormatted(log(), ReportingLevelDebug, "Unknown connection id received ({}) for event {}",
                     read.connectionId, hv::rawPacketEventName(context.eventType));
        return;
    }
    const ExtendedTcpIpConnectionInfo* info = connection.info();
    // A connection can be found and still have no info, so `found` alone does not allow reading
    // the address or host name.
    if (info == nullptr) {
        return;
    }
    // The state is updated before the process lookup and the report filters, so it holds even when
    // no event is sent.
    connectionsManager_->markEstablished(connection);
    const auto process = packetProcess(context, connection.pid());
    if (!process) {
        return;
    }
    auto event = std::make_unique<TcpIpEvent>(process, packetTimestamp_,
                                              info->inbound ? kTcpIpAcceptType : kTcpIpConnectType,
                                              utils::ciwstring(info->hostName));
    event->endpoint = endpointOfRawAddress(info->address);
    // Accepts on a listed port skip the tests below, so each one is sent, even for an own process
    // or a repeated address. With 8080 listed, two accepts from the same peer give two events.
    if (event->type == kTcpIpAcceptType && isNotAggregatedInboundPort(event->endpoint.port)) {
        send(std::move(event));
        return;
    }
    if (event->endpoint.port == 0 || isOwnProcess(connection.pid())) {
        return;
    }
    if (operationsManagerFor(process).shouldReport(event->endpoint.address, receiveTimeCount())) {
        send(std::move(event));
    }
}

void RawPacketsParser::onConnectionSend(EventHandlerContext& context) {
    const std::optional<ConnectionLookup> connection = findReportableConnection(context);
    if (!connection) {
        return;
    }
    const std::uint64_t sent =
        requireRawPacketQword(context.reader, hv::ATT_PROCESS_CONNECTION_SENT_BYTES);
    const auto process = packetProcess(context, connection->pid());
    if (!process) {
        return;
    }
    // One reading of the time serves the last send, the window start and the window test, so a
    // window opened by this packet has an age of exactly 0 below.
    const std::int64_t now = receiveTimeCount();
    process->lastSendTime = now;
    process->pendingSentBytes += sent;
    process->sentBytesSumTotal += sent;
    process->pendingSendCount += 1;
    // The window begins with the first counted send and is not moved by later ones, so it measures
    // the age of the oldest pending traffic.
    if (!process->trafficWindowStart) {
        process->trafficWindowStart = now;
    }
    // Any one condition flushes: a process that has exited, a 201st pending send, or a window
    // older than 300 s. The test runs only when a send arrives, so the passing of time alone
    // flushes nothing here.
    if (process->exited || process->pendingSendCount > kMaxPendingSends ||
        now - *process->trafficWindowStart > kTrafficWindow) {
        flushOutboundTraffic(process);
    }
}

void RawPacketsParser::onConnectionClose(EventHandlerContext& context) {
    // The close goes through the same wait as other packets, so it does not overtake a connect
    // packet that is still held. findReportableConnection is not used because it would skip own
    // processes and leave their connections registered.
    const ConnectionIdRead read = readConnectionId(context);
    if (!read.proceed) {
        return;
    }
    const ConnectionLookup connection =
        connectionsManager_->findConnection(read.connectionId, receiveTimeCount());
    if (connection.found) {
        connectionsManager_->removeConnection(connection);
    } else {
        logFormatted(log(), ReportingLevelDebug, "Unknown connection id received ({}) for event {}",
                     read.connectionId, hv::rawPacketEventName(context.eventType));
    }
}

void RawPacketsParser::onProtocolIdentificationFinished(EventHandlerContext& context) {
    if (const auto connection = findReportableConnection(context)) {
        // Unlike a close, this does not remove the connection; later sends and the close still
        // look it up by id.
        connectionsManager_->releaseConnectionInfo(*connection);
    }
}

void RawPacketsParser::onProtocolIdentified(EventHandlerContext& context) {
    const std::optional<ConnectionLookup> connection = findReportableConnection(context);
    if (!connection || connection->info() == nullptr) {
        return;
    }
    const std::wstring protocol =
        requireRawPacketLowerText(context.reader, hv::ATT_FW_APPLICATION_PROTOCOL);
    // The text was read in lower case, so this comparison covers every spelling of the word, and
    // the key below does not depend on case either.
    if (protocol == L"unknown") {
        return;
    }
    const auto process = packetProcess(context, connection->pid());
    if (!process) {
        return;
    }
    const ExtendedTcpIpConnectionInfo& info = *connection->info();
    TcpIpProtocolIdentifiedEvent event(process, packetTimestamp_, utils::ciwstring(info.hostName),
                                       utils::ciwstring(protocol), info.inbound);
    event.endpoint = endpointOfRawAddress(info.address);
    // The port is not part of the key: the same protocol to one address on two ports counts as one
    // operation, while a second protocol to that address is a new one.
    const ProcessOperation key = std::make_pair(protocol, event.endpoint.address);
    if (operationsManagerFor(process).shouldReport(key, receiveTimeCount())) {
        send(event);
    }
}

void RawPacketsParser::parseDnsReplies(EventHandlerContext& context, std::uint32_t pid,
                                       std::vector<DnsReplyValue>& replies) {
    // The packet is walked in order because the type and data attributes repeat, and a reply is
    // known only by position: a type opens a reply and the data after it fills the last one
    // opened. Type, data, type, data gives two replies.
    hv::RawAttributeWalker walker(context.packet.GetData(), context.packet.GetLength());
    while (const auto attribute = walker.next()) {
        if (attribute->id == hv::ATT_DNS_REPLY_TYPE) {
            if (attribute->length == 4) {
                replies.push_back(makeDnsReply(hv::loadLe32(attribute->value)));
            }
            continue;
        }
        // Data ahead of any type has no reply to fill. The empty test also protects the back()
        // calls below, which are undefined on an empty vector.
        if (attribute->id != hv::ATT_DNS_REPLY_DATA || replies.empty()) {
            continue;
        }
        const bool isAddress = attribute->length == hv::kAddressValueSize;
        // The family is read only from a value of full address size. Anything else gets 0, which
        // matches neither family, so the fixed-offset copies below stay within the value.
        const std::uint16_t family = isAddress ? rawAddressFamily(attribute->value) : 0;
        bool filled = false;
        if (auto* v4 = std::get_if<IpV4DnsReply>(&replies.back())) {
            if (family == hv::kAddressFamilyInet) {
                std::memcpy(&v4->address, attribute->value + 6, 4);
                filled = true;
            }
        } else if (auto* v6 = std::get_if<IpV6DnsReply>(&replies.back())) {
            if (family == hv::kAddressFamilyInet6) {
                std::memcpy(&v6->address, attribute->value + 10, 16);
                filled = true;
            }
        } else if (auto* text = std::get_if<TxtDnsReply>(&replies.back())) {
            // The text ends at the first NUL or at the attribute's length. It is lowered before
            // the cut, so the limit applies to the text that is stored.
            text->name = cutText(utils::toLower(utils::utf8ToWide(
                                     rawPacketNarrowUpToNul(attribute->value, attribute->length))),
                                 kMaxDnsTextLength);
            filled = true;
        }
        // A mismatch, such as IPv6 data after an IPv4 type, is only logged. The reply stays in the
        // list as makeDnsReply built it, so the list is not empty and the reply code is not read.
        if (!filled) {
            logFormatted(log(), ReportingLevelError, "Failed to read ATT_DNS_REPLY_DATA for pid {}",
                         pid);
        }
    }
}

void RawPacketsParser::onFirewallDns(EventHandlerContext& context) {
    // A packet without a pid is attributed to process 4, and no wait is set up for it.
    std::uint32_t pid = 4;
    if (const auto packetPid = readRawPacketDword(context.reader, hv::ATT_PROCESS_PID)) {
        pid = *packetPid;
        PacketDependencies dependencies(context);
        dependencies.waitForProcess(pid);
        if (dependencies.commit()) {
            return;
        }
    }
    const std::string query = requireRawPacketNarrowText(context.reader, hv::ATT_DNS_QUERY_NAME);
    const std::wstring request = cutText(utils::utf8ToWide(query), kMaxDnsRequestLength);
    std::vector<DnsReplyValue> replies;
    parseDnsReplies(context, pid, replies);
    std::uint16_t replyCode = 0;
    // The reply code is required only when there are no replies. A packet with answers may lack it
    // and reports 0; one with neither throws.
    if (replies.empty()) {
        replyCode =
            maskedDnsReplyCode(requireRawPacketDword(context.reader, hv::ATT_DNS_REPLY_CODE));
    }
    const auto process = packetProcess(context, pid);
    if (!process) {
        return;
    }
    DnsResolveEvent event(process, packetTimestamp_);
    event.query = utils::ciwstring(request);
    // The replies are copied here because the key below moves them out; swapping the two steps
    // would send an event without answers.
    event.replies = replies;
    event.replyCode = replyCode;
    // The answers are part of the key, so the same name resolved to a different address is a new
    // operation for the process.
    const ProcessOperation key = std::make_pair(request, std::move(replies));
    if (operationsManagerFor(process).shouldReport(key, receiveTimeCount())) {
        send(event);
    }
}

void RawPacketsParser::onFirewallLog(EventHandlerContext& context) {
    std::shared_ptr<ProcessInfo> process;
    const auto pid = readRawPacketDword(context.reader, hv::ATT_PROCESS_PID);
    // The process is optional here. Without a pid, with pid 0, or when the lookup finds nothing,
    // the alarm is still sent with a null process.
    if (pid && *pid != 0) {
        PacketDependencies dependencies(context);
        dependencies.waitForProcess(*pid);
        if (dependencies.commit()) {
            return;
        }
        process = packetProcess(context, *pid);
    }
    const std::uint32_t severity = requireRawPacketDword(context.reader, hv::ATT_FW_LOG_SEVERITY);
    const std::uint32_t firewallEventId =
        requireRawPacketDword(context.reader, hv::ATT_FW_LOG_EVENT_ID);
    const RawPacketAttribute source =
        requireRawPacketAddress(context.reader, hv::ATT_FW_LOG_SRC_IP);
    const RawPacketAttribute destination =
        requireRawPacketAddress(context.reader, hv::ATT_FW_LOG_DST_IP);
    const std::uint32_t protocol = requireRawPacketDword(context.reader, hv::ATT_FW_LOG_PROTOCOL);
    const std::uint32_t flags = requireRawPacketDword(context.reader, hv::ATT_FW_LOG_FLAGS);
    const boost::uuids::uuid detectionId = readDetectionId(context.reader);
    std::wstring threatName;
    if (const auto attribute = context.reader.find(hv::ATT_FW_LOG_THREAT_NAME)) {
        readRawPacketText(*attribute, threatName);
        threatName = cutText(std::move(threatName), kMaxFirewallThreatName);
    }
    if (context.reader.find(hv::ATT_FW_LOG_IFACE_INDEX)) {
        // No interface lookup by index exists on this platform.
        logFormatted(log(), ENOSYS, ReportingLevelError,
                     "Failed getting interface data for ARP detection");
    }
    // The required attributes were all read before this point, so a packet lacking one throws
    // before an alarm is built, even if its severity would have raised none.
    if (const std::optional<std::int32_t> level = firewallSeverityLevel(severity)) {
        FirewallDetectionAlarmEvent alarm(
            process, packetTimestamp_, firewallEventId, static_cast<std::uint16_t>(protocol), flags,
            TriggeredAlarmContext::fromSeverity(*level, detectionId), std::move(threatName));
        alarm.source = endpointOfRawAddress(source.data);
        alarm.destination = endpointOfRawAddress(destination.data);
        alarm.sourceMac = readFirewallMac(context.reader, hv::ATT_FW_LOG_SRC_MAC);
        alarm.destinationMac = readFirewallMac(context.reader, hv::ATT_FW_LOG_DST_MAC);
        send(alarm);
    }
    // This runs whether or not an alarm was sent, but not when the packet was left waiting above.
    consumer_->finish();
}

void RawPacketsParser::onUrlConnection(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    const std::string url = requireRawPacketNarrowText(context.reader, hv::ATT_PROCESS_HTTP_URL);
    const RawPacketAttribute address =
        requireRawPacketAddress(context.reader, hv::ATT_PROCESS_CONNECTION_IP_ADDRESS);
    const std::uint32_t requestType =
        requireRawPacketDword(context.reader, hv::ATT_PROCESS_APP_LEVEL_PROTOCOL);
    const std::uint32_t status = requireRawPacketDword(context.reader, hv::ATT_PROCESS_URL_STATUS);
    std::string referer;
    if (const auto attribute = context.reader.find(hv::ATT_PROCESS_HTTP_REFERER)) {
        readRawPacketNarrowText(*attribute, referer);
    }
    const std::optional<std::uint32_t> severity =
        readRawPacketDword(context.reader, hv::ATT_PROCESS_URL_CONNECTION_LOG_SEVERITY);
    // Cut only once the user information is gone: a cut inside it would hide its end and
    // keep a password.
    const std::wstring eventUrl = cutText(utils::eventUrl(utils::utf8ToWide(url)), kMaxUrlLength);
    const std::wstring eventReferer =
        cutText(utils::eventUrl(utils::utf8ToWide(referer)), kMaxUrlLength);
    // The key is the cut URL in lower case, while the event keeps the original case. URLs that
    // differ only in case, or only beyond the cut, therefore count as one.
    const std::wstring lowerUrl = utils::toLower(eventUrl);

    HttpEvent event(process, packetTimestamp_, eventUrl, static_cast<std::int32_t>(requestType),
                    static_cast<std::int32_t>(status));
    event.endpoint = endpointOfRawAddress(address.data);
    // Asked for every request, so that a blocked one also renews the window when it is due.
    const bool fresh = operationsManagerFor(process).shouldReport(lowerUrl, receiveTimeCount());
    // Only requests with status 0 are held back as repeats. A repeat with status 257 and no
    // severity still sends its event, raises a level 2 alarm and reaches finish().
    if (!fresh && status == 0) {
        return;
    }
    send(event);
    if (status == 0) {
        return;
    }
    if (const std::optional<std::int32_t> level = urlSeverityLevel(severity, status)) {
        // An id is generated when the packet carries none, so each alarm has one.
        const boost::uuids::uuid detectionId = context.reader.find(hv::ATT_DETECTION_EVENT_ID)
                                                   ? readDetectionId(context.reader)
                                                   : utils::generateUuid();
        BlockedAddressAlarmEvent alarm(process, packetTimestamp_, status, eventUrl, eventReferer,
                                       TriggeredAlarmContext::fromSeverity(*level, detectionId));
        alarm.address = event.endpoint;
        send(alarm);
    }
    // Any nonzero status gets here, even when its severity gives no alarm level.
    consumer_->finish();
}
