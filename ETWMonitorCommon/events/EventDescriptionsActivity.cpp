/*
 * Turns activity events into description items, appending to the caller's list without clearing
 * it. Many functions format a single text, while WMI calls, service events and scheduled tasks mix
 * texts with process or module links. The WMI execution and query functions first collect their
 * items in a list of their own, because the wording depends on whether that list is still empty,
 * and then move them to the end of the caller's list, which may already hold items.
 */
#include "ETWMonitorCommon/events/EventDescriptionsActivity.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "libwardhook/tutils/TextCase.h"

namespace {

// Scripts are shown in full up to this many characters.
constexpr std::size_t kScriptContentLimit = 5000;

std::wstring pathText(const Path& path) {
    return path.toString(false);
}

// The client of a WMI call: its process, the remote machine it came from, and " invoked "
// when either is known.
EventDescription wmiClientItems(bool isLocal, const std::wstring& clientMachineFqdn,
                                const std::shared_ptr<ProcessInfo>& clientProcess) {
    EventDescription items;
    if (clientProcess) {
        items.push_back(processLinkOf(clientProcess.get()));
    }
    // The "@" ties the machine to the process link in front of it, so a machine without a known
    // process stands bare: "@PC1" after a link, "PC1" alone. For a local call the machine is left
    // out even when its name is set.
    if (!isLocal && !clientMachineFqdn.empty()) {
        appendDescriptionText(items,
                              fmt::format(L"{}{}", items.empty() ? L"" : L"@", clientMachineFqdn));
    }
    // An empty result is how the callers learn that no client is known, so the verb must not be
    // added on its own.
    if (!items.empty()) {
        appendDescriptionText(items, " invoked ");
    }
    return items;
}

// Keeps the order of the items and moves their strings; the source's elements must not be read
// afterwards.
void appendAll(EventDescription& description, EventDescription&& items) {
    description.insert(description.end(), std::make_move_iterator(items.begin()),
                       std::make_move_iterator(items.end()));
}

// Only the ASCII letters change: bytes of multi-byte UTF-8 sequences stay as they are,
// whatever the process locale says about single bytes.
std::string asciiUpper(std::string text) {
    // Works on single bytes and never changes the length, so it can run on text already converted
    // to UTF-8.
    std::transform(text.begin(), text.end(), text.begin(), tutils::ascii_toupper);
    return text;
}

}  // namespace

void describeUserLogonActivityEvent(EventDescription& description,
                                    const UserLogonActivityEvent& event) {
    appendDescriptionText(description, event.targetUser.userName);
}

void describeUserRemoteLogonActivityEvent(EventDescription& description,
                                          const UserRemoteLogonActivityEvent& event) {
    std::wstring endpoint;
    if (event.address) {
        // An address that holds no IP gives no text; the host name is not consulted then.
        endpoint = ipEndpointToWString(*event.address, true).value_or(std::wstring());
    } else if (event.hostName) {
        endpoint = *event.hostName;
    }
    const std::wstring& user = event.targetUser.userName;
    // User ann at host PC1 reads "ann (PC1)". When both parts are empty the last branch still
    // appends one empty text, so this event never leaves the description without an item.
    if (!user.empty() && !endpoint.empty()) {
        appendDescriptionText(description, fmt::format(L"{} ({})", user, endpoint));
    } else if (user.empty() && !endpoint.empty()) {
        appendDescriptionText(description, endpoint);
    } else {
        appendDescriptionText(description, user);
    }
}

void describeUserManagementActivityEvent(EventDescription& description,
                                         const UserManagementActivityEvent& event) {
    appendDescriptionText(description, fmt::format(L"{} by {}", event.targetUser.userName,
                                                   event.doneByUser.userName));
}

void describeUserInGroupManagementActivityEvent(EventDescription& description,
                                                const UserInGroupManagementActivityEvent& event) {
    const std::wstring& target =
        event.targetUser.userName.empty() ? event.targetUser.sid : event.targetUser.userName;
    // 5 is "UserAddedToGroup"; every other type reads as a removal.
    const wchar_t* direction = event.type == 5 ? L"to" : L"from";
    // With user ann, group Ops, actor bob and type 5 the text is "ann to Ops by bob"; with type 6
    // it is "ann from Ops by bob".
    appendDescriptionText(description, fmt::format(L"{} {} {} by {}", target, direction,
                                                   event.groupName, event.doneByUser.userName));
}

void describeAmsiTriggerEvent(EventDescription& description, const AmsiTriggerEvent& event) {
    const std::wstring& content = event.scriptContentText();
    // The limit is inclusive: 5000 characters go out whole, while 5001 become the first 5000 plus
    // three dots, 5003 in all. Wide characters are counted before conversion, so the UTF-8 item
    // can be longer in bytes.
    if (content.size() <= kScriptContentLimit) {
        appendDescriptionText(description, content);
        return;
    }
    std::wstring cut = content.substr(0, kScriptContentLimit);
    cut += L"...";
    appendDescriptionText(description, cut);
}

