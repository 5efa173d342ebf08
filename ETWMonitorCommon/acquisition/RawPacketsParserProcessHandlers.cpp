// The process life-cycle handlers: creation, fork, exec, exit, processes found running at
// start, one process opening or injecting into another, and driver loads. They keep the
// process table in step with the machine and follow the queue's protocol: a packet whose
// process or image metadata is not known yet is queued and handled again later.

#include <cstdlib>
#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/PathText.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"

namespace {

enum ProcessEventType : std::uint32_t {
    kCreateProcessType = 1,
    kProcessTerminateType = 2,
    kProcessDcStartType = 3,
    kPosixExecType = 40,
};

constexpr std::uint32_t kScriptProgramType = 1;
constexpr std::uint32_t kScriptAlsoReportedProgramType = 2;
constexpr std::uint32_t kOwnerSidNameUse = 8;  // SidTypeUnknown: only the SID is known
constexpr std::size_t kMaxOwnerText = 256;
constexpr std::uint32_t kDriverNamePathId = 1;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

bool isKnownInjectionType(std::int32_t type) {
    return type >= -1 && type <= 2;
}

}  // namespace

UserInfo RawPacketsParser::readProcessOwner(EventHandlerContext& context) {
    UserInfo owner;
    owner.sidNameUse = kOwnerSidNameUse;
    if (const auto sid = context.reader.find(hv::ATT_PROCESS_SID)) {
        readRawPacketText(*sid, owner.sid);
    }
    sidCache_.sync(owner);
    if (owner.sid.size() > kMaxOwnerText) {
        owner.sid.resize(kMaxOwnerText);
    }
    return owner;
}

std::wstring RawPacketsParser::readCommandLine(EventHandlerContext& context,
                                               const RawPacketPathRecord& image) {
    const auto attribute = context.reader.find(hv::ATT_PROCESS_CMDLINE);
    if (!attribute) {
        return {};
    }
    std::wstring text;
    readRawPacketText(*attribute, text);
    return text.empty() ? std::wstring() : utils::loadCommandLine(image.text, text);
}

void RawPacketsParser::flushOutboundTraffic(const std::shared_ptr<ProcessInfo>& process) {
    auto event = std::make_unique<OutboundTrafficEvent>(process, environment_->now());
    const std::int64_t elapsed = clockElapsed(
        process->lastSendTime, process->trafficWindowStart.value_or(process->lastSendTime));
    const bool withinASecond = elapsed > -kNanosecondsPerSecond && elapsed < kNanosecondsPerSecond;
    event->timeInterval = std::chrono::seconds(withinASecond ? 1 : elapsed / kNanosecondsPerSecond);
    event->dataSize = process->pendingSentBytes;
    event->sentBytesSumTotal = process->sentBytesSumTotal;
    send(std::move(event));
    process->pendingSentBytes = 0;
    process->pendingSendCount = 0;
    process->trafficWindowStart = receiveTimeCount();
}

void RawPacketsParser::endProcess(const std::shared_ptr<ProcessInfo>& process) {
    if (process->pendingSentBytes != 0) {
        flushOutboundTraffic(process);
    }
    process->stop = ProcessStop{packetTimestamp_.time_since_epoch().count(), true};
    send(std::make_unique<ProcessEvent>(process, packetTimestamp_, kProcessTerminateType));
    removeProcess(process->pid, receiveTimeCount());
}

bool RawPacketsParser::checkDuplicatePid(EventHandlerContext& context, std::uint32_t pid,
                                         const UniqueModuleIdentifier& module, bool fakeHash,
                                         std::int64_t startTime,
                                         const std::wstring& normalizedPath) {
    const std::shared_ptr<ProcessInfo> existing = findProcess(pid, receiveTimeCount());
    if (!existing || existing->exited) {
        return true;
    }
    if (existing->startTime == startTime && !fakeHash && existing->umid == module) {
        logFormatted(log(), ReportingLevelDebug, "Duplicate pid {} for process {} in {} event", pid,
                     utils::wideToUtf8(normalizedPath), hv::rawPacketEventName(context.eventType));
        return false;
    }
    endProcess(existing);
    return true;
}

