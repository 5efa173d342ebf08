// The group "Network": addresses, port, URL, host name, protocol name and direction of a
// connection, an identified application protocol, an HTTP request or a network detection.
// Every value is copied out of the event at binding, so a read is a member access.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/variant/get.hpp>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

// The IANA names of the IP protocol numbers 0 to 142, lower-cased, by number.
constexpr std::array<std::wstring_view, 143> kFirewallIpProtocolNames{
    L"ipv6 hop-by-hop option",
    L"internet control message protocol",
    L"internet group management protocol",
    L"gateway-to-gateway protocol",
    L"ip in ip (encapsulation)",
    L"internet stream protocol",
    L"transmission control protocol",
    L"core-based trees",
    L"exterior gateway protocol",
    L"interior gateway protocol",
    L"bbn rcc monitoring",
    L"network voice protocol",
    L"xerox pup",
    L"argus",
    L"emcon",
    L"cross net debugger",
    L"chaos",
    L"user datagram protocol",
    L"multiplexing",
    L"dcn measurement subsystems",
    L"host monitoring protocol",
    L"packet radio measurement",
    L"xerox ns idp",
    L"trunk-1",
    L"trunk-2",
    L"leaf-1",
    L"leaf-2",
    L"reliable data protocol",
    L"internet reliable transaction protocol",
    L"iso transport protocol class 4",
    L"bulk data transfer protocol",
    L"mfe network services protocol",
    L"merit internodal protocol",
    L"datagram congestion control protocol",
    L"third party connect protocol",
    L"inter-domain policy routing protocol",
    L"xpress transport protocol",
    L"datagram delivery protocol",
    L"idpr control message transport protocol",
    L"tp++ transport protocol",
    L"il transport protocol",
    L"ipv6 encapsulation",
    L"source demand routing protocol",
    L"routing header for ipv6",
    L"fragment header for ipv6",
    L"inter-domain routing protocol",
    L"resource reservation protocol",
    L"generic routing encapsulation",
    L"dynamic source routing protocol",
    L"burroughs network architecture",
    L"encapsulating security payload",
    L"authentication header",
    L"integrated net layer security protocol",
    L"swipe",
    L"nbma address resolution protocol",
    L"ip mobility (min encap)",
    L"transport layer security protocol",
    L"simple key-management for internet protocol",
    L"icmp for ipv6",
    L"no next header for ipv6",
    L"destination options for ipv6",
    L"any host internal protocol",
    L"cftp",
    L"any local network",
    L"satnet and backroom expak",
    L"kryptolan",
    L"mit remote virtual disk protocol",
    L"internet pluribus packet core",
    L"any distributed file system",
    L"satnet monitoring",
    L"visa protocol",
    L"internet packet core utility",
    L"computer protocol network executive",
    L"computer protocol heart beat",
    L"wang span network",
    L"packet video protocol",
    L"backroom satnet monitoring",
    L"sun nd protocol-temporary",
    L"wideband monitoring",
    L"wideband expak",
    L"international organization for standardization internet protocol",
    L"versatile message transaction protocol",
    L"secure versatile message transaction protocol",
    L"vines",
    L"internet protocol traffic manager or transaction transport protocol",
    L"nsfnet-igp",
    L"dissimilar gateway protocol",
    L"tcf",
    L"eigrp",
    L"open shortest path first",
    L"sprite rpc protocol",
    L"locus address resolution protocol",
    L"multicast transport protocol",
    L"ax.25",
    L"ka9q nos compatible ip over ip tunneling",
    L"mobile internetworking control protocol",
    L"semaphore communications sec. pro",
    L"ethernet-within-ip encapsulation",
    L"encapsulation header",
    L"any private encryption scheme",
    L"gmtp",
    L"ipsilon flow management protocol",
    L"pnni over ip",
    L"protocol independent multicast",
    L"ibm's aris (aggregate route ip switching) protocol",
    L"scps (space communications protocol standards)",
    L"qnx",
    L"active networks",
    L"ip payload compression protocol",
    L"sitara networks protocol",
    L"compaq peer protocol",
    L"ipx in ip",
    L"virtual router redundancy protocol",
    L"pgm reliable transport protocol",
    L"any 0-hop protocol",
    L"layer two tunneling protocol version 3",
    L"d-ii data exchange (ddx)",
    L"interactive agent transfer protocol",
    L"schedule transfer protocol",
    L"spectralink radio protocol",
    L"universal transport interface protocol",
    L"simple message protocol",
    L"simple multicast protocol",
    L"performance transparency protocol",
    L"intermediate system to intermediate system (is-is) protocol over ipv4",
    L"flexible intra-as routing environment",
    L"combat radio transport protocol",
    L"combat radio user datagram",
    L"service-specific connection-oriented protocol in a multilink and connectionless environment",
    L"iplt",
    L"secure packet shield",
    L"private ip encapsulation within ip",
    L"stream control transmission protocol",
    L"fibre channel",
    L"reservation protocol (rsvp) end-to-end ignore",
    L"mobility extension header for ipv6",
    L"lightweight user datagram protocol",
    L"multiprotocol label switching encapsulated in ip",
    L"manet protocols",
    L"host identity protocol",
    L"site multihoming by ipv6 intermediation",
    L"wrapped encapsulating security payload",
    L"robust header compression",
};

