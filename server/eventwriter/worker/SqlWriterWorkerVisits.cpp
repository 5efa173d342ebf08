// The visits of the agent's activity and module events: process starts, ends and execs,
// process access, registry, file and network activity, module loads, drops, drivers and
// metadata. Each adds its records and side records through the appenders of
// SqlWriterWorkerResolution; SqlWriterVisits.def says when each runs.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/sql/OperationCode.h"

namespace {

using sql_writer_visits::gateOpen;

// These are types as the events carry them, apart from the stored operation codes: an exec arrives
// as type 40 and is stored as code 6, which has nothing to do with type 6 here.
constexpr std::uint32_t kCreateProcess = 1;
constexpr std::uint32_t kProcessTerminate = 2;
constexpr std::uint32_t kProcessRundownStart = 3;
constexpr std::uint32_t kProcessRundownEnd = 4;
constexpr std::uint32_t kProcessCreated = 5;
constexpr std::uint32_t kProcessRundownCreated = 6;
constexpr std::uint32_t kPosixExecType = 40;
constexpr std::uint8_t kPosixExecCode = 6;
constexpr std::uint8_t kOpenProcessCode = 15;
constexpr std::uint8_t kModuleDropCode = 50;
constexpr std::uint32_t kRegSetValue = 36;
// The column of an address text holds 260 characters.
constexpr std::size_t kAddressTextLength = 260;
// Signature types that count as a module's signature vote.
constexpr std::uint32_t kSignTypeVote = 70;
// Without a signer name this type counts only for a module known to be Mach-O; type 70 counts
// without one for any module.
constexpr std::uint32_t kSignTypeMachoVote = 75;

// Empty when the endpoint has no text form, and the callers then store no record at all. A text
// that is too long is cut to the column's length instead, so its event is still stored.
std::optional<std::wstring> remoteAddressText(const IpEndpoint& endpoint) {
    std::optional<std::wstring> text = ipEndpointToWString(endpoint, false);
    if (text && text->size() > kAddressTextLength) {
        text->resize(kAddressTextLength);
    }
    return text;
}

// Builds the view from pointer and length, so the result owns nothing: the text must outlive every
// use of it.
template <typename Text>
std::wstring_view viewOf(const Text& text) {
    return std::wstring_view(text.data(), text.size());
}

// Packs "is there a value" and its size into 16 bits: 0 means no value, otherwise size plus one.
// An empty value gives 1, a value of 4 bytes gives 5, and sizes from 65,534 up all give 65,535.
// Widening to 64 bits before the addition keeps the largest 32-bit size from wrapping round to 0,
// which would read as no value.
std::uint16_t registryValueNumber(const std::optional<RegistryValue>& value) {
    if (!value) {
        return 0;
    }
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(value->valueSize) + 1, 65535));
}

}  // namespace