namespace {

// ATT_PROCESS_CREATION_TIME, or the packet's own time with a Debug line when it is absent.
std::int64_t readProcessStartTime(RawPacketsParser::EventHandlerContext& context, std::uint32_t pid,
                                  bool& missing) {
    utils::TimePoint time;
    missing = !readRawPacketTime(context.reader, hv::ATT_PROCESS_CREATION_TIME, time, true);
    if (missing) {
        logFormatted(context.reporting, ReportingLevelDebug,
                     "Missing creation time in {} event; pid {}",
                     hv::rawPacketEventName(context.eventType), pid);
        time = context.parser.packetTimestamp();
    }
    return time.time_since_epoch().count();
}

Path readShortcutPath(RawPacketsParser::EventHandlerContext& context) {
    const auto shortcut = readRawPacketDirectoryText(context, hv::ATT_PROCESS_LNK_PATH, false);
    return shortcut ? shortcut->path : Path();
}

void setIntegrityLevel(RawPacketsParser::EventHandlerContext& context, ProcessInfo& process) {
    if (const auto level = readRawPacketDword(context.reader, hv::ATT_PROCESS_INTEGRITY_LEVEL)) {
        process.integrityLevel = static_cast<ProcessInfo::IntegrityLevel>(*level);
    }
}

ModuleHashes readImageHashes(RawPacketsParser::EventHandlerContext& context,
                             const RawPacketPathRecord& image) {
    return readModuleHashes(context.reporting, context.reader, context.eventType,
                            image.path.fileName(), image.text);
}

// A process start resolves the waits for its pid and itself waits only for its image's
// final metadata; true when the packet was queued.
bool queueProcessStart(RawPacketsParser::EventHandlerContext& context, std::uint32_t pid,
                       const RawPacketPathRecord& image, const ModuleHashes& hashes) {
    // An image without hashes waits for nothing, and with nothing queued the start keeps no
    // place behind other packets: the waits are not set up to queue nothing (callgrind with
    // its cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the 2,000 starts' waits
    // 0.16 M instructions and 12 k first-level instruction misses before, 0.04 M and 2 k after).
    if (hashes.fakeHash && context.dependencyQueue.empty()) {
        return false;
    }
    PacketDependencies dependencies(context);
    dependencies.setResolves(event_dependencies::WaitingProcess{pid});
    if (!hashes.fakeHash) {
        dependencies.waitForFinalMetadata(hashes.id, image.normalized);
    }
    return dependencies.commit();
}

}  // namespace

void RawPacketsParser::onProcessCreate(EventHandlerContext& context) {
    const std::uint32_t pid = requireRawPacketDword(context.reader, hv::ATT_PROCESS_TARGET_PID);
    // Used where it is kept, valid until the working folder's path is read: only the image's
    // path is copied out, for the record (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: 400 starts 4.10 M instructions before, 3.74 M after; with the loads' cut the
    // delivering thread 27.62 M to 27.21 M).
    RawPacketsParser::PathReading& imageReading =
        requireRawPacketKeptReading(context, hv::ATT_PROCESS_PATH);
    const RawPacketPathRecord& image = imageReading.record;
    // The made-up identity of an image without hashes kept with its reading (measured beside
    // PathReading::imageFakeIdentity).
    const ModuleHashes hashes =
        readModuleHashes(context.reporting, context.reader, context.eventType,
                         image.path.fileName(), image.text, imageReading.imageFakeIdentity);
    if (queueProcessStart(context, pid, image, hashes)) {
        return;
    }
    // Read before a live record of the pid may be ended below, so that a packet lacking it
    // leaves the table as it was.
    const std::uint32_t creatorPid = context.requireProcessPid();
    bool creationTimeMissing = false;
    const std::int64_t startTime = readProcessStartTime(context, pid, creationTimeMissing);
    if (!checkDuplicatePid(context, pid, hashes.id, hashes.fakeHash, startTime, image.normalized)) {
        return;
    }
    const std::wstring commandLine = readCommandLine(context, image);
    // Searched only for a line that is written: most starts come without a command line
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 400 starts 2.82 M
    // instructions with the search, 2.76 M without).
    if (commandLine.empty() && log()->isEnabled(ReportingLevelDebug) &&
        image.normalized.find(L"svchost.exe") != std::wstring::npos) {
        logFormatted(log(), ReportingLevelDebug,
                     "Cannot read cmd line arguments for process: {}, PID({})",
                     utils::wideToUtf8(image.normalized), pid);
    }
    Path imagePath = image.path;
    auto workingDirectory = readRawPacketDirectoryText(context, hv::ATT_PROCESS_CURRENTDIR, false);
    UserInfo owner = readProcessOwner(context);
    Path shortcut = readShortcutPath(context);
    build(pid, hashes.id, hashes.fakeHash, hashes.performanceExcluded, isKnownPid(pid),
          std::move(owner), std::move(imagePath),
          workingDirectory ? std::move(workingDirectory->path) : Path(), commandLine, startTime,
          std::nullopt, 0, std::move(shortcut))
        .attachToParent(findProcess(creatorPid, receiveTimeCount()))
        .setStartKey(ProcessInfo::kNoStartKey)
        .generateUuid(StartKeyOption{});
    const std::shared_ptr<ProcessInfo> process = release();
    addProcess(process);
    // A new process under a reused pid has not made any sensitive system call yet.
    reportedSystemApiCalls_.erase(pid);
    setIntegrityLevel(context, *process);
    send(std::make_unique<ProcessEvent>(process, packetTimestamp_, kCreateProcessType));
}

