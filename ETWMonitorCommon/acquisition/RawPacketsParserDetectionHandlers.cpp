// The endpoint product's detections: malware on disk or in memory, banned hashes, near
// misses, exploit-blocker and ransomware-shield detections and ransomware behaviour
// barriers. Alarms are handed on with a finish, so that nothing buffers them.

#include <array>
#include <cstring>
#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PathText.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

namespace {

// These three limits count wchar_t units, not bytes or displayed characters.
constexpr std::size_t kMaxDetectionUriLength = 2048;
constexpr std::size_t kMaxMalwareNameLength = 256;
constexpr std::size_t kMaxThreatNameLength = 256;
constexpr std::int32_t kExploitSeverityScore = 85;
// The constants from here on belong to separate number spaces, so equal values are not
// interchangeable: 2 is an alarm kind here, a detected type in `kNearMissDetection` and a process
// event kind in `kDetectionTerminateProcess`.
constexpr std::uint32_t kDiskMalwareAlarm = 2;
constexpr std::uint32_t kMemoryMalwareAlarm = 3;
constexpr std::uint32_t kNearMissDetection = 2;
constexpr std::uint32_t kDetectionCreateProcess = 1;
constexpr std::uint32_t kDetectionTerminateProcess = 2;
// The Java exploit blocker reports no target; its detections get this stand-in pid.
constexpr std::uint32_t kJavaExploitTargetPid = 3;
constexpr std::uint32_t kMaxBehavioralType = 9;
const auto kBehavioralBarrierType = static_cast<hv::PacketAttribs>(0x130104);

// Active means the file can run: executables always, scripts and documents only while
// module loads are watched at all.
bool isActiveScannedFile(std::optional<std::uint32_t> fileType, ProcessDllsMode mode) {
    // A detection without a file type counts as active, whereas a type that is present but not
    // listed below counts as inactive.
    if (!fileType) {
        return true;
    }
    switch (*fileType) {
        case 1:
        case 4:
        case 5:
            return true;
        case 2:
        case 6:
        case 7:
            return mode != ProcessDllsMode::None;
        default:
            return false;
    }
}

// Severity level of a detection type; 0 for types without one.
std::int32_t detectionSeverity(std::uint32_t detectedType, std::uint32_t action) {
    // For types 1, 3, 4 and 7 the action decides: type 1 with action 0 gives 3, with any other
    // action 2. Type 2 falls to the default, but `onMalwareDetection` returns for it before it
    // asks for a severity.
    switch (detectedType) {
        case 0:
            return 1;
        case 1:
        case 3:
        case 4:
        case 7:
            return action == 0 ? 3 : 2;
        case 5:
        case 6:
            return 2;
        default:
            return 0;
    }
}

void cutText(std::wstring& text, std::size_t maximum) {
    if (text.size() > maximum) {
        text.resize(maximum);
    }
}

}  // namespace

// Finds what the detection was about, trying the source URL, then the given path attribute, then
// the display name; the first one present wins and is recorded in `source`. With none of them the
// object comes back as constructed, and callers have to cope with that.
RawPacketsParser::DetectionObject RawPacketsParser::readDetectionObjectPath(
    EventHandlerContext& context, hv::PacketAttribs pathAttribute) {
    DetectionObject object;
    if (const auto url = context.reader.find(hv::ATT_MODULE_SCANNER_SOURCE_URL)) {
        std::string narrow;
        readRawPacketNarrowText(*url, narrow);
        object.source = PathSourceField::SourceUrl;
        object.text = utils::utf8ToWide(narrow);
        const std::size_t slash = object.text.rfind(L'/');
        object.path =
            Path(known_path_ids::kMacRoot,
                 slash == std::wstring::npos ? object.text : object.text.substr(slash + 1));
    } else if (auto file = readRawPacketDirectoryText(context, pathAttribute, false)) {
        object.source = PathSourceField::PathAttribute;
        object.path = std::move(file->path);
        object.text = object.path.toString(false);
    } else if (const auto display = context.reader.find(hv::ATT_MODULE_SCANNER_DISPLAY_NAME)) {
        object.source = PathSourceField::DisplayName;
        readRawPacketText(*display, object.text);
        // At least one character must follow the seven of "mailto:" for decoding to be tried. If
        // decoding fails, the text stays as received; other display names are not decoded at all.
        if (object.text.size() >= 8 && object.text.starts_with(L"mailto:")) {
            if (auto decoded = utils::urlDecode<std::wstring>(utils::wideToUtf8(object.text))) {
                object.text = std::move(*decoded);
            }
        }
        object.path = Path(known_path_ids::kMacRoot, object.text);
    } else {
        return object;
    }
    // Only the path is shortened here. `text` was set before and keeps its full length until the
    // caller cuts it to its own limit.
    object.path.truncate();
    return object;
}

