// Service starts and installations, and scheduled-task registrations. The task handler
// reads the task's definition XML for whether it is enabled, its first trigger time and
// what it runs. Each handler waits for the processes involved and, when the program has a
// real identity, for its final metadata, so that the event names a known module.

#include <optional>
#include <string>
#include <variant>

#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/DateTimeText.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PathText.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"

namespace {

constexpr std::int32_t kServiceInstalledActivity = 0;
constexpr std::int32_t kServiceStartedActivity = 1;
constexpr std::int32_t kScheduledTaskCreatedType = 0;
constexpr std::uint32_t kSystemPid = 4;

struct TaskDefinition {
    bool isEnabled = true;
    std::optional<utils::TimePoint> boundary;
    ScheduledTaskAction action;
    bool fakeHash = false;
};

std::wstring taskElementText(const pugi::xml_node& node) {
    return node ? utils::xml::nodeText(node) : std::wstring();
}

// The first trigger time the definition names, tried in a fixed order of trigger kinds.
std::optional<utils::TimePoint> taskBoundary(const pugi::xml_node& triggers) {
    static constexpr std::pair<const char*, const char*> kCandidates[] = {
        {"CalendarTrigger", "StartBoundary"},
        {"RegistrationTrigger", "EndBoundary"},
        {"TimeTrigger", "StartBoundary"},
    };
    for (const auto& [trigger, element] : kCandidates) {
        const pugi::xml_node node = triggers.child(trigger).child(element);
        if (!node) {
            continue;
        }
        if (auto time = utils::scanTimePoint(utils::wideToUtf8(taskElementText(node)), true)) {
            return time;
        }
    }
    return std::nullopt;
}

// Nothing when the text is not XML, has no Task element or no action we can name.
std::optional<TaskDefinition> parseTaskDefinition(RawPacketsParser::EventHandlerContext& context,
                                                  const std::wstring& xml) {
    const std::string text = utils::wideToUtf8(xml);
    std::unique_ptr<utils::xml::Document> document;
    try {
        document = utils::xml::loadDocument(text.data(), text.size(),
                                            pugi::parse_default | pugi::parse_comments);
    } catch (const utils::xml::ParsingError&) {
        return std::nullopt;
    }
    const pugi::xml_node task = document->child("Task");
    if (!task) {
        return std::nullopt;
    }
    TaskDefinition definition;
    definition.isEnabled = taskElementText(task.child("Settings").child("Enabled")) != L"false";
    if (const pugi::xml_node triggers = task.child("Triggers")) {
        definition.boundary = taskBoundary(triggers);
    }
    const pugi::xml_node actions = task.child("Actions");
    if (const pugi::xml_node com = actions.child("ComHandler")) {
        const std::wstring classId = taskElementText(com.child("ClassId"));
        const auto uuid = utils::tryUuidFromString(classId.data(), classId.size(), false);
        if (!uuid) {
            return std::nullopt;
        }
        definition.action = *uuid;
        return definition;
    }
    const pugi::xml_node exec = actions.child("Exec");
    if (!exec) {
        return std::nullopt;
    }
    const std::wstring command = taskElementText(exec.child("Command"));
    const std::wstring arguments = taskElementText(exec.child("Arguments"));
    const std::wstring workingDirectory = taskElementText(exec.child("WorkingDirectory"));
    Path modulePath = Path::fromText(command, kOsKindWindows);
    const std::wstring program =
        workingDirectory.empty() ? command : workingDirectory + L"\\" + command;
    ModuleHashes hashes = readModuleHashes(context.reporting, context.reader, context.eventType,
                                           modulePath.fileNameW(), program);
    if (!hashes.id.isValid()) {
        return std::nullopt;
    }
    definition.fakeHash = hashes.fakeHash;
    definition.action =
        ScheduledTaskExecAction{std::move(modulePath), hashes.id, 0, utils::wideToUtf8(arguments),
                                Path::fromText(workingDirectory, kOsKindWindows)};
    return definition;
}

}  // namespace