void RawPacketsParser::onProcessExist(EventHandlerContext& context) {
    const std::uint32_t pid = context.requireProcessPid();
    const RawPacketPathRecord image = requireRawPacketPath(context, hv::ATT_PROCESS_PATH);
    if (image.path.isEmpty()) {
        logFormatted(log(), ReportingLevelDebug,
                     "Empty path in ProcessExist event for pid {} (attribute value: {})", pid,
                     utils::wideToUtf8(image.normalized));
    }
    const ModuleHashes hashes = readImageHashes(context, image);
    if (queueProcessStart(context, pid, image, hashes)) {
        return;
    }
    bool creationTimeMissing = false;
    const std::int64_t startTime = readProcessStartTime(context, pid, creationTimeMissing);
    if (!checkDuplicatePid(context, pid, hashes.id, hashes.fakeHash, startTime, image.normalized)) {
        return;
    }
    const std::optional<std::uint32_t> parentPid =
        readRawPacketDword(context.reader, hv::ATT_PROCESS_PARENT_PID);
    const std::wstring commandLine = readCommandLine(context, image);
    UserInfo owner = readProcessOwner(context);
    build(pid, hashes.id, hashes.fakeHash, hashes.performanceExcluded, isKnownPid(pid),
          std::move(owner), Path(image.path), Path(), commandLine, startTime, std::nullopt, 0,
          Path());
    if (parentPid && *parentPid != 0) {
        attachToParent(findProcess(*parentPid, receiveTimeCount()));
    }
    setStartKey(ProcessInfo::kNoStartKey).generateUuid(StartKeyOption{});
    const std::shared_ptr<ProcessInfo> process = release();
    addProcess(process);
    setIntegrityLevel(context, *process);
    send(std::make_unique<ProcessEvent>(process, packetTimestamp_, kProcessDcStartType));
    if (!process->systemProcess && creationTimeMissing) {
        snapshotCreationTimeMissing_ = true;
    }
}

void RawPacketsParser::onProcessFork(EventHandlerContext& context) {
    const std::uint32_t parentPid = context.requireProcessPid();
    const std::uint32_t childPid =
        requireRawPacketDword(context.reader, hv::ATT_PROCESS_TARGET_PID);
    if (isProcessLive(childPid)) {
        // The parent is not looked up for this message, so it always says it is missing.
        logFormatted(log(), ReportingLevelDebug, "Failed forking process {}{}{}", parentPid,
                     "(process exists)", "(forking process does not exists)");
        return;
    }
    PacketDependencies dependencies(context);
    dependencies.setResolves(event_dependencies::WaitingProcess{childPid});
    dependencies.waitForProcess(parentPid);
    if (dependencies.commit()) {
        return;
    }
    const std::shared_ptr<ProcessInfo> parent = packetProcess(context, parentPid);
    if (!parent) {
        logFormatted(log(), ReportingLevelDebug, "Failed forking process {}{}{}", parentPid, "",
                     "(forking process does not exists)");
        return;
    }
    buildFork(parent, childPid, packetTimestamp_.time_since_epoch().count())
        .generateUuid(StartKeyOption{});
    const std::shared_ptr<ProcessInfo> child = release();
    addProcess(child);
    send(std::make_unique<ProcessEvent>(child, packetTimestamp_, kCreateProcessType));
}