void RawPacketsParser::onMalwareDetection(EventHandlerContext& context) {
    std::shared_ptr<ProcessInfo> process;
    // An absent pid is treated like pid 0: the detection is still reported, with a null process in
    // the alarm.
    const std::uint32_t pid = readRawPacketDword(context.reader, hv::ATT_PROCESS_PID).value_or(0);
    if (pid != 0) {
        PacketDependencies dependencies(context);
        dependencies.waitForProcess(pid);
        // A true result ends the handler before any event is sent, so a later pass over the same
        // packet would not report anything twice. Keep this wait ahead of every send.
        if (dependencies.commit()) {
            return;
        }
        process = packetProcess(context, pid);
    }
    // The mode comes from the live filter, so a policy change affects how scripts and documents
    // are classed from then on.
    const bool isActiveModule =
        isActiveScannedFile(readRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_FILE_TYPE),
                            configuration_.moduleFilter->mode());
    const std::uint32_t detectedType =
        requireRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_DETECTED_TYPE);
    const std::uint32_t trigger =
        requireRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_TRIGGER_TYPE);
    std::wstring malwareName =
        requireRawPacketText(context.reader, hv::ATT_MODULE_SCANNER_MALWARE_NAME);
    const std::uint32_t action =
        requireRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_ACTION);
    const bool actionDeferred =
        requireRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_ACTION_AFTER_REBOOT) != 0;
    const boost::uuids::uuid detectionId = readDetectionId(context.reader);
    const std::uint32_t scannerId =
        readRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_ID).value_or(0);
    const std::uint32_t objectType =
        readRawPacketDword(context.reader, hv::ATT_MODULE_SCANNER_OBJECT_TYPE).value_or(0);
    const UniqueModuleIdentifier id = readOptionalModuleIdentifier(
        context.reader, hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256);
    // For these two types the hash is essential, so a detection without a valid identifier is
    // given up with an exception that names both hash attributes. Other types go on without one.
    if (!id.isValid() && isMalwareType5Or6(static_cast<std::int32_t>(detectedType))) {
        logFormatted(log(), ReportingLevelDebug,
                     "Missing sha1 or sha256 property in malware event of type banned");
        throw MissingRawPacketProperties({hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256});
    }
    DetectionObject object = readDetectionObjectPath(context, hv::ATT_PROCESS_FILE1);
    cutText(object.text, kMaxDetectionUriLength);

    // This runs before the near-miss branch, so a near miss found through a URL reports its origin
    // too. It also has to precede the move of `object.text` into the detection; the URL sent is
    // already cut to the limit.
    if (id.isValid() && object.source == PathSourceField::SourceUrl && isActiveModule) {
        OriginUrlEvent origin(id, packetTimestamp_, object.text);
        send(origin);
    }
    // A near miss only updates module metadata and never becomes an alarm. It needs an identifier
    // to find the module and a path to describe it; without either it is logged and dropped.
    if (detectedType == kNearMissDetection) {
        if (!id.isValid() || object.path.isEmpty()) {
            logFormatted(log(), ReportingLevelInfo,
                         "Nearmiss event received with missing sha1 or path/url/display name "
                         "property");
        } else {
            sendNearMiss(id, object.path, object.source);
        }
        return;
    }
    cutText(malwareName, kMaxMalwareNameLength);
    MalwareDetection detection(
        TriggeredAlarmContext::fromSeverity(detectionSeverity(detectedType, action), detectionId));
    detection.actionDeferred = actionDeferred;
    detection.malwareType = static_cast<std::int32_t>(detectedType);
    detection.scannerObjectType = static_cast<std::int32_t>(objectType);
    detection.malwareName = std::move(malwareName);
    detection.scannerId = static_cast<std::int32_t>(scannerId);
    detection.uri = std::move(object.text);
    detection.imagePath = std::move(object.path);
    detection.umid = id;
    detection.isActiveModule = isActiveModule;
    detection.pathSourceField = static_cast<std::int32_t>(object.source);
    // The packet's event type, not its detected type, separates memory from disk: the memory event
    // gives alarm kind 3, any other event that reaches this handler gives 2.
    MalwareAlarmEvent alarm(process, packetTimestamp_,
                            context.eventType == hv::EVENT_AV_MEMORY_MALWARE_FOUND
                                ? kMemoryMalwareAlarm
                                : kDiskMalwareAlarm,
                            static_cast<std::int32_t>(trigger), static_cast<std::int32_t>(action),
                            std::move(detection));
    sendAndFinish(alarm);
}

