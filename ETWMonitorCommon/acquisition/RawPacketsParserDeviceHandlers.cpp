// Virtual-disk mounts, background transfer files, device arrivals and removals, and
// sensitive system calls. A system call is reported once per process and kind: a process
// polling key state would otherwise flood the event stream.

#include <array>
#include <cstdint>
#include <string>

#include <boost/algorithm/string/split.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"

namespace {

// Turns raw packets into events: a handler settles on a process, reads the packet's attributes,
// fills an event and passes it to send. Without a process it stops and sends nothing. Disk mounts
// and transfer files get their process through optionalActingProcess, which may leave the packet
// waiting, while device changes go straight to the system's process. System calls must also pass
// markSystemApiCall, whose memory of earlier reports is kept in reportedSystemApiCalls_ between
// packets.
constexpr std::uint32_t kDevicePid = 4;
constexpr int kMaxDeviceText = 256;
constexpr std::size_t kMaxInterfaceName = 256;
constexpr std::size_t kMaxInterfacePath = 512;
constexpr std::size_t kMaxReportedApiCallProcesses = 255;
constexpr std::uint32_t kFirstSystemApiCallEvent = 0x10f;
constexpr std::uint16_t kUnknownSystemApiCall = 16;
// By event id from 0x10f; 16 marks the ids of this range that are not system calls.
constexpr std::array<std::uint16_t, 18> kSystemApiCallKinds = {
    0, 1, 2, 3, 4, 5, 16, 16, 16, 6, 7, 8, 9, 10, 11, 12, 21845, 21846};

// The table is indexed by distance from the first id: 0x118 gives index 9 and so kind 6. An id
// below 0x10f wraps to a huge unsigned index, and 0x121 gives 18, one past the end; both yield
// kUnknownSystemApiCall without reading the table.
std::uint16_t systemApiCallKind(std::uint32_t eventId) {
    const std::uint32_t index = eventId - kFirstSystemApiCallEvent;
    return eventId >= kFirstSystemApiCallEvent && index < kSystemApiCallKinds.size()
               ? kSystemApiCallKinds[index]
               : kUnknownSystemApiCall;
}

}  // namespace

bool RawPacketsParser::markSystemApiCall(std::uint32_t pid, std::uint32_t kind) {
    // Bounds the memory by dropping all of it at once. With 255 processes held, the next call
    // empties the map even if its own pid is among them, so kinds already reported can be reported
    // once more.
    if (reportedSystemApiCalls_.size() >= kMaxReportedApiCallProcesses) {
        reportedSystemApiCalls_.clear();
    }
    std::uint16_t& seen = reportedSystemApiCalls_[pid];
    const std::uint32_t bit = systemApiCallBitIndex(kind);
    if (bit >= kSystemApiCallTypeCount) {
        // No set to keep it in: such a call would be reported every time.
        return true;
    }
    // One bit per kind: for bit index 3 the mask is 8, so a first call turns 0 into 8 and returns
    // true, and the next finds the bit set and returns false. The range check above must come
    // before this shift.
    const auto mask = static_cast<std::uint16_t>(1U << bit);
    if ((seen & mask) != 0) {
        return false;
    }
    seen = static_cast<std::uint16_t>(seen | mask);
    return true;
}

// The pid is optional here: a packet without one waits for no process and is put down to
// kDevicePid. An empty result tells the handler to stop, either because the packet now has to wait
// or because no process was found.
std::shared_ptr<ProcessInfo> RawPacketsParser::optionalActingProcess(EventHandlerContext& context) {
    const auto pid = readRawPacketDword(context.reader, hv::ATT_PROCESS_PID);
    PacketDependencies dependencies(context);
    if (pid) {
        dependencies.waitForProcess(*pid);
    }
    if (dependencies.commit()) {
        return {};
    }
    return packetProcess(context, pid.value_or(kDevicePid));
}

void RawPacketsParser::onVirtualDiskMounted(EventHandlerContext& context) {
    DetectionObject object = readDetectionObjectPath(context, hv::ATT_VHDMP_MOUNTPOINT);
    const auto process = optionalActingProcess(context);
    if (!process) {
        return;
    }
    WinVirtualDiskMountedEvent event(process, packetTimestamp_, std::move(object.path));
    send(event);
}