void RawPacketsParser::onProcessExec(EventHandlerContext& context) {
    const std::uint32_t pid = context.requireProcessPid();
    const RawPacketPathRecord image = requireRawPacketPath(context, hv::ATT_PROCESS_PATH);
    const ModuleHashes hashes = readImageHashes(context, image);
    const std::optional<std::uint32_t> programType =
        readRawPacketDword(context.reader, hv::ATT_MACOS_PROGRAM_TYPE);
    const bool script = programType == kScriptProgramType;
    const bool alsoReportScript = programType == kScriptAlsoReportedProgramType;
    const std::optional<std::uint32_t> suspectedPid =
        configuration_.macosParentHeuristic
            ? readRawPacketDword(context.reader, hv::ATT_MACOS_SUSPECTED_PID)
            : std::nullopt;

    PacketDependencies dependencies(context);
    dependencies.waitForProcess(pid);
    if (suspectedPid) {
        dependencies.waitForProcess(*suspectedPid);
    }
    if (!hashes.fakeHash && !script) {
        dependencies.waitForFinalMetadata(hashes.id, image.normalized);
    }
    if (dependencies.commit()) {
        return;
    }

    const std::shared_ptr<ProcessInfo> old = findProcess(pid, receiveTimeCount());
    if (!old) {
        logFormatted(log(), ReportingLevelDebug, "Process {} was not forked before ({})", pid,
                     script ? "script" : "process");
    } else if (script) {
        ScriptExecutedEvent event(old, packetTimestamp_, TriggeredRule{});
        send(event);
        return;
    }
    // The required attributes come first: a packet lacking one must not end the old
    // image's record without making the new one.
    const std::wstring commandLine = utils::loadCommandLine(
        image.text, requireRawPacketText(context.reader, hv::ATT_PROCESS_CMDLINE));
    // The library leaves the owner out when it cannot name the user or the group. The exec
    // still happened: without a record of its own, the new program's events would all be
    // credited to the image it replaced.
    std::optional<std::wstring> ownerName = readRawPacketTextLimited(
        context.reader, hv::ATT_PROCESS_SID, static_cast<int>(kMaxOwnerText), true);
    if (!ownerName && !execWithoutOwnerLogged_) {
        execWithoutOwnerLogged_ = true;
        logFormatted(log(), ReportingLevelInfo,
                     "Exec of process {} ({}) arrived without an owner name; its record has an "
                     "empty owner (said once per run)",
                     pid, utils::wideToUtf8(image.text));
    }
    Path shortcut = readShortcutPath(context);
    auto workingDirectory = readRawPacketDirectoryText(context, hv::ATT_PROCESS_CURRENTDIR, true);
    if (old) {
        removeProcess(pid, receiveTimeCount());
    }

    std::shared_ptr<ProcessInfo> parent = old;
    if (suspectedPid) {
        if (auto delegating = findProcess(*suspectedPid, receiveTimeCount())) {
            parent = std::move(delegating);
        } else {
            logFormatted(log(), ReportingLevelDebug, "Delegating process {} was not found",
                         *suspectedPid);
        }
    }
    if (forkedProcessFilter_ && parent && parent->isUnreportedFork()) {
        // The fork is never reported: its exec stands for it, under the forking process.
        parent = parent->parent();
    }
    build(pid, hashes.id, hashes.fakeHash, hashes.performanceExcluded, false,
          UserInfo{std::move(ownerName).value_or(std::wstring()), L"", L"", 0}, Path(image.path),
          workingDirectory ? std::move(workingDirectory->path) : Path(), commandLine,
          packetTimestamp_.time_since_epoch().count(), std::nullopt, 0, std::move(shortcut))
        .attachToParent(parent)
        .setStartKey(ProcessInfo::kNoStartKey)
        .generateUuid(StartKeyOption{});
    const std::shared_ptr<ProcessInfo> process = release();
    addProcess(process);
    send(std::make_unique<ProcessEvent>(process, packetTimestamp_, kPosixExecType));
    if (alsoReportScript) {
        ScriptExecutedEvent scriptEvent(process, packetTimestamp_, TriggeredRule{});
        send(scriptEvent);
    }
}