// Records the near miss in the module's cached metadata and sends a metadata event only if that
// changed something and the module is not filtered out.
void RawPacketsParser::sendNearMiss(const UniqueModuleIdentifier& id, const Path& path,
                                    PathSourceField source) {
    // The update carries just the time of the near miss. Its own identifier is left empty, as the
    // module is chosen by the `id` passed to `updateModuleMetadata`.
    ModuleMetadata update(UniqueModuleIdentifier{});
    update.lastNearMissReport = utils::time::NoSubsecondPrecision{packetTimestamp_};
    bool changed = false;
    const std::shared_ptr<const ModuleMetadata> metadata =
        updateModuleMetadata(id, [&](ModuleMetadata* cached) {
            changed = cached->merge(update);
            // Flags are derived from the path only while the entry has none, so existing ones are
            // not overwritten. The path may yield no flags, so the change is counted only if a
            // value is there afterwards.
            if (!cached->moduleFlags) {
                cached->moduleFlags = moduleFlagsFromPath(path);
                changed = changed || cached->moduleFlags.has_value();
            }
            return changed;
        });
    // `changed` can be true only if the callback ran, so this check also comes before the first
    // use of `metadata`.
    if (!changed) {
        return;
    }
    // Filtering suppresses the event only; the cached entry has already been updated by now.
    if (isFilteredLibrary(*metadata, path)) {
        logFilteredModule(path, metadata->identifier);
        return;
    }
    // The event gets its own copy because the metadata handed back is const and shared.
    MetadataEvent event(packetTimestamp_, std::make_shared<ModuleMetadata>(*metadata), Path(path),
                        source);
    send(event);
}

// Reports an exploit as a process tree: the exploited process becomes the parent of a target
// process built from the packet, and the alarm refers to both. An unknown origin drops the
// detection, since there would be nothing to attach the target to.
void RawPacketsParser::onExploitBlockerDetection(EventHandlerContext& context) {
    const ActingPid acting = readActingPid(context);
    if (!acting.ready) {
        return;
    }
    const std::shared_ptr<ProcessInfo> origin = findProcess(acting.pid, receiveTimeCount());
    if (!origin) {
        logFormatted(log(), ReportingLevelDebug,
                     "Cannot find origin process for onExploitBlockerDetection event");
        return;
    }
    const RawPacketPathRecord image = requireRawPacketPath(context, hv::ATT_PROCESS_PATH);
    const std::wstring commandLine = utils::loadCommandLine(
        image.text, requireRawPacketText(context.reader, hv::ATT_PROCESS_CMDLINE));
    const boost::uuids::uuid detectionId = readDetectionId(context.reader);
    std::uint32_t targetPid = requireRawPacketDword(context.reader, hv::ATT_PROCESS_TARGET_PID);
    if (targetPid == 0) {
        logFormatted(log(), ReportingLevelDebug,
                     "onExploitBlockerDetection event from Java Exploit Blocker received");
        targetPid = kJavaExploitTargetPid;
    }
    const ModuleHashes hashes = readModuleHashes(log(), context.reader, context.eventType,
                                                 image.path.fileNameW(), image.text);
    // The target takes its owner from the origin process, and the packet's own timestamp is passed
    // as its time. It has no start key, so the key is set to `kNoStartKey` before the uuid is
    // generated.
    build(targetPid, hashes.id, hashes.fakeHash, hashes.performanceExcluded, false,
          UserInfo(origin->owner), Path(image.path), Path(), commandLine,
          packetTimestamp_.time_since_epoch().count(), std::nullopt, 0, Path())
        .attachToParent(origin)
        .setStartKey(ProcessInfo::kNoStartKey)
        .generateUuid(StartKeyOption{});
    const std::shared_ptr<ProcessInfo> target = release();
    // The target is registered and its creation is sent before the alarm, so the alarm does not
    // refer to a process that consumers have yet to hear of.
    addProcess(target);

    ProcessEvent created(target, packetTimestamp_, kDetectionCreateProcess);
    send(created);
    ExploitDetectedAlarmEvent alarm(origin, packetTimestamp_, target,
                                    TriggeredAlarmContext(kExploitSeverityScore, detectionId));
    send(alarm);
    if (target->pid == kJavaExploitTargetPid) {
        ProcessEvent ended(target, packetTimestamp_, kDetectionTerminateProcess);
        send(ended);
        removeProcess(kJavaExploitTargetPid, receiveTimeCount());
    }
    // One finish at the end covers the whole group of events, which is why the alarm above goes
    // through `send` and not `sendAndFinish`.
    consumer_->finish();
}