// Firewall detections about ARP traffic carry this code, ARP having no IP protocol number.
constexpr std::uint16_t kFirewallArpProtocol = 0x4100;

// The event model's number of an accepted connection.
constexpr std::uint32_t kNetworkTcpIpAcceptCode = 15;

// Empty for a code without a name.
std::wstring_view firewallProtocolName(std::uint16_t code) {
    // Codes 0 to 142 index the table directly, so 6 gives "transmission control protocol" and 142
    // the last entry, while 143 falls through to the ARP check. The bound comes from the array's
    // size, so a longer table needs no change here.
    if (code < kFirewallIpProtocolNames.size()) {
        return kFirewallIpProtocolNames[code];
    }
    // 0x4100 is 16640, far beyond the table, so the ARP code can't collide with an indexed name.
    // Both returned views refer to static text and stay valid after the call.
    return code == kFirewallArpProtocol ? std::wstring_view(L"arp") : std::wstring_view();
}

// Binding and reading are separate steps. setContextImpl runs a visitor that copies one event's
// data into the members, and the getProperty overloads then answer from them, one overload per
// value type. An id asked through the overload of another type yields false, not a conversion. The
// SQL translator below derives from this class and so shares its ids and property table.
class NetworkProvider : public PropertiesProviderCRT<NetworkProvider> {
public:
    using IPropertiesProvider::getProperty;
    // These numbers are the case labels of the getters and of both switches in the translator. A
    // new id needs a row in kProperties, a branch in the getter of its type, and a join and a
    // column in the translator, which otherwise throws for it.
    enum : std::uint32_t {
        IpAddressV4 = 0,
        IpAddressV6 = 1,
        DestinationIpAddressV4 = 2,
        DestinationIpAddressV6 = 3,
        SourceIpAddressV4 = 4,
        SourceIpAddressV6 = 5,
        Port = 6,
        Url = 7,
        Hostname = 8,
        Protocol = 9,
        Inbound = 10,
    };
    // The type in a row has to match the overload that handles the id. Port, for instance, is
    // answered only by the PT_Integer getter; listed under another type, it would reach an
    // overload that returns false for it.
    static constexpr std::array<PropertyRow, 11> kProperties{{
        {IpAddressV4, L"IpAddressV4", PT_IpAddressV4},
        {IpAddressV6, L"IpAddressV6", PT_IpAddressV6},
        {DestinationIpAddressV4, L"DestinationIpAddressV4", PT_IpAddressV4},
        {DestinationIpAddressV6, L"DestinationIpAddressV6", PT_IpAddressV6},
        {SourceIpAddressV4, L"SourceIpAddressV4", PT_IpAddressV4},
        {SourceIpAddressV6, L"SourceIpAddressV6", PT_IpAddressV6},
        {Port, L"Port", PT_Integer},
        {Url, L"Url", PT_CaseInsensitiveString},
        {Hostname, L"Hostname", PT_CaseInsensitiveString},
        {Protocol, L"Protocol", PT_CaseInsensitiveString},
        {Inbound, L"Inbound", PT_Bool},
    }};
    static constexpr std::wstring_view kGroupName = L"Network";
    static constexpr std::array<std::uint8_t, 6> kOperations{
        TcpIpConnect, TcpIpAccept, HttpRequest, DnsRequest, TcpIpProtocolIdentified, Detection};