// Turns one process event into its records, by type: a start gives two mirrored records, a
// termination or rundown end gives one plus an end entry, an exec gives one and sometimes an end
// entry. False comes back only for the two created types; an event without a process, or of a type
// not handled here, returns true with nothing recorded.
bool SqlWriterWorker::visitProcessEvent(ProcessEvent* event) {
    const std::uint32_t type = event->type;
    if (type == kProcessCreated || type == kProcessRundownCreated) {
        // Derived from the creating side of the start below.
        return false;
    }
    ProcessInfo* process = event->process.get();
    if (process == nullptr) {
        return true;
    }
    ProcessInfo* parent = process->parent().get();
    const bool start = type == kCreateProcess || type == kProcessRundownStart;
    // An exact comparison, so this branch is for a worker that does module work and nothing else.
    // It teaches the modules the image paths of child and parent and stores no event; ends carry
    // no new path and are passed over.
    if (mode == SqlSyncWriter::kModuleWork) {
        if (start || type == kPosixExecType) {
            getModuleReferenceForPath(event->timestamp, process->umid, process->fakeHash,
                                      process->systemProcess, process->imagePath, 1);
            if (parent != nullptr) {
                getModuleReferenceForPath(event->timestamp, parent->umid, parent->fakeHash,
                                          parent->systemProcess, parent->imagePath, 1);
            }
        }
        return true;
    }
    const std::uint8_t operationCode = getOperationCode(*event);
    // The resolution tells starts and execs by the process event type.
    const auto eventType = static_cast<std::uint8_t>(type);
    // The parent is resolved with type 0 and without a parent of its own, so that this event
    // counts as a start for the child alone.
    if (start) {
        std::shared_ptr<ProcessReference> parentReference =
            getProcessReference(parent, event->timestamp, nullptr, 0);
        std::shared_ptr<ProcessReference> child =
            getProcessReference(process, event->timestamp, parent, eventType);
        // The parent is the acting process here and the child the target; the record made below
        // swaps the two.
        const std::int64_t startPosition = addPathEventRecord(
            *event, operationCode, PathTargetSpec{4, process->imagePath}, parentReference, child);
        // The creating process's start, stored again as an event of the child.
        const auto createdCode = static_cast<std::uint8_t>(operationCode - 56);
        std::int64_t createdPosition = 0;
        // Without a parent there is no image path to name as the target, so the mirrored record is
        // a plain one. No script is noted either, as there is no process that could have passed
        // one on.
        if (parent != nullptr) {
            createdPosition = addPathEventRecord(
                *event, createdCode, PathTargetSpec{4, parent->imagePath}, child, parentReference);
            addPendingScript(parentReference, child, {});
        } else {
            createdPosition = addPlainEventRecord(*event, createdCode, child, parentReference);
        }
        // Only a NewProcessReference has start records to fill in; for any other reference the
        // cast gives null. The first start wins: once a position in this batch or a carried-over
        // one is set, a repeated start of the same process still adds its two records but leaves
        // the links as they are.
        if (auto* pending = dynamic_cast<NewProcessReference*>(child.get());
            pending != nullptr && !pending->startRecord.batchPosition &&
            !pending->startRecord.carryOverPosition) {
            pending->startRecord.batchPosition = static_cast<std::size_t>(startPosition);
            pending->parentStartRecord.batchPosition = static_cast<std::size_t>(createdPosition);
        }
        return true;
    }
    // The end entry points at the record just added and tells a real termination (1) from a
    // rundown end (0).
    if (type == kProcessTerminate || type == kProcessRundownEnd) {
        std::shared_ptr<ProcessReference> reference =
            getProcessReference(process, event->timestamp, nullptr, eventType);
        const std::int64_t position = addPlainEventRecord(*event, operationCode, reference);
        addProcessEnd(position, reference, type == kProcessTerminate ? 1 : 0);
        // Comes last, after the reference has been resolved and the end noted. The local shared
        // pointer keeps the reference alive whatever the cache drops.
        processCache->eraseProcess(static_cast<std::int64_t>(process->startKey));
        return true;
    }
    // An exec gets one record, with the parent acting and the new image as target. It has no
    // mirrored record, and the start positions of the reference are not touched.
    if (type == kPosixExecType) {
        std::shared_ptr<ProcessReference> parentReference =
            getProcessReference(parent, event->timestamp, nullptr, 0);
        std::shared_ptr<ProcessReference> reference =
            getProcessReference(process, event->timestamp, parent, eventType);
        const std::int64_t position =
            addPathEventRecord(*event, kPosixExecCode, PathTargetSpec{4, process->imagePath},
                               parentReference, reference);
        // With a process ID of its own the child runs beside the parent, which goes on, so no end
        // is noted. With the same ID the exec's own record doubles as the parent's end, marked 2
        // to set it apart from the ends above.
        if (process->isParentSamePid()) {
            // The executable replaced the parent's image: the parent's image ends here.
            addProcessEnd(position, parentReference, 2);
        }
    }
    return true;
}