void RawPacketsParser::onProcessExit(EventHandlerContext& context) {
    if (const std::shared_ptr<ProcessInfo> process = actingProcess(context)) {
        endProcess(process);
    }
}

void RawPacketsParser::onProcessStartedAndFinished(EventHandlerContext&) {
    // A process that came and went before collection started leaves nothing to report.
}

void RawPacketsParser::onOpenProcess(EventHandlerContext& context) {
    const ProcessPair pids = readSourceAndTarget(context);
    if (!pids.ready) {
        return;
    }
    const auto target = packetProcess(context, pids.target);
    const auto source = target ? packetProcess(context, pids.source) : nullptr;
    if (!source) {
        return;
    }
    const std::uint32_t accessMask =
        requireRawPacketDword(context.reader, hv::ATT_PROCESS_ACCESS_MASK);
    OpenProcessEvent event(source, packetTimestamp_, static_cast<std::int32_t>(accessMask));
    event.targetProcess = target;
    send(event);
}

void RawPacketsParser::onCodeInjection(EventHandlerContext& context) {
    const ProcessPair pids = readSourceAndTarget(context);
    if (!pids.ready) {
        return;
    }
    const auto type = static_cast<std::int32_t>(
        readRawPacketDword(context.reader, hv::ATT_PROCESS_CODE_INJECTION_TYPE).value_or(0));
    if (!isKnownInjectionType(type)) {
        logFormatted(log(), ReportingLevelDebug, "Invalid process injection type {}!", type);
        return;
    }
    const auto source = packetProcess(context, pids.source);
    const auto target = source ? packetProcess(context, pids.target) : nullptr;
    if (!target) {
        return;
    }
    CodeInjectionEvent event(source, packetTimestamp_, type);
    event.targetProcess = target;
    send(event);
}

void RawPacketsParser::onDriverLoad(EventHandlerContext& context) {
    const std::uint32_t pid = context.requireProcessPid();
    Path driverPath;
    std::wstring normalizedPath;
    if (auto file = readRawPacketDirectoryText(context, hv::ATT_PROCESS_FILE1, false)) {
        driverPath = std::move(file->path);
        normalizedPath = std::move(file->normalized);
    } else {
        const auto name = context.reader.find(hv::ATT_PROCESS_DRIVER_NAME);
        if (!name) {
            throw MissingRawPacketProperties({hv::ATT_PROCESS_DRIVER_NAME});
        }
        std::string text;
        readRawPacketNarrowText(*name, text);
        driverPath = Path(kDriverNamePathId, utils::utf8ToWide(text));
    }
    const ModuleHashes hashes =
        readModuleHashes(log(), context.reader, context.eventType, driverPath.fileNameW(),
                         driverPath.toString(false));
    PacketDependencies dependencies(context);
    dependencies.waitForProcess(pid);
    if (!hashes.fakeHash) {
        dependencies.waitForFinalMetadata(hashes.id, normalizedPath).waitForNimbra(hashes.id);
    }
    if (dependencies.commit()) {
        return;
    }
    const auto process = getOrCreateProcess(
        pid, receiveTimeCount(), packetTimestamp_.time_since_epoch().count(), context.eventType);
    if (!process) {
        return;
    }
    DriverEvent event(process, packetTimestamp_);
    event.driverPath = std::move(driverPath);
    event.umid = hashes.id;
    event.fakeHash = hashes.fakeHash;
    event.type = context.eventType == hv::EVENT_PROCESS_UNLOAD_DRIVER ? 1 : 0;
    send(event);
}