void RawPacketsParser::onServiceStarted(EventHandlerContext& context) {
    const std::wstring program = utils::firstCommandLineToken(
        requireRawPacketText(context.reader, hv::ATT_SERVICE_START_FILE_NAME));
    const ModuleHashes hashes =
        readModuleHashes(log(), context.reader, context.eventType, std::wstring_view(), program);
    const std::uint32_t clientPid =
        requireRawPacketDword(context.reader, hv::ATT_SERVICE_START_CLIENT_PROCESS_ID);
    const std::uint32_t servicePid =
        requireRawPacketDword(context.reader, hv::ATT_SERVICE_START_SERVICE_PROCESS_ID);
    PacketDependencies dependencies(context);
    dependencies.waitForProcess(servicePid).waitForProcess(clientPid);
    if (!hashes.fakeHash) {
        dependencies.waitForFinalMetadata(hashes.id, std::wstring());
    }
    if (dependencies.commit()) {
        return;
    }
    std::wstring name =
        requireRawPacketLowerText(context.reader, hv::ATT_SERVICE_START_SERVICE_NAME);
    const auto startType = static_cast<std::int32_t>(
        requireRawPacketDword(context.reader, hv::ATT_SERVICE_START_START_TYPE));
    const auto serviceType = static_cast<std::int32_t>(
        requireRawPacketDword(context.reader, hv::ATT_SERVICE_START_SERVICE_TYPE));
    const auto client = findProcess(clientPid, receiveTimeCount());
    const auto service = findProcess(servicePid, receiveTimeCount());
    if (!service) {
        logFormatted(log(), ReportingLevelDebug,
                     "Cannot find service process for WindowsServiceStarted event");
        return;
    }
    WinServicesActivityEvent event(client, packetTimestamp_, kServiceStartedActivity,
                                   std::move(name), serviceType, startType,
                                   Path::fromText(program, kOsKindAny), hashes.id, service);
    send(event);
}

void RawPacketsParser::onServiceInstalled(EventHandlerContext& context) {
    const std::wstring program = utils::firstCommandLineToken(
        requireRawPacketText(context.reader, hv::ATT_SERVICE_FILE_NAME));
    const ModuleHashes hashes =
        readModuleHashes(log(), context.reader, context.eventType, std::wstring_view(), program);
    const std::optional<std::uint32_t> actingPid =
        readRawPacketDword(context.reader, hv::ATT_SERVICE_START_CLIENT_PROCESS_ID);
    PacketDependencies dependencies(context);
    if (actingPid) {
        dependencies.waitForProcess(*actingPid);
    }
    if (!hashes.fakeHash) {
        dependencies.waitForFinalMetadata(hashes.id, std::wstring());
    }
    if (dependencies.commit()) {
        return;
    }
    const auto process = packetProcess(context, actingPid.value_or(kSystemPid));
    if (!process) {
        return;
    }
    std::wstring name = requireRawPacketLowerText(context.reader, hv::ATT_SERVICE_NAME);
    const auto serviceType =
        static_cast<std::int32_t>(requireRawPacketDword(context.reader, hv::ATT_SERVICE_TYPE));
    const auto startType = static_cast<std::int32_t>(
        requireRawPacketDword(context.reader, hv::ATT_SERVICE_START_TYPE));
    WinServicesActivityEvent event(process, packetTimestamp_, kServiceInstalledActivity,
                                   std::move(name), serviceType, startType,
                                   Path::fromText(program, kOsKindAny), hashes.id, nullptr);
    send(event);
}

void RawPacketsParser::onScheduledTaskCreated(EventHandlerContext& context) {
    const auto packetPid = readRawPacketDword(context.reader, hv::ATT_PROCESS_PID);
    const auto packetParentPid = readRawPacketDword(context.reader, hv::ATT_PROCESS_PARENT_PID);
    const bool pidsFromPacket = packetPid && packetParentPid;
    const std::uint32_t pid = pidsFromPacket ? *packetPid : kSystemPid;
    const std::uint32_t parentPid = pidsFromPacket ? *packetParentPid : kSystemPid;

    std::optional<TaskDefinition> definition = parseTaskDefinition(
        context, requireRawPacketText(context.reader, hv::ATT_SCHEDULED_TASK_CONTENT));
    if (!definition) {
        return;
    }
    PacketDependencies dependencies(context);
    if (pidsFromPacket) {
        dependencies.waitForProcess(parentPid).waitForProcess(pid);
    }
    if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&definition->action)) {
        if (!definition->fakeHash && exec->umid.isValid()) {
            dependencies.waitForFinalMetadata(exec->umid, std::wstring());
        }
    }
    if (dependencies.commit()) {
        return;
    }

    const std::wstring fullName = requireRawPacketText(context.reader, hv::ATT_SCHEDULED_TASK_NAME);
    std::vector<std::wstring> pieces = utils::splitString(fullName, L'\\');
    std::wstring taskName = std::move(pieces.back());
    pieces.pop_back();
    std::wstring location;
    if (pieces.size() >= 2) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            location += (k == 0 ? L"" : L"\\") + pieces[k];
        }
    } else {
        location = L"\\";
    }

    std::shared_ptr<ProcessInfo> process;
    if (const auto reporter = findProcess(pid, receiveTimeCount())) {
        if (auto parent = reporter->parent(); parent && parent->pid == parentPid) {
            process = std::move(parent);
        }
    }
    if (!process) {
        process = packetProcess(context, kSystemPid);
    }
    WinScheduledTaskEvent event(process, packetTimestamp_, kScheduledTaskCreatedType,
                                utils::toLower(std::move(taskName)),
                                utils::toLower(std::move(location)), definition->isEnabled,
                                definition->boundary, std::move(definition->action));
    send(event);
}
