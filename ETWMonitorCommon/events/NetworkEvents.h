#pragma once
// Events about network activity: operations on a connection, a recognised application
// protocol and HTTP or TLS requests (all on NetworkEvent, which holds the remote endpoint),
// outbound traffic volume and DNS resolution.

#include "ETWMonitorCommon/events/BaseEvent.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class NetworkEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
};

class TcpIpEvent : public NetworkEvent {
public:
    using NetworkEvent::NetworkEvent;
    NORVS_EVENT_DISPATCH();
};

class TcpIpProtocolIdentifiedEvent : public NetworkEvent {
public:
    using NetworkEvent::NetworkEvent;
    NORVS_EVENT_DISPATCH();
};

class HttpEvent : public NetworkEvent {
public:
    using NetworkEvent::NetworkEvent;
    NORVS_EVENT_DISPATCH();
};

class OutboundTrafficEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class DnsResolveEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};
