// The event source's housekeeping packets: its status, its welcome and goodbye, and the
// versions of its parts, plus the periodic description of the machine. None of them waits
// for a process; every attribute they read is optional.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/LostEvents.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/IMachineStateManager.h"

namespace {

// The goodbye reason after which the product starts over with a new process snapshot.
constexpr std::uint32_t kGoodbyeRestartsSnapshot = 2;

// What this platform always reports about itself.
constexpr machine_data::OsFamily kMachineDataOsFamily = 1;  // "OSX"
constexpr std::int32_t kMachineDataOsArchitecture = 1;      // x86-64
constexpr bool kMachineDataIsServer = false;

// The status attributes in the order they are read, with the component bit each one sets.
struct ComponentStatusAttribute {
    hv::PacketAttribs id;
    std::uint16_t bit;
};
constexpr ComponentStatusAttribute kComponentStatusAttributes[] = {
    {hv::ATT_MISC_HIPS_STATUS, HIPS},
    {hv::ATT_MISC_FIREWALL_STATUS, FIREWALL},
    {hv::ATT_MISC_HV_STATUS, HV_STATUS},
    {hv::ATT_MISC_SCANNER_STATUS, SCANNER},
};

bool componentWorks(hv::PacketAttribs id, std::uint32_t value) {
    // The firewall's second bit means something other than "on": only the pattern 01 is.
    return id == hv::ATT_MISC_FIREWALL_STATUS ? (value & 3) == 1 : (value & 1) != 0;
}

}  // namespace

void RawPacketsParser::onHvStatus(EventHandlerContext& context) {
    const RawPacketReader& reader = context.reader;
    if (const auto dropped = readRawPacketDword(reader, hv::ATT_MISC_DROPPED_EVENTS)) {
        logFormatted(log(), ReportingLevelInfo, "{} events were lost. Data may be unreliable.",
                     *dropped);
        utils::addLostEvents(*dropped);
    }
    if (const auto grown = readRawPacketDword(reader, hv::ATT_BUFFER_GROWN)) {
        if (*grown != 0) {
            logFormatted(log(), ReportingLevelDebug, "HVPlugin buffer resized to {} bytes", *grown);
        } else {
            logFormatted(log(), ReportingLevelDebug, "HVPlugin reached maximum buffer size");
        }
    }
    if (const auto slow = readRawPacketDword(reader, hv::ATT_SLOW_DISPATCHING)) {
        logFormatted(log(), ReportingLevelDebug, "HVPlugin reports slow dispatching. {}", *slow);
    }
    if (const auto queueSize = readRawPacketDword(reader, hv::ATT_QUEUE_SIZE)) {
        logFormatted(log(), ReportingLevelDebug, "HVPlugin queue size {}", *queueSize);
    }

    std::uint16_t values = 0;
    std::uint16_t mask = 0;
    for (const ComponentStatusAttribute& status : kComponentStatusAttributes) {
        if (const auto value = readRawPacketDword(reader, status.id)) {
            mask |= status.bit;
            if (componentWorks(status.id, *value)) {
                values |= status.bit;
            }
        }
    }
    if (mask == 0 || machineStateManager_ == nullptr) {
        return;
    }
    IMachineStateManager* manager = machineStateManager_;
    const auto set = static_cast<std::uint16_t>(values & mask);
    const auto clear = static_cast<std::uint16_t>(mask & ~values);
    submitCollectingTask([manager, set, clear] { manager->updateComponentStatus(set, clear); });
}

void RawPacketsParser::onWelcome(EventHandlerContext& context) {
    const auto major = readRawPacketDword(context.reader, hv::ATT_PLUGIN_VERSION_MJ);
    const auto minor = readRawPacketDword(context.reader, hv::ATT_PLUGIN_VERSION_MN);
    const auto build = readRawPacketDword(context.reader, hv::ATT_PLUGIN_VERSION_BUILD);
    if (!major || !minor || !build) {
        return;
    }
    MachineDataEvent event(packetTimestamp_);
    event.pluginVersion = {static_cast<std::uint16_t>(*major), static_cast<std::uint16_t>(*minor),
                           static_cast<std::uint16_t>(*build), 0};
    consumer_->consume(&event);
    const utils::NorvProductVersion& version = event.pluginVersion;
    logFormatted(
        log(), ReportingLevelDebug, "Endpoint ({}) connected",
        fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.revision));
}

void RawPacketsParser::onHvGoodbye(EventHandlerContext& context) {
    const std::uint32_t reason =
        readRawPacketDword(context.reader, hv::ATT_MISC_HV_STATUS).value_or(0);
    logFormatted(log(), ReportingLevelDebug, "Endpoint disconnected ({:08x})", reason);
    if (reason == kGoodbyeRestartsSnapshot) {
        drainEventQueue(true);
        snapshotState_ = kWaitingForSnapshot;
        return;
    }
    if (endpointClient_ == nullptr) {
        return;
    }
    IEndpointClient* client = endpointClient_;
    submitCollectingTask([client] { client->reportHvAgentEnabled(); });
}

void RawPacketsParser::onHipsVersions(EventHandlerContext& context) {
    const auto kernel = readRawPacketDword(context.reader, hv::ATT_MISC_HIPS_KM_VERSION);
    const auto user = readRawPacketDword(context.reader, hv::ATT_MISC_HIPS_UM_VERSION);
    if (!kernel || !user) {
        return;
    }
    MachineDataEvent event(packetTimestamp_);
    event.hipsVersionUser = *user;
    event.hipsVersionKernel = *kernel;
    event.hipsFirstSeen = packetTimestamp_;
    consumer_->consume(&event);
    if (*kernel != lastHipsVersionKernel_ || *user != lastHipsVersionUser_) {
        lastHipsVersionKernel_ = *kernel;
        lastHipsVersionUser_ = *user;
        logFormatted(log(), ReportingLevelDebug, "HIPS User version detected: {}", *user);
        logFormatted(log(), ReportingLevelDebug, "HIPS Kernel version detected: {}", *kernel);
    }
}

void RawPacketsParser::sendMachineData() {
    if (!isOnline_) {
        return;
    }
    std::vector<machine_data::InterfaceData> interfaces;
    if (!machine_data::collectNetworkInterfaces(interfaces)) {
        logFormatted(log(), ReportingLevelError, "getInterfacesData failed");
    }
    MachineDataEvent event(packetTimestamp_);
    event.osData.emplace(machine_data::readOsVersion(), kMachineDataOsFamily,
                         kMachineDataOsArchitecture,
                         machine_data::readOsProductName().value_or(std::string()),
                         kMachineDataIsServer, interfaces);
    consumer_->consume(&event);
}