void describeWmiPersistenceEvent(EventDescription& description, const WmiPersistenceEvent& event) {
    // Only an absent user reads "nobody"; a user that is present with an empty name leaves nothing
    // after "Set by".
    const std::wstring setBy = event.triggeringUser ? event.triggeringUser->userName : L"nobody";
    appendDescriptionText(description, fmt::format(L"on \"{}\" invoke \"{}\". Set by {}",
                                                   event.query, event.handler, setBy));
}

void describeWmiExecutionEvent(EventDescription& description, const WmiExecutionEvent& event) {
    EventDescription items =
        wmiClientItems(event.isLocal, event.clientMachineFqdn, event.clientProcess);
    if (event.targetProcess) {
        // Must be read before the target's link is pushed, since the list is not empty after that.
        // Without a client the result reads "app.exe(12) invoked through: "; with one, the
        // client's items already end in " invoked ", so only " through: " follows the target.
        const bool withoutClient = items.empty();
        items.push_back(processLinkOf(event.targetProcess.get()));
        appendDescriptionText(items, withoutClient ? " invoked through: " : " through: ");
    }
    // Added whether or not a client or target is known, so at least this item is present, for
    // example: Win32_Process.Create "cmd".
    appendDescriptionText(
        items, fmt::format(L"{}.{} \"{}\"", event.className, event.methodName, event.commandLine));
    appendAll(description, std::move(items));
}

void describeWmiQueryEvent(EventDescription& description, const WmiQueryEvent& event) {
    EventDescription items =
        wmiClientItems(event.isLocal, event.clientMachineFqdn, event.clientProcess);
    // The client's items end in a space, so this text starts without one and also reads correctly
    // when no client is known.
    appendDescriptionText(items, fmt::format(L"query \"{}\"", event.query));
    appendAll(description, std::move(items));
}

void describeWinServicesActivityEvent(EventDescription& description,
                                      const WinServicesActivityEvent& event) {
    // Activity types other than 0 and 1 append nothing, so the caller's list can come back
    // unchanged.
    switch (event.activityType) {
        case 0:  // Install
            appendDescriptionText(description,
                                  fmt::format(L"\"{}\" installed (", event.serviceName));
            // A link is an item of its own and cannot sit inside a text, so the parentheses around
            // it belong to the texts before and after. The zero flags leave all three origin marks
            // off.
            description.emplace_back(ModuleLink(event.moduleId, 0, event.modulePath));
            appendDescriptionText(description, ")");
            break;
        case 1:  // Start
            appendDescriptionText(description,
                                  fmt::format(L"\"{}\" started as ", event.serviceName));
            // Without a service process this adds the plain text "Unknown" instead of a link, and
            // the sentence still reads through.
            description.push_back(processLinkOf(event.serviceProcess.get()));
            break;
        default:
            break;
    }
}

void describeWinScheduledTaskEvent(EventDescription& description,
                                   const WinScheduledTaskEvent& event) {
    appendDescriptionText(description, fmt::format(L"task \"{}\" added", event.taskName));
    // For other kinds of action get_if returns null, and the description stays at the single text
    // with the task's name.
    if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&event.action)) {
        appendDescriptionText(description, " (");
        description.emplace_back(ModuleLink(exec->moduleId, 0, exec->modulePath));
        appendDescriptionText(description, ")");
    }
}

void describeWinVirtualDiskMountedEvent(EventDescription& description,
                                        const WinVirtualDiskMountedEvent& event) {
    appendDescriptionText(description, fmt::format(L"(\"{}\")", pathText(event.path)));
}

void describeBitsJobAddFileEvent(EventDescription& description, const BitsJobAddFileEvent& event) {
    appendDescriptionText(
        description,
        fmt::format(L"{} was copied to {}", pathText(event.remotePath), pathText(event.localPath)));
}

void describeVolumeShadowCopyDeleteEvent(EventDescription& description,
                                         const VolumeShadowCopyDeleteEvent& event) {
    // The uuid is printed as narrow text in its 36-character hyphenated form, so the UTF-8
    // overload takes the result without a wide conversion.
    appendDescriptionText(description, fmt::format("shadow copy \"{}\" has been removed",
                                                   boost::uuids::to_string(event.shadowId)));
}

void describeUSBMountEvent(EventDescription& description, const USBMountEvent& event) {
    // The parenthesis opened here is closed only by the last item, so the optional parts must stay
    // between the two.
    appendDescriptionText(description, fmt::format("PnP device \"{}\" (Class: \"{}\"",
                                                   asciiUpper(utils::wideToUtf8(event.deviceName)),
                                                   asciiUpper(utils::wideToUtf8(event.className))));
    if (event.vendorAndProduct) {
        // The width of six counts the "0x" prefix, which leaves four digits padded with zeros:
        // 0x4d shows as 0x004d.
        appendDescriptionText(description, fmt::format(", VendorId: {:#06x}, ProductId: {:#06x}",
                                                       event.vendorAndProduct->vendorId,
                                                       event.vendorAndProduct->productId));
    }
    if (event.bluetoothAddress) {
        appendDescriptionText(description,
                              fmt::format(L", Bluetooth Address: {}", *event.bluetoothAddress));
    }
    // Closes the parenthesis in every case. Event type 0 reads "connected" and any other value
    // "disconnected".
    appendDescriptionText(
        description,
        fmt::format(") has been {}", event.eventType == 0 ? "connected" : "disconnected"));
}