    // The copy constructor takes the bound flag together with the endpoints and texts, so flag and
    // data agree in the copy. The strings are the clone's own, and resetting one provider leaves
    // the other untouched.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<NetworkProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        // Without a destination address the event is treated as having no network data, and even a
        // text that was filled in is withheld. With an address, a text the event didn't supply
        // still returns true with an empty value: Url after a TCP/IP event is "", not absent.
        if (!hasIpAddress(destination_)) {
            return false;
        }
        switch (id) {
            case Url:
                value = url_;
                return true;
            case Hostname:
                value = hostName_;
                return true;
            case Protocol:
                value = protocol_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        // The port is read from the destination endpoint only; a firewall detection's source port
        // can't be reached through any id.
        if (id != Port || !hasIpAddress(destination_)) {
            return false;
        }
        value = destination_.port;
        return true;
    }
    // Network byte order, as the event holds it.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_IpAddressV4>& value) override {
        // The pointer form of boost::get returns null when the variant holds another type, where
        // the reference form would throw. With an IPv6 destination, IpAddressV4 therefore yields
        // false and IpAddressV6 answers instead.
        const IpEndpoint* endpoint =
            addressEndpoint(id, IpAddressV4, DestinationIpAddressV4, SourceIpAddressV4);
        const in_addr* address =
            endpoint != nullptr ? boost::get<in_addr>(&endpoint->address) : nullptr;
        if (address == nullptr) {
            return false;
        }
        // The four bytes keep their order in memory: bytes 1, 2, 3, 4 read as the integer
        // 0x04030201 on a little-endian machine. A comparison value must be laid out the same way.
        value = address->s_addr;
        return true;
    }
    // A v4-mapped address is an IPv6 address here: the event never folds it.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_IpAddressV6>& value) override {
        // The same lookup as for IPv4 with the other three ids, so an IPv4 id passed to this
        // overload finds no endpoint and returns false.
        const IpEndpoint* endpoint =
            addressEndpoint(id, IpAddressV6, DestinationIpAddressV6, SourceIpAddressV6);
        const in6_addr* address =
            endpoint != nullptr ? boost::get<in6_addr>(&endpoint->address) : nullptr;
        if (address == nullptr) {
            return false;
        }
        value = *address;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        // The address check matters here because false is also a real answer, "outbound". Without
        // it, an event with no address would look like an outgoing connection.
        if (id != Inbound || !hasIpAddress(destination_)) {
            return false;
        }
        value = inbound_;
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        // The lower-cased patterns of this group's case-insensitive properties are compared
        // with lower-case texts: the event's host names and protocols are by their type
        // (utils::ciwstring); a URL keeps the case of its path and is lower-cased here.
        class GetNetworkVisitor : public ConstVisitor {
        public:
            // The visitor writes straight into the provider's private members, which a class local
            // to a member function may do. Each handler sets only what its event carries; the rest
            // keeps its former content, so moving to another event depends on resetContextImpl
            // having cleared the texts and endpoints.
            explicit GetNetworkVisitor(NetworkProvider& provider) : provider_(provider) {}
            bool visitTcpIpEvent(const TcpIpEvent* event) override {
                provider_.destination_ = event->endpoint;
                provider_.hostName_ = event->hostName.str();
                // Type 15 gives true and any other type false. The translator states the same
                // result as constants for accepted and initiated connections, so a change here has
                // to be made there too.
                provider_.inbound_ = event->type == kNetworkTcpIpAcceptCode;
                return true;
            }
            bool visitTcpIpProtocolIdentifiedEvent(
                const TcpIpProtocolIdentifiedEvent* event) override {
                provider_.destination_ = event->endpoint;
                provider_.hostName_ = event->hostName.str();
                provider_.protocol_ = event->protocol.str();
                // The direction is optional in this event. An unknown one reads as outbound, so a
                // rule on Inbound being false also matches connections whose direction was never
                // determined.
                provider_.inbound_ = event->isInbound.value_or(false);
                return true;
            }
            bool visitHttpEvent(const HttpEvent* event) override {
                provider_.destination_ = event->endpoint;
                provider_.url_ = utils::toLower(event->url);
                // An HTTP request counts as outgoing whatever the event says, in agreement with
                // the constant false the translator uses for HttpRequest.
                provider_.inbound_ = false;
                return true;
            }
            bool visitFirewallDetectionAlarmEvent(
                const FirewallDetectionAlarmEvent* event) override {
                provider_.destination_ = event->destination;
                provider_.source_ = event->source;
                // Here the protocol is the IP protocol's full name, not an application protocol:
                // code 17 gives "user datagram protocol", so a rule written for "udp" as the whole
                // text doesn't match. A code without a name leaves the text empty.
                provider_.protocol_ = firewallProtocolName(event->protocol);
                // Only the lowest flag bit is the direction: flags 3 give true, flags 2 give
                // false.
                provider_.inbound_ = (event->flags & 1U) != 0;
                return true;
            }
            bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) override {
                provider_.destination_ = event->address;
                provider_.url_ = utils::toLower(event->url);
                provider_.inbound_ = false;
                return true;
            }

        private:
            NetworkProvider& provider_;
        };
        GetNetworkVisitor visitor(*this);
        // The visitor refers to this provider and lives on the stack, so it serves this one
        // binding. Its handlers return true once they have copied their event.
        return bindToEvent(context, bound_, visitor);
    }
    // Inbound is written by every event that binds and read only beside an address, so it
    // is left as it is.
    void resetContextImpl() override {
        bound_ = false;
        destination_ = {};
        // The source getters test only source_ and never look at the destination. If this were
        // left out, the source of an earlier firewall detection would be reported for a later
        // event that has none.
        source_ = {};
        url_.clear();
        hostName_.clear();
        protocol_.clear();
    }

