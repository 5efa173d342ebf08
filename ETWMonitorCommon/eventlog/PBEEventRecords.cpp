// The records of the sensor events: processes, files, registry, network, modules, machine
// data, DNS, scripts, WMI, services, tasks, devices and the evaluation state.

#include <boost/variant/get.hpp>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/eventlog/PBEWriterState.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"

namespace {

// The bytes in memory order, the first byte least significant.
std::uint32_t littleEndianAddress(const in_addr& address) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Eight bytes, the first most significant.
std::uint64_t bigEndianHalf(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

template <typename Record>
void setRecordAddress(Record* record, const IpEndpoint& endpoint) {
    if (const auto* v4 = boost::get<in_addr>(&endpoint.address)) {
        record->set_address(&v4->s_addr, sizeof v4->s_addr);
    } else if (const auto* v6 = boost::get<in6_addr>(&endpoint.address)) {
        record->set_address(v6->s6_addr, sizeof v6->s6_addr);
    }
}

}  // namespace

using Writer = PBEStreamWriter::Writer;

NORVS_PBE_HOT bool Writer::visitProcessEvent(ProcessEvent* event) {
    s_.writeEventPreamble(*event);
    std::uint32_t recordField = 0;
    switch (event->type) {
        case 1:
        case 3:
        case 40:
            recordField = pbEvents::Event::kStartProcessRecordFieldNumber;
            break;
        case 2:
        case 4:
            recordField = pbEvents::Event::kTerminateProcessFieldNumber;
            break;
        default:
            return true;
    }
    s_.eventLog.addEventBytes(
        eventlog_detail::SmallEventBytes::opcodeRecord(recordField, event->type));
    return true;
}

bool Writer::visitOpenProcessEvent(OpenProcessEvent* event) {
    s_.writeProcessRecords(event->targetProcess);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_openprocessrecord();
    r->set_processaccessrights(event->processAccessRights);
    // Without a known target the record says only what was asked for.
    if (event->targetProcess) {
        r->set_targetprocesspid(event->targetProcess->pid);
        r->set_targetprocessuniqueidentifier(State::uniqueIdentifier(*event->targetProcess));
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitCodeInjectionEvent(CodeInjectionEvent* event) {
    s_.writeProcessRecords(event->targetProcess);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_processinjectionrecord();
    if (event->targetProcess) {
        r->set_targetprocesspid(event->targetProcess->pid);
        r->set_targetprocessuniqueidentifier(State::uniqueIdentifier(*event->targetProcess));
    }
    r->set_type(static_cast<std::uint32_t>(event->type));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitRegistryEvent(RegistryEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_registry();
    r->set_opcode(event->type);
    r->set_pathid(s_.internPath(event->keyPath));
    if (event->value) {
        r->set_valuesize(event->value->valueSize);
        const auto& data = event->value->data;
        if (const auto* text = std::get_if<std::wstring>(&data)) {
            r->set_stringvalue(s_.internString(*text));
        } else if (const auto* number = std::get_if<std::int64_t>(&data)) {
            r->set_intvalue(*number);
        } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&data)) {
            State::setRegistryBinaryValue(r, bytes->data(), bytes->size());
        }
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitFileIoCreateEvent(FileIoCreateEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_fileiocreate();
    r->set_opcode(event->type);
    r->set_pathid(s_.internPath(event->path));
    r->set_createoptions(0);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitFileIoInfoEvent(FileIoInfoEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_fileioinfo();
    r->set_opcode(event->type);
    r->set_pathid(s_.internPath(event->path));
    r->set_infoclass(0);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitFileRenameEvent(FileRenameEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_filerename();
    auto* info = r->mutable_fileioinforecord();
    info->set_opcode(event->type);
    info->set_pathid(s_.internPath(event->path));
    info->set_infoclass(0);
    r->set_newpathid(s_.internPath(event->newPath));
    if (event->umid.isValid()) {
        State::fillModuleIdentifier(event->umid, r->mutable_umid());
    }
    s_.appendEvent(std::move(record));
    return true;
}

NORVS_PBE_HOT bool Writer::visitFileIoReadWriteEvent(FileIoReadWriteEvent* event) {
    const std::uint32_t pathId = s_.internPath(event->path);
    const std::int64_t uid = event->process ? State::uniqueIdentifier(*event->process) : -1;
    SizeTrackedEventLog::ReadWrite* open = s_.eventLog.openReadWrite();
    if (open != nullptr && event->timestamp <= s_.currentTimestamp &&
        uid == s_.currentProcessUniqueIdentifier && open->pathId == pathId &&
        open->opcode == event->type) {
        open->count = open->count ? *open->count + 1 : 2;
        return true;
    }
    s_.writeEventPreamble(*event);
    s_.eventLog.addReadWrite(event->type, pathId);
    return true;
}

bool Writer::visitFileAttributeEvent(FileAttributeEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_fileattributerecord();
    r->set_pathid(s_.internPath(event->path));
    r->set_mode(event->mode);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitWinVirtualDiskMountedEvent(WinVirtualDiskMountedEvent* event) {
    // Its process chain is defined before the time, as readers of this record expect.
    s_.writeProcessRecords(event->process);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    record.mutable_winvirtualdiskmountedrecord()->set_pathid(s_.internPath(event->path));
    s_.appendEvent(std::move(record));
    return true;
}

// The V4 or V6 record by the remote address; no record without one, the context all the same.
template <typename Fill, typename V4, typename V6>
void writeNetworkRecord(PBEStreamWriter::State& state, const NetworkEvent& event,
                        V4* (pbEvents::Event::*v4)(), V6* (pbEvents::Event::*v6)(), Fill fill) {
    state.writeEventPreamble(event);
    const auto family = event.endpoint.family();
    if (family == utils::IpAddressFamily::None) {
        return;
    }
    pbEvents::Event& record = state.newRecord();
    if (family == utils::IpAddressFamily::IPv4) {
        auto* r = (record.*v4)();
        fill(r);
        setRecordAddress(r, event.endpoint);
    } else {
        auto* r = (record.*v6)();
        fill(r);
        setRecordAddress(r, event.endpoint);
    }
    state.appendEvent(std::move(record));
}

NORVS_PBE_HOT bool Writer::visitTcpIpEvent(TcpIpEvent* event) {
    s_.writeEventPreamble(*event);
    const IpEndpoint& endpoint = event->endpoint;
    const auto family = endpoint.family();
    if (family == utils::IpAddressFamily::None) {
        return true;
    }
    const std::uint32_t hostNameId = s_.internString(event->hostName.str());
    // TcpV6Record numbers its fields as TcpV4Record.
    using Fields = pbEvents::TcpV4Record;
    eventlog_detail::FieldAppender record(s_.recordBytes);
    record.varint(Fields::kOpcodeFieldNumber, event->type);
    if (const auto* v4 = boost::get<in_addr>(&endpoint.address)) {
        record.lengthDelimited(Fields::kAddressFieldNumber,
                               {reinterpret_cast<const char*>(&v4->s_addr), sizeof v4->s_addr});
    } else if (const auto* v6 = boost::get<in6_addr>(&endpoint.address)) {
        record.lengthDelimited(Fields::kAddressFieldNumber,
                               {reinterpret_cast<const char*>(v6->s6_addr), sizeof v6->s6_addr});
    }
    record.varint(Fields::kPortFieldNumber, endpoint.port);
    record.varint(Fields::kHostnameIdFieldNumber, hostNameId);
    s_.appendRecordBytes(family == utils::IpAddressFamily::IPv4
                             ? pbEvents::Event::kTcpV4FieldNumber
                             : pbEvents::Event::kTcpV6FieldNumber,
                         record);
    return true;
}

bool Writer::visitTcpIpProtocolIdentifiedEvent(TcpIpProtocolIdentifiedEvent* event) {
    writeNetworkRecord(s_, *event, &pbEvents::Event::mutable_tcpipprotocolidentifiedv4,
                       &pbEvents::Event::mutable_tcpipprotocolidentifiedv6, [&](auto* r) {
                           r->set_opcode(0);
                           r->set_port(event->endpoint.port);
                           r->set_protocolid(s_.internString(event->protocol.str()));
                           r->set_hostnameid(s_.internString(event->hostName.str()));
                           if (event->isInbound) {
                               r->set_isinbound(*event->isInbound);
                           }
                       });
    return true;
}

bool Writer::visitHttpEvent(HttpEvent* event) {
    writeNetworkRecord(s_, *event, &pbEvents::Event::mutable_httpv4,
                       &pbEvents::Event::mutable_httpv6, [&](auto* r) {
                           r->set_opcode(0);
                           r->set_port(event->endpoint.port);
                           r->set_urlid(s_.internString(event->url));
                           r->set_protocol(static_cast<std::uint32_t>(event->requestType));
                           r->set_status(static_cast<std::uint32_t>(event->status));
                       });
    return true;
}

NORVS_PBE_HOT bool Writer::visitOutboundTrafficEvent(OutboundTrafficEvent* event) {
    s_.writeEventPreamble(*event);
    using Fields = pbEvents::OutboundTrafficRecord;
    eventlog_detail::FieldAppender record(s_.recordBytes);
    record.varint(Fields::kTimeIntervalFieldNumber,
                  static_cast<std::uint32_t>(event->timeInterval.count()));
    record.varint(Fields::kDataSizeFieldNumber, event->dataSize);
    record.varint(Fields::kSentBytesSumTotalFieldNumber, event->sentBytesSumTotal);
    s_.appendRecordBytes(pbEvents::Event::kOutboundTrafficFieldNumber, record);
    return true;
}

bool Writer::visitDnsResolveEvent(DnsResolveEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_dnsrecord();
    r->set_requestid(s_.internString(event->query.str()));
    r->set_replycode(event->replyCode);
    for (const DnsReply& reply : event->replies) {
        auto* out = addElement(r->mutable_reply());
        if (const auto* v4 = std::get_if<IpV4DnsReply>(&reply)) {
            out->set_replytype(1);
            out->mutable_ipreply()->set_addressv4(&v4->address.s_addr, sizeof v4->address.s_addr);
        } else if (const auto* v6 = std::get_if<IpV6DnsReply>(&reply)) {
            out->set_replytype(28);
            out->mutable_ipreply()->set_addressv6(v6->address.s6_addr, sizeof v6->address.s6_addr);
        } else if (const auto* text = std::get_if<TxtDnsReply>(&reply)) {
            out->set_replytype(text->recordType);
            if (!text->name.empty()) {
                out->mutable_stringreply()->set_replyid(s_.internString(text->name));
            }
        } else if (const auto* other = std::get_if<UnsupportedDnsReply>(&reply)) {
            out->set_replytype(other->recordType);
        }
    }
    s_.appendEvent(std::move(record));
    return true;
}

// A library load, a connection and a traffic sum are written as bytes, as protobuf writes their
// messages: built as messages on the scratch arena, sized and serialised, they cost some 300 to
// 800 instructions each besides their context and texts (callgrind, BM_AgentEventPath/ecs:1
// over 400 processes: the two writers' 800 library loads 1.54 M to 0.88 M, 800 connections
// 1.06 M to 0.87 M, 800 traffic sums 1.12 M to 1.01 M, each with its context; the two writers
// 10.52 M to 9.55 M, the whole path 131.99-133.74 M to 130.92 M).
NORVS_PBE_HOT bool Writer::visitDllLoadEvent(DllLoadEvent* event) {
    s_.writeEventPreamble(*event);
    const std::uint32_t modulePathId = s_.internPath(event->modulePath);
    using Fields = pbEvents::DllLoadRecord;
    eventlog_detail::FieldAppender record(s_.recordBytes);
    record.varint(Fields::kTypeFieldNumber, static_cast<std::uint32_t>(event->type));
    record.varint(Fields::kModulePathIdFieldNumber, modulePathId);
    record.varint(Fields::kFakeHashFieldNumber, event->fakeHash ? 1 : 0);
    record.moduleIdentifier(Fields::kUmidFieldNumber, event->umid);
    s_.appendRecordBytes(pbEvents::Event::kDllLoadFieldNumber, record);
    return true;
}

bool Writer::visitDriverEvent(DriverEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_driverrecord();
    r->set_driverpathid(s_.internPath(event->driverPath));
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    r->set_fakehash(event->fakeHash);
    r->set_type(event->type);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitOriginUrlEvent(OriginUrlEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_originurl();
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    r->set_urlid(s_.internString(event->url));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitModuleDropEvent(ModuleDropEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_moduledrop();
    r->set_opcode(0);
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    r->set_pathid(s_.internPath(event->path));
    s_.appendEvent(std::move(record));
    return true;
}

// A module's record is written as bytes, as protobuf writes its message: built as a message on
// the scratch arena, sized and serialised, each cost some 1,500 instructions more, its texts and
// nested parts made and destroyed (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
// 48 module records of the two writers and of the module store's one-event logs 308 k
// instructions to 233 k with their paths; the writers 4.89 M to 4.80 M, the whole path 63.02 M
// to 62.45 M). Its texts are interned in the order the message once set them, so that the
// tables and their ids stay as they were.
bool Writer::visitMetadataEvent(MetadataEvent* event) {
    if (!event->metadata) {
        return true;
    }
    const ModuleMetadata& m = *event->metadata;
    const auto [entry, inserted] = s_.writtenModuleInfo.findOrInsert(m.identifier, m);
    if (!inserted) {
        if (entry->payload == m) {
            ++s_.skippedRecords;
            return true;
        }
        entry->payload = m;
    }
    s_.writeTimeContext(event->timestamp);
    const auto optionalId = [this](const std::optional<std::wstring>& text) {
        return text ? std::optional<std::uint32_t>(s_.internString(*text)) : std::nullopt;
    };
    const std::uint32_t pathId = s_.internPath(event->path);
    const std::optional<std::uint32_t> signerNameId = optionalId(m.processSignerName);
    const std::optional<std::uint32_t> packerNameId = optionalId(m.packerName);
    const std::optional<std::uint32_t> sfxNameId = optionalId(m.sfxName);
    const std::uint32_t senderId = s_.internString(m.originEmailSender);
    const std::uint32_t receiverId = s_.internString(m.originEmailReceiver);
    const std::uint32_t subjectId = s_.internString(m.originEmailSubject);

    // The format details, a nested message, made before the record's appender takes the
    // record's text: their texts come before the tags'.
    std::string& details = s_.nestedBytes;
    details.clear();
    std::uint32_t detailsField = 0;
    if (const auto* pe = boost::get<PEMetadata>(&m.moduleTypeMetaData)) {
        using Fields = pbEvents::MetadataRecord::FileVersionInfo;
        const auto& v = pe->fileVersionInfo;
        // Seven ids of at most five bytes, each behind a one-byte tag.
        std::uint8_t infoBytes[7 * 6];
        eventlog_detail::FieldWriter info(infoBytes);
        const auto id = [&](std::uint32_t field, const std::optional<std::wstring>& text) {
            if (text) {
                info.varint(field, s_.internString(*text));
            }
        };
        id(Fields::kCompanyNameIdFieldNumber, v.companyName);
        id(Fields::kFileDescriptionIdFieldNumber, v.fileDescription);
        id(Fields::kProductNameIdFieldNumber, v.productName);
        id(Fields::kFileVersionIdFieldNumber, v.fileVersion);
        id(Fields::kProductVersionIdFieldNumber, v.productVersion);
        id(Fields::kInternalNameIdFieldNumber, v.internalName);
        id(Fields::kOriginalFileNameIdFieldNumber, v.originalFileName);
        std::uint8_t peBytes[16 + sizeof infoBytes];
        eventlog_detail::FieldWriter peFields(peBytes);
        if (pe->emulationStatus) {
            // An int32 widens as protobuf widens it: a negative one takes ten bytes.
            peFields.varint(pbEvents::MetadataRecord::PEMetadata::kEmulationStatusFieldNumber,
                            static_cast<std::uint64_t>(std::int64_t{*pe->emulationStatus}));
        }
        peFields.message(pbEvents::MetadataRecord::PEMetadata::kFileVersionInfoFieldNumber,
                         info.view());
        details.assign(peFields.view());
        detailsField = pbEvents::MetadataRecord::kPeMetadataFieldNumber;
    } else if (const auto* macho = boost::get<MachoMetadata>(&m.moduleTypeMetaData)) {
        using Fields = pbEvents::MetadataRecord::MachoMetadata;
        const std::optional<std::uint32_t> signatureId = optionalId(macho->signatureId);
        std::uint8_t scalar[16];
        if (macho->machoIsProtected) {
            eventlog_detail::FieldWriter field(scalar);
            field.varint(Fields::kIsMachoProtectedFieldNumber, *macho->machoIsProtected ? 1 : 0);
            details.append(field.view());
        }
        if (const auto& signature = macho->machoFileSignatureInfo) {
            using InfoFields = pbEvents::MetadataRecord::MachoFileSignatureInfo;
            std::string& info = s_.nestedInnerBytes;
            info.clear();
            const auto idField = [&](std::uint32_t number, std::uint32_t id) {
                eventlog_detail::FieldWriter field(scalar);
                field.varint(number, id);
                info.append(field.view());
            };
            if (signature->userId) {
                idField(InfoFields::kUserIdFieldNumber, s_.internString(*signature->userId));
            }
            // Not packed: each id a field of its own.
            for (const auto& signer : signature->signerCn) {
                idField(InfoFields::kSignerCnIdFieldNumber, s_.internString(signer));
            }
            eventlog_detail::FieldWriter frame(scalar);
            frame.frame(Fields::kMachoFileSignatureInfoFieldNumber, info.size());
            details.append(frame.view());
            details.append(info);
        }
        if (signatureId) {
            eventlog_detail::FieldWriter field(scalar);
            field.varint(Fields::kSignatureIdFieldNumber, *signatureId);
            details.append(field.view());
        }
        detailsField = pbEvents::MetadataRecord::kMachoMetadataFieldNumber;
    }
    // Not packed: each tag a field of its own, as older readers expect.
    std::vector<std::uint32_t>& tagIds = s_.nestedIds;
    tagIds.clear();
    for (const auto& tag : m.tags) {
        tagIds.push_back(s_.internString(tag.str()));
    }

    using Fields = pbEvents::MetadataRecord;
    eventlog_detail::FieldAppender record(s_.recordBytes);
    record.varint(Fields::kPathIdFieldNumber, pathId);
    const auto digest = [&record](std::uint32_t field, const auto& buffer) {
        record.lengthDelimited(field,
                               {reinterpret_cast<const char*>(buffer.data()), buffer.size()});
    };
    if (m.md5.isValid()) {
        digest(Fields::kMd5FieldNumber, m.md5.buffer());
    }
    if (m.identifier.sha1().isValid()) {
        digest(Fields::kSha1FieldNumber, m.identifier.sha1().buffer());
    }
    if (m.identifier.sha256().isValid()) {
        digest(Fields::kSha256FieldNumber, m.identifier.sha256().buffer());
    }
    if (m.fileSize) {
        record.varint(Fields::kFileSizeFieldNumber, *m.fileSize);
    }
    if (signerNameId) {
        record.varint(Fields::kProcessSignerNameIdFieldNumber, *signerNameId);
    }
    if (m.processSignType) {
        record.varint(Fields::kProcessSignTypeFieldNumber,
                      static_cast<std::uint32_t>(*m.processSignType));
    }
    if (packerNameId) {
        record.varint(Fields::kPackerNameIdFieldNumber, *packerNameId);
    }
    if (sfxNameId) {
        record.varint(Fields::kSfxNameIdFieldNumber, *sfxNameId);
    }
    if (m.whitelistType) {
        record.varint(Fields::kWhitelistTypeFieldNumber,
                      static_cast<std::uint32_t>(*m.whitelistType));
    }
    record.varint(Fields::kOriginEmailSenderFieldNumber, senderId);
    record.varint(Fields::kOriginEmailReceiverFieldNumber, receiverId);
    record.varint(Fields::kOriginEmailSubjectFieldNumber, subjectId);
    if (m.lastNearMissReport) {
        record.timestampRecord(Fields::kLastNearMissReportFieldNumber,
                               m.lastNearMissReport->timePoint);
    }
    if (m.moduleFlags) {
        record.varint(Fields::kModuleFlagsFieldNumber, *m.moduleFlags);
    }
    if (detailsField != 0) {
        record.lengthDelimited(detailsField, details);
    }
    record.varint(Fields::kPathSourceFieldFieldNumber,
                  static_cast<std::uint32_t>(event->pathSourceField));
    if (m.omrinScore) {
        record.varint(Fields::kOmrinScoreFieldNumber, *m.omrinScore);
    }
    if (m.safeFlag) {
        record.varint(Fields::kSafeFlagFieldNumber, *m.safeFlag ? 1 : 0);
    }
    for (const std::uint32_t id : tagIds) {
        record.varint(Fields::kTagsFieldNumber, id);
    }
    if (m.fileOrigin) {
        record.varint(
            Fields::kFileOriginFieldNumber,
            static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(*m.fileOrigin)}));
    }
    if (m.originParent.isValid()) {
        record.moduleIdentifier(Fields::kOriginParentUmidFieldNumber, m.originParent);
    }
    if (m.originEmailReceived) {
        record.timestampRecord(Fields::kOriginEmailReceivedAtFieldNumber,
                               m.originEmailReceived->timePoint);
    }
    s_.appendRecordBytes(pbEvents::Event::kMetadataFieldNumber, record);
    return true;
}

bool Writer::visitNimbraEvent(NimbraEvent* event) {
    if (!event->cloudData) {
        return true;
    }
    const cloudutils::CloudData& data = *event->cloudData;
    const auto [entry, inserted] = s_.writtenCloudData.findOrInsert(event->umid, data);
    if (!inserted) {
        if (entry->payload == data) {
            ++s_.skippedRecords;
            return true;
        }
        entry->payload = data;
    }
    s_.writeTimeContext(event->timestamp);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_nimbra();
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    if (data.age) {
        r->set_age(*data.age);
    }
    if (data.reputation) {
        r->set_reputation(*data.reputation);
    }
    if (data.status) {
        r->set_status(static_cast<std::uint32_t>(*data.status));
    }
    if (data.volume) {
        r->set_volume(*data.volume);
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitMachineDataEvent(MachineDataEvent* event) {
    s_.writeTimeContext(event->timestamp);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_machinedata();
    if (event->osData) {
        const MachineOsData& os = *event->osData;
        r->set_osfamilyid(static_cast<std::uint32_t>(os.osFamily));
        r->set_osarchitectureid(static_cast<std::uint32_t>(os.osArchitecture));
        if (!os.osName.empty()) {
            r->set_osnameid(s_.internUtf8(os.osName));
        }
        r->set_osversionid(s_.internUtf8(os.osVersion.text()));
        for (const auto& interface : os.interfaces) {
            auto* out = addElement(r->mutable_interfacesdata());
            // The model holds the number already, first byte most significant.
            out->mutable_macaddress()->set_value(interface.macAddress.value);
            out->mutable_macaddress()->set_eui64(interface.macAddress.eui64);
            for (const auto& v4 : interface.ipv4Addresses) {
                auto* address = addElement(out->mutable_ipv4addresses());
                address->mutable_address()->set_addr(littleEndianAddress(v4.address));
                address->mutable_mask()->set_addr(littleEndianAddress(v4.mask));
            }
            for (const auto& v6 : interface.ipv6Addresses) {
                auto* address = addElement(out->mutable_ipv6addresses())->mutable_address();
                address->set_high(bigEndianHalf(v6.s6_addr));
                address->set_low(bigEndianHalf(v6.s6_addr + 8));
            }
        }
        r->set_osisserver(os.osIsServer);
    }
    if (event->pluginVersion.major != 0) {
        auto* version = r->mutable_endpointversion();
        version->set_major(event->pluginVersion.major);
        version->set_minor(event->pluginVersion.minor);
        version->set_build(event->pluginVersion.build);
    }
    if (event->hipsVersionUser != 0) {
        r->set_hipsversionuser(event->hipsVersionUser);
        r->set_hipsversionkernel(event->hipsVersionKernel);
        State::setTimestamp(event->hipsFirstSeen, r->mutable_hipsfirstseen());
    }
    if (event->scannerVersion != 0) {
        r->set_scannerversion(event->scannerVersion);
    }
    // Not marked: a machine-data record never ends a run of merged file reads or writes.
    s_.eventLog.addEvent(std::move(record), false);
    return true;
}

bool Writer::visitAmsiTriggerEvent(AmsiTriggerEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_amsitriggerrecord();
    // The plain content never goes into the log.
    r->set_scriptcontentid(0);
    const std::wstring& content = event->scriptContentText();
    r->set_encodedcontentid(s_.internString(
        utils::encodeBase64WithXor(content.data(), content.size(), false, s_.base64XorKey)));
    if (event->umid.sha1().isValid()) {
        r->set_scriptsha1(event->umid.sha1().buffer().data(), 20);
    }
    if (event->umid.sha256().isValid()) {
        r->set_scriptsha256(event->umid.sha256().buffer().data(), 32);
    }
    r->set_scriptappnameid(s_.internString(event->scriptAppName));
    r->set_scriptnameid(s_.internString(event->scriptName));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitWmiPersistenceEvent(WmiPersistenceEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_wmipersistencerecord();
    r->set_eventfilternameid(s_.internString(event->eventFilterName));
    r->set_queryid(s_.internString(event->query));
    r->set_eventconsumernameid(s_.internString(event->eventConsumerName));
    r->set_handlerid(s_.internString(event->handler));
    if (event->triggeringUser) {
        s_.fillUserInfo(*event->triggeringUser, r->mutable_triggeringuser());
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitWmiExecutionEvent(WmiExecutionEvent* event) {
    s_.writeProcessRecords(event->clientProcess);
    s_.writeProcessRecords(event->targetProcess);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_wmiexecutionrecord();
    r->set_classnameid(s_.internString(event->className));
    r->set_methodnameid(s_.internString(event->methodName));
    r->set_commandlineid(s_.internString(event->commandLine));
    r->set_islocal(event->isLocal);
    r->set_clientmachinefqdnid(s_.internString(event->clientMachineFqdn));
    if (event->clientProcess) {
        r->set_clientprocesspid(event->clientProcess->pid);
        r->set_clientprocessuniqueidentifier(State::uniqueIdentifier(*event->clientProcess));
    }
    if (event->targetProcess) {
        r->set_targetprocesspid(event->targetProcess->pid);
        r->set_targetprocessuniqueidentifier(State::uniqueIdentifier(*event->targetProcess));
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitWmiQueryEvent(WmiQueryEvent* event) {
    s_.writeProcessRecords(event->clientProcess);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_wmiqueryrecord();
    r->set_queryid(s_.internString(event->query));
    r->set_islocal(event->isLocal);
    r->set_clientmachinefqdnid(s_.internString(event->clientMachineFqdn));
    if (event->clientProcess) {
        r->set_clientprocesspid(event->clientProcess->pid);
        r->set_clientprocessuniqueidentifier(State::uniqueIdentifier(*event->clientProcess));
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitSystemApiCallEvent(SystemApiCallEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    record.mutable_systemapicallrecord()->set_type(event->type);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitBehavioralEvent(BehavioralEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    record.mutable_behavioraleventrecord()->set_type(event->type);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitWinServicesActivityEvent(WinServicesActivityEvent* event) {
    s_.writeProcessRecords(event->serviceProcess);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_winservicesactivityrecord();
    r->set_activitytype(event->activityType);
    r->set_serviceid(s_.internString(event->serviceName));
    r->set_servicetype(event->serviceType);
    r->set_serviceloadtype(event->serviceLoadType);
    r->set_modulepathid(s_.internPath(event->modulePath));
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    if (event->serviceProcess) {
        r->set_serviceprocesspid(event->serviceProcess->pid);
        r->set_serviceprocessuniqueidentifier(State::uniqueIdentifier(*event->serviceProcess));
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitWinScheduledTaskEvent(WinScheduledTaskEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_winscheduledtaskrecord();
    r->set_type(event->type);
    r->set_tasknameid(s_.internString(event->taskName));
    r->set_tasklocationid(s_.internString(event->taskLocation));
    r->set_isenabled(event->isEnabled);
    if (event->boundary) {
        State::setTimestamp(*event->boundary, r->mutable_boundary());
    }
    if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&event->action)) {
        auto* action = r->mutable_execaction();
        action->set_argumentid(s_.internUtf8(exec->argument));
        action->set_modulepathid(s_.internPath(exec->modulePath));
        State::fillModuleIdentifier(exec->umid, action->mutable_umid());
        action->set_workingdirid(s_.internPath(exec->workingDirectory));
    } else if (const auto* handler = std::get_if<boost::uuids::uuid>(&event->action)) {
        r->set_comactionhandler(handler->begin(), handler->size());
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitBitsJobAddFileEvent(BitsJobAddFileEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_bitsjobaddfilerecord();
    s_.fillUserInfo(event->jobOwner, r->mutable_jobowner());
    r->set_jobtitleid(s_.internString(event->jobTitle));
    r->set_filecount(static_cast<std::int32_t>(static_cast<std::uint32_t>(event->fileCount)));
    r->set_localpathid(s_.internPath(event->localPath));
    r->set_remotepathid(s_.internPath(event->remotePath));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitVolumeShadowCopyDeleteEvent(VolumeShadowCopyDeleteEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_volumeshadowcopydeleterecord();
    r->set_shadowid(event->shadowId.begin(), event->shadowId.size());
    r->set_snapshotdeviceobjectid(s_.internString(event->snapshotDeviceObject));
    r->set_originalvolumenameid(s_.internString(event->originalVolumeName));
    r->set_originatingmachineid(s_.internString(event->originatingMachine));
    r->set_servicemachineid(s_.internString(event->serviceMachine));
    r->set_providernameid(s_.internString(event->providerName));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitUSBMountEvent(USBMountEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_usbmountrecord();
    r->set_eventtype(static_cast<std::uint32_t>(event->eventType));
    r->set_devicenameid(s_.internString(event->deviceName));
    r->set_classnameid(s_.internString(event->className));
    if (event->vendorAndProduct) {
        r->set_vendorid(event->vendorAndProduct->vendorId);
        r->set_productid(event->vendorAndProduct->productId);
    }
    if (const auto bluetooth = s_.optionalStringId(event->bluetoothAddress)) {
        r->set_bluetoothid(*bluetooth);
    }
    for (const auto& interface : event->interfaces) {
        auto* out = addElement(r->mutable_interfaces());
        out->set_nameid(s_.internString(interface.name));
        // A string id: the device path is no file path.
        out->set_pathid(s_.internString(interface.path));
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitProcessingStateEvent(ProcessingStateEvent* event) {
    if (event->eventsEvaluatedWith) {
        s_.eventLog.setEventsEvaluatedWith(*event->eventsEvaluatedWith);
        s_.evaluatedWithChanged = true;
    }
    return true;
}

bool Writer::visitReferencedModuleEvent(ReferencedModuleEvent* event) {
    return Visitor::visitEvent(event);
}

bool Writer::visitZombiesDisposedEvent(ZombiesDisposedEvent* event) {
    return Visitor::visitEvent(event);
}

bool Writer::visitAttachAlarmsToIncidentEvent(AttachAlarmsToIncidentEvent* event) {
    return Visitor::visitEvent(event);
}
