/*
 * Describes process, registry, file, module and network events by appending a text, a link or both
 * to the caller's list. Paths are written in full, and names of enumerated values are looked up by
 * number in name tables. A TCP/IP event whose endpoint holds no IP address appends nothing, so
 * callers must accept a list that did not grow.
 */
#include "ETWMonitorCommon/events/EventDescriptionsProcessFileNetwork.h"

#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"

namespace {

constexpr std::uint32_t kProcessCreated = 5;
constexpr std::uint32_t kProcessDcCreated = 6;

void appendPathText(EventDescription& description, const Path& path) {
    appendDescriptionText(description, path.toString(false));
}

// The endpoint with its port, or none when it holds no IP address.
std::optional<std::wstring> endpointText(const IpEndpoint& endpoint) {
    return ipEndpointToWString(endpoint, true);
}

}  // namespace

void describeProcessEvent(EventDescription& description, const ProcessEvent& event) {
    const ProcessInfo* described = event.process.get();
    // For the two creation types the text names the parent instead of the event's own process;
    // other types describe the process itself. A null parent reads "Unknown", just like an event
    // without a process, which is why the null test has to come before the parent is asked for.
    if (described != nullptr &&
        (event.type == kProcessCreated || event.type == kProcessDcCreated)) {
        described = described->parent().get();
    }
    appendDescriptionText(description, processDescriptionText(described));
}

void describeOpenProcessEvent(EventDescription& description, const OpenProcessEvent& event) {
    // The link comes first and the rights follow as a separate text. Their width of ten counts the
    // "0x" prefix, so rights 0x1000 read 0x00001000.
    description.push_back(processLinkOf(event.targetProcess.get()));
    appendDescriptionText(description, fmt::format(" with {:#010x} access rights",
                                                   enumValue(event.processAccessRights)));
}

void describeCodeInjectionEvent(EventDescription& description, const CodeInjectionEvent& event) {
    description.push_back(processLinkOf(event.targetProcess.get()));
    appendDescriptionText(
        description,
        fmt::format(" ({})", findEnumNameOrEmpty(codeInjectionTypeNames(), event.type)));
}

void describeRegistryEvent(EventDescription& description, const RegistryEvent& event) {
    std::wostringstream text;
    text << event.keyPath.toString(false);
    // An event without a value shows the key path alone.
    if (event.value) {
        const RegistryValue& value = *event.value;
        // The form depends on the type the value data holds. Text appears whole and undecorated,
        // and numbers appear in hexadecimal without padding: 255 reads "(Int:0xff)" and -1 reads
        // "(Int:0xffffffffffffffff)".
        if (const auto* string = std::get_if<std::wstring>(&value.data)) {
            text << L" (Str:" << *string << L')';
        } else if (const auto* number = std::get_if<std::int64_t>(&value.data)) {
            // A negative number shows its two's-complement bits.
            text << L" (Int:0x" << std::hex << static_cast<std::uint64_t>(*number) << std::dec
                 << L')';
        } else {
            // Data that is neither text nor a number is not printed; only its recorded size
            // appears, in decimal.
            text << L" (Size:" << value.valueSize << L')';
        }
    }
    appendDescriptionText(description, text.str());
}

void describeFileIoCreateEvent(EventDescription& description, const FileIoCreateEvent& event) {
    appendPathText(description, event.path);
}

void describeFileIoInfoEvent(EventDescription& description, const FileIoInfoEvent& event) {
    appendPathText(description, event.path);
}

void describeFileIoReadWriteEvent(EventDescription& description,
                                  const FileIoReadWriteEvent& event) {
    appendPathText(description, event.path);
}

void describeFileRenameEvent(EventDescription& description, const FileRenameEvent& event) {
    appendDescriptionText(description,
                          event.path.toString(false) + L" -> " + event.newPath.toString(false));
}

void describeFileAttributeEvent(EventDescription& description, const FileAttributeEvent& event) {
    std::wstring text = event.path.toString(false) + L" [";
    // Keeps the separator away from the first name that is actually written, which need not be the
    // first in the table.
    bool first = true;
    for (const EnumNameEntry& mode : fileAttributeFlagNames()) {
        // Names appear in table order. An entry made of several bits matches as soon as one of
        // them is set, and an entry of value 0 never matches. Bits that no entry covers are
        // dropped, so a mode without a known bit ends as "[]".
        if ((event.mode & static_cast<std::uint64_t>(mode.value)) != 0) {
            if (!first) {
                text += L", ";
            }
            text.append(mode.name.begin(), mode.name.end());
            first = false;
        }
    }
    text += L']';
    appendDescriptionText(description, text);
}

void describeDriverEvent(EventDescription& description, const DriverEvent& event) {
    // The whole description is this one link, labelled with the path; the origin marks come from
    // the event's flags. DLL loads and module drops below work the same way.
    description.emplace_back(ModuleLink(event.moduleId, event.moduleOriginFlags, event.driverPath));
}

void describeDllLoadEvent(EventDescription& description, const DllLoadEvent& event) {
    description.emplace_back(ModuleLink(event.moduleId, event.moduleOriginFlags, event.modulePath));
}

void describeModuleDropEvent(EventDescription& description, const ModuleDropEvent& event) {
    description.emplace_back(ModuleLink(event.moduleId, event.moduleOriginFlags, event.path));
}

void describeTcpIpEvent(EventDescription& description, const TcpIpEvent& event) {
    std::optional<std::wstring> text = endpointText(event.endpoint);
    // Nothing is appended here even when a host name is known, because the host name only
    // supplements the endpoint.
    if (!text) {
        return;
    }
    if (!event.hostName.empty()) {
        *text += L" (" + event.hostName.str() + L')';
    }
    appendDescriptionText(description, *text);
}

void describeTcpIpProtocolIdentifiedEvent(EventDescription& description,
                                          const TcpIpProtocolIdentifiedEvent& event) {
    const std::optional<std::wstring> endpoint = endpointText(event.endpoint);
    if (!endpoint) {
        return;
    }
    std::wstring text;
    if (event.isInbound) {
        text = *event.isInbound ? L"inbound " : L"outbound ";
    }
    text += event.protocol.str() + L"://" + *endpoint;
    if (!event.hostName.empty()) {
        text += L" (" + event.hostName.str() + L')';
    }
    appendDescriptionText(description, text);
}

void describeHttpEvent(EventDescription& description, const HttpEvent& event) {
    appendDescriptionText(description, event.url);
}

void describeDnsResolveEvent(EventDescription& description, const DnsResolveEvent& event) {
    // Both labels are written even when the query or the formatted replies are empty, so the item
    // keeps its shape.
    appendDescriptionText(description, L"REQUEST: " + event.query.str() + L"; REPLIES: " +
                                           formatDnsReplies(event, false));
}

void describeSystemApiCallEvent(EventDescription& description, const SystemApiCallEvent& event) {
    appendDescriptionText(description, findEnumNameOrEmpty(systemApiCallTypeNames(), event.type));
}

void describeBehavioralEvent(EventDescription& description, const BehavioralEvent& event) {
    // The lookup goes by the number of the type, so the enumeration's values and the table's
    // entries have to stay in step.
    appendDescriptionText(description, findEnumNameOrEmpty(behavioralEventTypeNames(),
                                                           static_cast<std::int32_t>(event.type)));
}
