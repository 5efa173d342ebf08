#pragma once
// The descriptions of process, module, file, registry, network, DNS, system API call and
// behavioural events: what a console shows as the event's "arguments". Each function appends
// the items of exactly one description, in reading order, to the list it is given, and
// touches nothing else; it never fails on event contents (an absent process reads "Unknown",
// a value without a name gives an empty name, an endpoint without an IP address gives no
// item). See EventDescription.h for the items.

#include "ETWMonitorCommon/events/EventDescription.h"

class BehavioralEvent;
class CodeInjectionEvent;
class DllLoadEvent;
class DnsResolveEvent;
class DriverEvent;
class FileAttributeEvent;
class FileIoCreateEvent;
class FileIoInfoEvent;
class FileIoReadWriteEvent;
class FileRenameEvent;
class HttpEvent;
class ModuleDropEvent;
class OpenProcessEvent;
class ProcessEvent;
class RegistryEvent;
class SystemApiCallEvent;
class TcpIpEvent;
class TcpIpProtocolIdentifiedEvent;

// The image path and command line of the process, or of its parent for the types 5
// ("Process/Created") and 6 ("Process/DCCreated").
void describeProcessEvent(EventDescription& description, const ProcessEvent& event);
// The target process, then " with 0x00001000 access rights".
void describeOpenProcessEvent(EventDescription& description, const OpenProcessEvent& event);
// The target process, then " (<injection type>)".
void describeCodeInjectionEvent(EventDescription& description, const CodeInjectionEvent& event);
// The key path, with " (Str:<text>)", " (Int:0x<hex>)" or " (Size:<bytes>)" for a value.
void describeRegistryEvent(EventDescription& description, const RegistryEvent& event);
void describeFileIoCreateEvent(EventDescription& description, const FileIoCreateEvent& event);
void describeFileIoInfoEvent(EventDescription& description, const FileIoInfoEvent& event);
void describeFileIoReadWriteEvent(EventDescription& description, const FileIoReadWriteEvent& event);
// "<old path> -> <new path>".
void describeFileRenameEvent(EventDescription& description, const FileRenameEvent& event);
// "<path> [SUID, Executable]": the names of the mode bits that are set.
void describeFileAttributeEvent(EventDescription& description, const FileAttributeEvent& event);
// A link to the module.
void describeDriverEvent(EventDescription& description, const DriverEvent& event);
void describeDllLoadEvent(EventDescription& description, const DllLoadEvent& event);
void describeModuleDropEvent(EventDescription& description, const ModuleDropEvent& event);
// "10.0.0.1:443 (host)" or "[2001:db8::1]:443"; nothing without an IP address.
void describeTcpIpEvent(EventDescription& description, const TcpIpEvent& event);
// "outbound https://10.0.0.1:443 (host)"; the direction word only when known.
void describeTcpIpProtocolIdentifiedEvent(EventDescription& description,
                                          const TcpIpProtocolIdentifiedEvent& event);
void describeHttpEvent(EventDescription& description, const HttpEvent& event);
// "REQUEST: <query>; REPLIES: <answers, or the reply code's text>".
void describeDnsResolveEvent(EventDescription& description, const DnsResolveEvent& event);
// The name of the call or behaviour type; an empty text for a type without a name.
void describeSystemApiCallEvent(EventDescription& description, const SystemApiCallEvent& event);
void describeBehavioralEvent(EventDescription& description, const BehavioralEvent& event);