private:
    // The endpoint whose address answers `id`, when the id is one of the three of its family.
    const IpEndpoint* addressEndpoint(std::uint32_t id, std::uint32_t plain,
                                      std::uint32_t destination, std::uint32_t source) const {
        // The plain and the destination id are two names for one endpoint. In the IPv4 getter ids
        // 0 and 2 give the destination and id 4 the source; any other, such as Port with 6, gives
        // null, which the callers turn into false.
        if (id == plain || id == destination) {
            return &destination_;
        }
        return id == source ? &source_ : nullptr;
    }

    // Handed to bindToEvent on each binding and cleared by the reset. It has to go back to false
    // together with the data, or the flag would vouch for members already emptied.
    bool bound_ = false;
    // Besides the addresses, this endpoint supplies the port and decides whether the texts and the
    // direction can be read at all.
    IpEndpoint destination_;
    // Only firewall detections have one.
    IpEndpoint source_;
    // Held in lower case, because the getter hands it out unchanged for comparison with
    // lower-cased patterns.
    std::wstring url_;
    std::wstring hostName_;
    std::wstring protocol_;
    bool inbound_ = false;
};

// Reads the event row's own tables as the writer fills them: the address as text in its file
// row, the URL or host name in its directory row, the port in the row's small value, the
// protocol and its direction through protocol_events. Conditions on the event's process have
// nothing of this and are refused.
class NetworkProviderSQLTranslator : public NetworkProvider,
                                     public IRulesPropertiesProvidersSQLTranslator {
public:
    // The provider part is default-constructed and bound to no event here; it contributes the ids
    // and the property table, while the SQL comes from the two methods below.
    explicit NetworkProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    // Returns the joins that the column chosen by columnOf for the same id and operation relies
    // on, so the two switches must change together. Left joins keep an event row that has no
    // partner row; its joined columns are then NULL.
    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        switch (id) {
            case IpAddressV4:
            case IpAddressV6:
            case DestinationIpAddressV4:
            case DestinationIpAddressV6:
                // The prefix makes the alias "event_files", the name columnOf puts before
                // fileName. An alias altered on one side only would leave the condition naming an
                // unknown table.
                return {JoinStatementBuilder("files", LeftJoin)
                            .as(fmt::format("{}_files", kNetworkSqlPrefix))
                            .on("fileId", "events.fileId")
                            .build()};
            case Url:
            case Hostname:
                return {JoinStatementBuilder("directories", LeftJoin)
                            .as(fmt::format("{}_directories", kNetworkSqlPrefix))
                            .on("dirId", "events.dirId")
                            .build()};
            case Protocol:
                // The order counts: the second join's condition uses
                // event_protocol_events.protocolId, so that alias has to be introduced first.
                return {protocolEventsJoin(),
                        JoinStatementBuilder("protocols", LeftJoin)
                            .as(fmt::format("{}_protocols", kNetworkSqlPrefix))
                            .on("protocolId",
                                fmt::format("{}_protocol_events.protocolId", kNetworkSqlPrefix))
                            .build()};
            case Port:
                // The port sits in the events row itself, so there is nothing to join.
                return {};
            case Inbound:
                // Only an identified protocol has a stored direction. For the three operations
                // above it the direction follows from the operation, and columnOf answers with a
                // constant that needs no table.
                switch (operation) {
                    case TcpIpConnect:
                    case TcpIpAccept:
                    case HttpRequest:
                        return {};
                    case TcpIpProtocolIdentified:
                        return {protocolEventsJoin()};
                    // DnsRequest and Detection end here although the group lists them among its
                    // operations: a rule on Inbound for either is rejected, not translated into a
                    // condition that silently never matches.
                    default:
                        throw UnsupportedRuleSyntax(
                            "NetworkProviderSQLTranslator::getPropertyTableJoinStatement "
                            "unsupported operation type");
                }
            // The two source address ids arrive here as well as unknown ids, so rules on a source
            // address can be evaluated on an event but not translated to SQL.
            default:
                throw UnsupportedRuleSyntax(
                    "NetworkProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                    "property");
        }
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType operation) override {
        // columnOf runs before the callback, so an unsupported id or operation throws before any
        // comparison text is produced. The resulting condition is valid only in a query that also
        // contains the joins for the same id and operation.
        return toComparison(SQLPropertyAccessStatement(columnOf(id, operation), context()));
    }

private:
    // The tables are always those joined for the event row itself.
    static constexpr std::string_view kNetworkSqlPrefix = "event";

    // Shared by Protocol and Inbound, so both refer to the table by the one alias
    // "event_protocol_events".
    static JoinStatement protocolEventsJoin() {
        return JoinStatementBuilder("protocol_events", LeftJoin)
            .as(fmt::format("{}_protocol_events", kNetworkSqlPrefix))
            .on("eventId", "events.eventId")
            .build();
    }

    // The wrapper type tells the comparison how to treat the column: as an address, a number,
    // lower-case text or a constant.
    static SQLPropertyAccessStatement::Access columnOf(std::uint32_t id, EOperationType operation) {
        switch (id) {
            case IpAddressV4:
            case DestinationIpAddressV4:
                // Both address families read the same text column; only the wrapper type separates
                // them. The plain and destination ids share it, just as addressEndpoint maps both
                // to one endpoint.
                return SqlIpV4Column{fmt::format("{}_files.fileName", kNetworkSqlPrefix)};
            case IpAddressV6:
            case DestinationIpAddressV6:
                return SqlIpV6Column{fmt::format("{}_files.fileName", kNetworkSqlPrefix)};
            case Port:
                return SqlNumberColumn{"events.smallValue"};
            case Url:
            case Hostname:
                // One column serves both ids, since the directory row holds the URL or the host
                // name depending on the event.
                return SqlLowerCaseStringColumn{
                    fmt::format("{}_directories.dirName", kNetworkSqlPrefix), {}};
            case Protocol:
                // Names are stored as reported and compared byte by byte; the rule's pattern
                // is lower-cased.
                return SqlLowerCaseStringColumn{
                    fmt::format("LOWER({}_protocols.name)", kNetworkSqlPrefix), {}};
            case Inbound:
                // Has to accept the same operations as the Inbound branch of the join method. One
                // accepted here but not there would throw at the join; the reverse would throw
                // here after the join was already built.
                switch (operation) {
                    case TcpIpConnect:
                    case HttpRequest:
                        return SqlAlwaysFalse{};
                    case TcpIpAccept:
                        return SqlAlwaysTrue{};
                    case TcpIpProtocolIdentified:
                        // The alias in this expression exists only because the join method adds
                        // protocol_events for this operation.
                        return SqlNumberColumn{
                            fmt::format("{}_protocol_events.inbound", kNetworkSqlPrefix)};
                    default:
                        throw UnsupportedRuleSyntax(
                            "NetworkProviderSQLTranslator::getPropertyConditionStatement "
                            "unsupported operation type");
                }
            default:
                throw UnsupportedRuleSyntax(
                    "NetworkProviderSQLTranslator::getPropertyConditionStatement unsupported "
                    "property");
        }
    }
};

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> NetworkProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    // The context is dereferenced at once, so it must not be null. Refusing here means that no
    // translator exists for a process condition and its methods need not check the target.
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "NetworkProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<NetworkProviderSQLTranslator>(context);
}

}  // namespace

// The class has internal linkage, so this factory is how other code obtains the provider. The
// result is not yet bound and belongs to the caller.
std::unique_ptr<IPropertiesProvider> createNetworkProvider() {
    return std::make_unique<NetworkProvider>();
}

}  // namespace rules