bool SqlWriterWorker::visitOpenProcessEvent(OpenProcessEvent* event) {
    // A closed gate still returns true, here and in the visits below: the event counts as dealt
    // with, and nothing is stored for it.
    if (!gateOpen(SqlWriterVisit::OpenProcessEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ProcessReference> target =
        getProcessReference(event->targetProcess.get(), event->timestamp, nullptr, 0);
    // Gives the reference below something lasting to bind to when the target process is unknown,
    // so the image path need not be copied.
    static const Path kNoPath;
    const Path& targetImage =
        event->targetProcess != nullptr ? event->targetProcess->imagePath : kNoPath;
    const std::int64_t position =
        addPathEventRecord(*event, kOpenProcessCode, PathTargetSpec{4, targetImage},
                           std::move(process), std::move(target));
    // The side record finds its event through the position, so the event record has to be added
    // first. The other side records in these visits depend on the same order.
    processAccessRecords.push_back(
        ProcessAccessRecord{position, event->timestamp.time_since_epoch().count(),
                            static_cast<std::uint32_t>(event->processAccessRights)});
    return true;
}

bool SqlWriterWorker::visitRegistryEvent(RegistryEvent* event) {
    if (!gateOpen(SqlWriterVisit::RegistryEvent)) {
        return true;
    }
    // The key path is the target, and the number beside it carries the value's presence and size
    // for every registry event, whether or not the value itself is kept below.
    const std::int64_t position = addOwnProcessEventRecord(
        *event, PathTargetSpec{1, event->keyPath, registryValueNumber(event->value)});
    // The content is kept for set operations only. Setting a value of 4 bytes thus stores 5 in the
    // target and the value in a side record; another operation on it stores just the 5.
    if (event->type == kRegSetValue && event->value) {
        registryValues.push_back(
            RegistryValueRecord{static_cast<std::uint64_t>(position), *event->value});
    }
    return true;
}

bool SqlWriterWorker::visitFileIoCreateEvent(FileIoCreateEvent* event) {
    if (gateOpen(SqlWriterVisit::FileIoCreateEvent)) {
        addOwnProcessEventRecord(*event, PathTargetSpec{0, event->path});
    }
    return true;
}

bool SqlWriterWorker::visitFileIoInfoEvent(FileIoInfoEvent* event) {
    if (gateOpen(SqlWriterVisit::FileIoInfoEvent)) {
        addOwnProcessEventRecord(*event, PathTargetSpec{0, event->path});
    }
    return true;
}

bool SqlWriterWorker::visitFileIoReadWriteEvent(FileIoReadWriteEvent* event) {
    if (gateOpen(SqlWriterVisit::FileIoReadWriteEvent)) {
        addOwnProcessEventRecord(*event, PathTargetSpec{0, event->path});
    }
    return true;
}

bool SqlWriterWorker::visitFileRenameEvent(FileRenameEvent* event) {
    if (!gateOpen(SqlWriterVisit::FileRenameEvent)) {
        return true;
    }
    // The event record names the old path; the new one goes into the side record tied to it by
    // position.
    const std::int64_t position = addOwnProcessEventRecord(*event, PathTargetSpec{0, event->path});
    fileRenames.push_back(
        FileRenameRecord{static_cast<std::uint64_t>(position), pathTarget(0, event->newPath)});
    // Without a valid identifier there is no module to attach the paths to, but the rename itself
    // is already stored.
    if (event->umid.isValid()) {
        // Both paths become paths of the moved module.
        getModuleReferenceForPath(event->timestamp, event->umid, false, false, event->path, 1);
        getModuleReferenceForPath(event->timestamp, event->umid, false, false, event->newPath, 1);
    }
    return true;
}

// Shared by the two TCP/IP visits. Returns the position of the new record, or -1 if the endpoint
// has no address text; that is checked first, so an event that is not stored does not resolve its
// process either.
std::int64_t SqlWriterWorker::addRemoteEndpointRecord(const NetworkEvent& event,
                                                      std::wstring_view hostName) {
    const std::optional<std::wstring> address = remoteAddressText(event.endpoint);
    if (!address) {
        return -1;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event.process.get(), event.timestamp, nullptr, 0);
    return addNetworkEventRecord(event, getOperationCode(event),
                                 NetworkTargetSpec{hostName, *address, event.endpoint.port},
                                 std::move(process));
}

bool SqlWriterWorker::visitTcpIpEvent(TcpIpEvent* event) {
    if (gateOpen(SqlWriterVisit::TcpIpEvent)) {
        addRemoteEndpointRecord(*event, viewOf(event->hostName));
    }
    return true;
}

bool SqlWriterWorker::visitTcpIpProtocolIdentifiedEvent(TcpIpProtocolIdentifiedEvent* event) {
    if (!gateOpen(SqlWriterVisit::TcpIpProtocolIdentifiedEvent)) {
        return true;
    }
    const std::int64_t position = addRemoteEndpointRecord(*event, viewOf(event->hostName));
    // The check must precede the cast: -1 turned unsigned would be a huge position that no record
    // has.
    if (position != -1) {
        // The direction is stored as two flags, known and inbound. An unknown direction gives
        // false and false, an outbound connection true and false, so the second flag means
        // something only if the first is set.
        identifiedProtocols.push_back(ProtocolIdentifiedRecord{
            static_cast<std::uint64_t>(position), std::wstring(viewOf(event->protocol)),
            event->isInbound.has_value(), event->isInbound.value_or(false)});
    }
    return true;
}

bool SqlWriterWorker::visitHttpEvent(HttpEvent* event) {
    if (!gateOpen(SqlWriterVisit::HttpEvent)) {
        return true;
    }
    const std::optional<std::wstring> address = remoteAddressText(event->endpoint);
    if (!address) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const auto category = static_cast<std::uint32_t>(httpRequestKindToStored(event->requestType));
    // The process is passed as a copy, not moved, because the script note below needs it too.
    addEventRecord(*event, getOperationCode(*event),
                   textTarget(category, static_cast<std::uint32_t>(event->status), event->url,
                              *address, event->endpoint.port),
                   process);
    // The counterpart of the call at a process start: here the URL is given and there is no child,
    // there a child and an empty URL.
    addPendingScript(process, nullptr, event->url);
    return true;
}

// Outbound traffic is counted in the statistics, under the image module of its process, and gets
// no event record.
bool SqlWriterWorker::visitOutboundTrafficEvent(OutboundTrafficEvent* event) {
    if (!gateOpen(SqlWriterVisit::OutboundTrafficEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    countEventStatistics(*event, process->imageModule(), process);
    return true;
}

bool SqlWriterWorker::visitDnsResolveEvent(DnsResolveEvent* event) {
    if (!gateOpen(SqlWriterVisit::DnsResolveEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    // The query takes the place that holds the address for an HTTP request, and the reply code
    // that of the port. A lookup without any replies is therefore still stored with its outcome.
    const std::int64_t position =
        addEventRecord(*event, getOperationCode(*event),
                       textTarget(8, 0, {}, viewOf(event->query), event->replyCode), process);
    std::uint16_t answer = 0;
    // Replies are numbered from 0 in the order they arrived, so three replies become 0, 1 and 2
    // under the same event position.
    for (const DnsReply& reply : event->replies) {
        addDnsReply(static_cast<std::uint64_t>(position), reply, answer++);
    }
    return true;
}

bool SqlWriterWorker::visitCodeInjectionEvent(CodeInjectionEvent* event) {
    if (!gateOpen(SqlWriterVisit::CodeInjectionEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ProcessReference> target =
        getProcessReference(event->targetProcess.get(), event->timestamp, nullptr, 0);
    // The unknown type -1 is stored as 65535.
    addEventRecord(*event, getOperationCode(*event),
                   RecordTargetSpec{9, static_cast<std::uint16_t>(event->type)}, std::move(process),
                   std::move(target));
    return true;
}

bool SqlWriterWorker::visitBehavioralEvent(BehavioralEvent* event) {
    if (!gateOpen(SqlWriterVisit::BehavioralEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    addEventRecord(*event, getOperationCode(*event),
                   RecordTargetSpec{12, static_cast<std::uint16_t>(event->type)},
                   std::move(process));
    return true;
}

bool SqlWriterWorker::visitFileAttributeEvent(FileAttributeEvent* event) {
    if (!gateOpen(SqlWriterVisit::FileAttributeEvent)) {
        return true;
    }
    RecordTarget target = pathTarget(10, event->path);
    // Only the low 16 bits of the mode are kept: 0x100FF is stored as 0x00FF.
    target.detail = event->mode & 0xffffU;
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    addEventRecord(*event, getOperationCode(*event), std::move(target), std::move(process));
    return true;
}

// Stores the call like any other event, then decides from the process's image and history whether
// the record is filtered out.
bool SqlWriterWorker::visitSystemApiCallEvent(SystemApiCallEvent* event) {
    if (!gateOpen(SqlWriterVisit::SystemApiCallEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    // A call of a signed or reputable image is unremarkable unless the process ran a script or
    // was marked compromised.
    bool trusted = false;
    // Without the cache or the process nothing vouches for the image, so the flag stays false and
    // the record is kept.
    if (moduleInfoCache != nullptr && event->process != nullptr) {
        const UniqueModuleIdentifier& image = event->process->umid;
        const std::shared_ptr<const ModuleMetadata> metadata = moduleInfoCache->getMetadata(image);
        const std::shared_ptr<const cloudutils::CloudData> cloud =
            moduleInfoCache->getModuleNimbra(image, nullptr);
        const std::optional<std::int32_t> reputation =
            cloud != nullptr ? cloud->hvReputation() : std::nullopt;
        // Either ground is enough. The reputation has to reach the configured value, 7 by default,
        // so 7 passes and 6 does not; a missing reputation never passes.
        trusted = (metadata != nullptr && metadata->isWhitelisted()) ||
                  (reputation &&
                   *reputation >= static_cast<std::int32_t>(settings_.nimbraWhitelistedReputation));
    }
    // Must be read before the call below, which moves the process reference away.
    const bool flagged =
        (process->flags() & (ProcessReference::kRanScript | ProcessReference::kCompromised)) != 0;
    const std::int64_t position = addEventRecord(
        *event, getOperationCode(*event), RecordTargetSpec{11, event->type}, std::move(process));
    // Replaces the arrival decision; the processes were told already.
    eventRecords[static_cast<std::size_t>(position)].filteredOut = trusted && !flagged;
    return true;
}

// Spreads one metadata event over the module's side records: signature vote, metadata, e-mail
// origin, file origin and parent. Each part is stored only if the event has it; an invalid
// identifier ends the visit before a module is looked up.
bool SqlWriterWorker::visitMetadataEvent(MetadataEvent* event) {
    if (!gateOpen(SqlWriterVisit::MetadataEvent) || event->metadata == nullptr) {
        return true;
    }
    const ModuleMetadata& metadata = *event->metadata;
    if (!metadata.identifier.isValid()) {
        return true;
    }
    std::shared_ptr<ModuleReference> module =
        getModuleReferenceForPath(event->timestamp, metadata.identifier, false, false, event->path,
                                  static_cast<std::int32_t>(event->pathSourceField));
    // Stays empty when the signature does not count. A type with a signer name always votes; type
    // 75 without a name votes only if the module is known to be Mach-O, so an undetermined format
    // gives no vote.
    std::optional<std::int32_t> vote;
    if (metadata.processSignType) {
        const auto signType = static_cast<std::uint32_t>(*metadata.processSignType);
        if (metadata.processSignerName || signType == kSignTypeVote) {
            vote = static_cast<std::int32_t>(signType);
        } else if (signType == kSignTypeMachoVote && metadata.isMacho().value_or(false)) {
            vote = static_cast<std::int32_t>(signType);
        }
    }
    if (vote) {
        modulesStatistics.setSignatureVote(module, *vote, event->timestamp);
    }
    // False means the reference did not take the metadata, so it is queued together with its
    // module.
    if (!module->setMetadata(metadata)) {
        modulesMetadata.push_back(ModuleMetadataRecord{module, metadata});
    }
    // The sender decides: a receiver or subject without one is not stored. The time of receipt is
    // optional and keeps its default when missing.
    if (!metadata.originEmailSender.empty()) {
        ModuleEmailOrigin origin;
        origin.module = module;
        origin.sender = metadata.originEmailSender;
        origin.receiver = metadata.originEmailReceiver;
        origin.subject = metadata.originEmailSubject;
        if (metadata.originEmailReceived) {
            origin.received = static_cast<std::uint64_t>(
                metadata.originEmailReceived->timePoint.time_since_epoch().count());
        }
        emailOrigins.push_back(std::move(origin));
    }
    if (metadata.fileOrigin) {
        // The first origin type noted for a module stays; a later event does not overwrite it.
        moduleFileOriginTypes.try_emplace(module, static_cast<std::int32_t>(*metadata.fileOrigin));
    }
    if (metadata.originParent.isValid()) {
        // Only the identifier of the parent is known here, hence the empty path.
        std::shared_ptr<ModuleReference> parent = getModuleReferenceForPath(
            event->timestamp, metadata.originParent, false, false, Path(), 0);
        moduleFileOrigins.push_back(ModuleFileOriginRecord{module, std::move(parent)});
    }
    countEventStatistics(*event, module, nullptr);
    return true;
}

bool SqlWriterWorker::visitNimbraEvent(NimbraEvent* event) {
    if (!gateOpen(SqlWriterVisit::NimbraEvent) || event->cloudData == nullptr) {
        return true;
    }
    std::shared_ptr<ModuleReference> module = getModuleByHash(event->umid);
    // The data goes to the pending store both when the module is unknown, with a null reference
    // beside the hash, and when the module is known but did not take it.
    if (module == nullptr || !module->setCloudData(event->timestamp, *event->cloudData)) {
        storePendingCloudData(
            event->umid, module,
            static_cast<std::uint64_t>(event->timestamp.time_since_epoch().count()),
            *event->cloudData);
    }
    countEventStatistics(*event, module, nullptr);
    return true;
}

// Tests the mode itself instead of asking the gate, because the module part has to run even where
// the event part does not.
bool SqlWriterWorker::visitDllLoadEvent(DllLoadEvent* event) {
    // The module learns its path in every mode.
    const PathReference path = getPathReference(event->modulePath);
    std::shared_ptr<ModuleReference> module = getModuleReference(
        event->timestamp, event->umid, event->fakeHash, false, event->modulePath, path, 1);
    // A bit test, unlike the comparison in visitProcessEvent: a worker doing both kinds of work
    // carries on to the event part.
    if ((mode & SqlSyncWriter::kEventWork) == 0) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position = addPathEventRecord(*event, getOperationCode(*event),
                                                     PathTargetSpec{0, event->modulePath}, process);
    addAdditionalModuleEvent(static_cast<std::uint64_t>(position), module, event->timestamp,
                             event->fakeHash);
    // A load without a process keeps its event record and its module link, but there is nobody to
    // count as the module's user.
    if (event->process != nullptr) {
        loadedModules.push_back(LoadedModuleRecord{process, module, path});
        modulesStatistics.recordModuleUse(module, event->timestamp, process, true);
    }
    return true;
}

bool SqlWriterWorker::visitOriginUrlEvent(OriginUrlEvent* event) {
    if (!gateOpen(SqlWriterVisit::OriginUrlEvent)) {
        return true;
    }
    std::shared_ptr<ModuleReference> module = getModuleByHash(event->umid);
    // A URL for an unknown module is dropped, whereas visitNimbraEvent keeps its data pending in
    // that case.
    if (module != nullptr) {
        originUrls.push_back(ModuleOriginUrl{module, event->url});
        countEventStatistics(*event, module, nullptr);
    }
    return true;
}

bool SqlWriterWorker::visitModuleDropEvent(ModuleDropEvent* event) {
    if (!gateOpen(SqlWriterVisit::ModuleDropEvent)) {
        return true;
    }
    // A drop needs both sides, the dropped module and the process that dropped it. If either is
    // missing, not even the event record is stored.
    if (!event->umid.isValid() || event->process == nullptr) {
        return true;
    }
    std::shared_ptr<ModuleReference> module =
        getModuleReferenceForPath(event->timestamp, event->umid, false, false, event->path, 1);
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position =
        addPathEventRecord(*event, kModuleDropCode, PathTargetSpec{0, event->path}, process);
    addAdditionalModuleEvent(static_cast<std::uint64_t>(position), module, event->timestamp, false);
    // Names the dropped module first, then the image of the process that dropped it.
    moduleDrops.push_back(ModuleDropRecord{module, process->imageModule(), process});
    return true;
}

bool SqlWriterWorker::visitDriverEvent(DriverEvent* event) {
    if (!gateOpen(SqlWriterVisit::DriverEvent)) {
        return true;
    }
    if (!event->umid.isValid() || event->process == nullptr) {
        return true;
    }
    std::shared_ptr<ModuleReference> module = getModuleReferenceForPath(
        event->timestamp, event->umid, event->fakeHash, false, event->driverPath, 1);
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position = addPathEventRecord(*event, getOperationCode(*event),
                                                     PathTargetSpec{4, event->driverPath}, process);
    addAdditionalModuleEvent(static_cast<std::uint64_t>(position), module, event->timestamp,
                             event->fakeHash);
    // A driver is noted as dropped by its process, just as in visitModuleDropEvent, and the next
    // line also counts it as used, as a module load does.
    moduleDrops.push_back(ModuleDropRecord{module, process->imageModule(), process});
    modulesStatistics.recordModuleUse(module, event->timestamp, process, true);
    return true;
}

bool SqlWriterWorker::visitReferencedModuleEvent(ReferencedModuleEvent* event) {
    if (gateOpen(SqlWriterVisit::ReferencedModuleEvent)) {
        // Only the identifier is noted: no record is added and no process or module reference is
        // resolved.
        referencedModules.insert(event->umid);
    }
    return true;
}