void RawPacketsParser::onCryptoBlockerDetection(EventHandlerContext& context) {
    const ActingPid acting = readActingPid(context);
    if (!acting.ready) {
        return;
    }
    const std::shared_ptr<ProcessInfo> ransomware = findProcess(acting.pid, receiveTimeCount());
    if (!ransomware) {
        logFormatted(log(), ReportingLevelDebug,
                     "Cannot find ransomware process for onCryptoBlockerDetection event");
        return;
    }
    const boost::uuids::uuid detectionId = readDetectionId(context.reader);
    const std::uint32_t victimPid =
        requireRawPacketDword(context.reader, hv::ATT_PROCESS_TARGET_PID);
    std::shared_ptr<ProcessInfo> victim;
    // Pid 0 means that no victim was named, and the alarm goes out with a null one. A pid that is
    // given but unknown drops the whole detection instead.
    if (victimPid != 0) {
        victim = findProcess(victimPid, receiveTimeCount());
        if (!victim) {
            logFormatted(log(), ReportingLevelDebug,
                         "Cannot find victim process for onCryptoBlockerDetection event");
            return;
        }
    }
    std::wstring threatName =
        requireRawPacketText(context.reader, hv::ATT_CRYPTOBLOCKER_THREATNAME);
    cutText(threatName, kMaxThreatNameLength);
    CryptoBlockerDetectionAlarmEvent alarm(
        ransomware, packetTimestamp_, std::move(victim), std::move(threatName),
        TriggeredAlarmContext(kExploitSeverityScore, detectionId));
    sendAndFinish(alarm);
}

void RawPacketsParser::onCryptoBlockerBehavioralEvent(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    const std::uint32_t type = requireRawPacketDword(context.reader, kBehavioralBarrierType);
    BehavioralEvent event(process, packetTimestamp_);
    // Types 1 to 9 pass unchanged and anything else becomes 0, so 9 stays 9 and 10 turns into 0.
    // The event is sent either way.
    event.type = type >= 1 && type <= kMaxBehavioralType ? type : 0;
    send(event);
}

void RawPacketsParser::onAmsiScan(EventHandlerContext&) {
    // Script scans have no event of their own here.
}

// Gives the nil uuid when the packet has no detection id, so a caller cannot tell an absent id
// from one that is all zeros.
boost::uuids::uuid readDetectionId(const RawPacketReader& reader) {
    std::array<std::uint8_t, 16> guid{};
    if (const auto attribute = reader.find(hv::ATT_DETECTION_EVENT_ID)) {
        readRawPacketDetectionGuid(*attribute, guid);
    }
    boost::uuids::uuid id{};
    // The bytes are copied in the order the reader left them, without any swapping here. Both
    // sides hold 16 bytes, so the array's size fits the uuid exactly.
    std::memcpy(id.data, guid.data(), guid.size());
    return id;
}