void RawPacketsParser::onBitsJobAddFile(EventHandlerContext& context) {
    const auto process = optionalActingProcess(context);
    if (!process) {
        return;
    }
    UserInfo owner;
    // The name must be set before the cache sees the owner, and both must happen before the owner
    // is moved into the event below.
    owner.userName = requireRawPacketLowerText(context.reader, hv::ATT_PROCESS_BITS_JOB_OWNER);
    // No account database to find the owner's SID here: the cache keys it by the empty SID.
    sidCache_.sync(owner);
    std::wstring title = requireRawPacketText(context.reader, hv::ATT_PROCESS_BITS_JOB_TITLE);
    const std::uint64_t fileCount =
        requireRawPacketQword(context.reader, hv::ATT_PROCESS_BITS_FILE_COUNT);
    const std::wstring remote =
        requireRawPacketText(context.reader, hv::ATT_PROCESS_BITS_REMOTE_NAME);
    const std::wstring local =
        requireRawPacketText(context.reader, hv::ATT_PROCESS_BITS_LOCAL_NAME);
    BitsJobAddFileEvent event(process, packetTimestamp_, std::move(owner), std::move(title),
                              fileCount, Path::fromText(local, kOsKindAny),
                              Path::fromText(remote, kOsKindAny));
    send(event);
}

void RawPacketsParser::onUsbMount(EventHandlerContext& context) {
    // Device changes belong to no process and wait for nothing: they are the system's.
    const auto process = packetProcess(context, kDevicePid);
    if (!process) {
        return;
    }
    const auto eventType =
        static_cast<std::int32_t>(requireRawPacketDword(context.reader, hv::ATT_PNP_EVENT_TYPE));
    USBDeviceInfo device;
    device.deviceName = utils::toLower(requireRawPacketTextLimited(
        context.reader, hv::ATT_PNP_DEVICE_NAME, kMaxDeviceText, false));
    device.className = utils::toLower(
        requireRawPacketTextLimited(context.reader, hv::ATT_PNP_CLASS_NAME, kMaxDeviceText, false));
    const std::uint32_t vendor =
        readRawPacketDword(context.reader, hv::ATT_PNP_VENDOR_ID).value_or(0);
    const std::uint32_t product =
        readRawPacketDword(context.reader, hv::ATT_PNP_PRODUCT_ID).value_or(0);
    // A missing id reads as 0, and the pair is left unset only when both are 0. A vendor of 1000
    // with no product is still kept, as {1000, 0}.
    if (vendor != 0 || product != 0) {
        device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{vendor, product};
    }
    if (auto bluetooth = readRawPacketTextLimited(context.reader, hv::ATT_PNP_BLUETOOTH_ID,
                                                  kMaxDeviceText, false)) {
        device.bluetoothAddress = utils::toLower(std::move(*bluetooth));
    }
    const std::wstring interfaces = requireRawPacketText(context.reader, hv::ATT_PNP_INTERFACES);
    // Splitting an empty text would still give one empty piece, which would then be handled as an
    // interface. Adjacent separators are not merged either, so "a;;b" gives three pieces.
    if (!interfaces.empty()) {
        std::vector<std::wstring> pieces;
        boost::algorithm::split(pieces, interfaces, [](wchar_t c) { return c == L';'; });
        for (const std::wstring& piece : pieces) {
            USBDeviceInfo::InterfaceInfo info = splitUsbInterface(piece);
            // A piece with only a name or only a path is kept. One with neither is logged and
            // skipped, and the remaining interfaces are still reported.
            if (info.name.empty() && info.path.empty()) {
                logFormatted(log(), ReportingLevelError, "Incorrect interface info - {}",
                             utils::wideToUtf8(piece));
                continue;
            }
            device.interfaces.push_back(
                {std::wstring(utils::truncate(info.name, kMaxInterfaceName)),
                 std::wstring(utils::truncate(info.path, kMaxInterfacePath))});
        }
    }
    USBMountEvent event(process, packetTimestamp_, eventType, std::move(device));
    send(event);
}

void RawPacketsParser::onSystemApiCall(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    const std::uint16_t kind = systemApiCallKind(context.eventType);
    // Marked only once the process is known, so a packet that stops above does not use up the
    // single report for its kind. A repeat ends here, before an event is built.
    if (!markSystemApiCall(process->pid, kind)) {
        return;
    }
    SystemApiCallEvent event(process, packetTimestamp_);
    event.type = kind;
    send(event);
}
