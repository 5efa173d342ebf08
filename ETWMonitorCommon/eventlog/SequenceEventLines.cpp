// The lines of the activity events and alarms of the sequence text writer.

#include <algorithm>
#include <string>
#include <variant>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/SequenceTextFormat.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace sequence_text {

namespace {

// The longest DNS query a line carries.
constexpr std::size_t kSequenceMaxDnsQuery = 260;

// Code-to-name tables for the enum columns. The visitors that use them also write the raw number
// in parentheses beside the name, so a value with no entry here can still be read from the line.
constexpr EnumNameEntry kSequenceOsFamilyNames[] = {{0, "Windows"}, {1, "macOS"}};
// Unlike the other enum tables here, this one has an entry for a negative code, so the
// architecture has to reach the lookup as a signed value; -1 is a regular value with its own name.
constexpr EnumNameEntry kSequenceOsArchitectureNames[] = {
    {0, "x86-32"}, {1, "x86-64"}, {-1, "Unknown"}};
constexpr EnumNameEntry kSequenceWhitelistTypeNames[] = {{0, "UnknownWhitelist"},
                                                         {1, "ScannerWhitelist"},
                                                         {2, "CloudWhitelist"},
                                                         {3, "CertificateWhitelist"}};
constexpr EnumNameEntry kSequenceMalwareTriggerNames[] = {
    {0, "none"}, {1, "on execute"}, {2, "on memory scan"}, {3, "on registry scan"}, {4, "on scan"}};
// Codes 2, 4, 5 and 6 share the text "deleted", so the name alone doesn't identify the action. The
// number written after it by visitMalwareAlarmEvent tells them apart.
constexpr EnumNameEntry kSequenceScannerActionNames[] = {
    {0, "none"},    {1, "cleaned"}, {2, "deleted"}, {3, "terminated"},
    {4, "deleted"}, {5, "deleted"}, {6, "deleted"}, {7, "blocked"}};
// Codes 5 and 6 both read "banned"; as with the actions, the number in parentheses is what keeps
// them distinct in the output.
constexpr EnumNameEntry kSequenceMalwareTypeNames[] = {
    {0, "none"},       {1, "malware"}, {2, "nearmiss"}, {3, "PUA"},
    {4, "suspicious"}, {5, "banned"},  {6, "banned"},   {7, "unsafe"}};

// Each entry is a single bit, and several can be set in one value: 0x104 covers both PE (0x100)
// and DLL (0x4). The cast gives the top bit as a signed 32-bit value, because 0x80000000 doesn't
// fit that type and brace initialisation rejects narrowing.
constexpr FlagNameEntry kSequenceModuleTypeFlagNames[] = {
    {static_cast<std::int32_t>(0x80000000u), "HEUR"},
    {0x100, "PE"},
    {0x200, "MACHO"},
    {0x4, "DLL"},
    {0x1000, "DYLIB"},
    {0x2000, "BUNDLE"},
    {0x8, "NATIVE"},
    {0x400, "ELF"},
    {0x10, "IA64"},
    {0x20, "AMD64"},
    {0x40, "I386"},
    {0x80, "ARM"}};
// Single-bit entries for the mode of visitFileAttributeEvent. A mode of 65 is 64 + 1, so it
// matches Executable and SUID.
constexpr FlagNameEntry kSequenceFileModeFlagNames[] = {
    {1, "SUID"},        {2, "SGID"},         {4, "Sticky"},     {8, "Immutable"},
    {16, "AppendOnly"}, {32, "Undeletable"}, {64, "Executable"}};

// Returns the escaped path without surrounding quotes; callers put the quotes in their own format
// string. Adding them here would double them in every path column.
std::string pathText(const Path& path) {
    return escapeText(path.toString(false));
}

// An endpoint that yields no text becomes an empty string, so the column is left blank while the
// separators around it stay in place.
std::string endpointText(const IpEndpoint& endpoint, bool withPort) {
    return ipEndpointToString(endpoint, withPort).value_or(std::string());
}

// Ends a line whose last column comes from a helper or is optional. Visitors whose last format
// string already ends in "\n" must not call this as well, or an empty line would follow.
void writeEndLine(Writer& writer) {
    writeText(writer.out, "\n");
}

// Name of the type, the process, ", " and the quoted path: the file operation lines.
void writeSequenceFileLine(Writer& writer, const BaseFileIoEvent& event) {
    // Takes the base class so that the create, info and read/write visitors can share one layout.
    // Renames have a second path and hashes, and build their own line.
    writeLineHead(writer, event);
    writeNameWithSeparator(writer, fileIoOperationNames(), static_cast<std::int32_t>(event.type));
    writeProcess(writer, event.process.get());
    writeFormatted(writer.out, ", \"{}\"\n", pathText(event.path));
}

// Columns common to local and remote logons: type in parentheses, authentication package, logon
// process, then yes or no for the elevated token. It writes no line end, because the remote logon
// visitor appends further columns.
void writeLogonDetails(Writer& writer, const UserLogonActivityEvent& event) {
    writeFormatted(writer.out, ", ({})", event.logonType);
    writeQuotedText(writer.out, event.authPackageName);
    writeQuotedText(writer.out, event.logonProcessName);
    writeText(writer.out, event.elevatedToken ? ", yes" : ", no");
}

// Builds one name and path pair for the USB line. Backslash and double quote are the characters
// handed over for escaping, since those are the two with a meaning inside a quoted field.
std::string interfaceInfoText(const USBDeviceInfo::InterfaceInfo& info) {
    return fmt::format("\"{}\" : \"{}\"",
                       utils::wideToUtf8(utils::escapeCharacters(info.name, L"\\\"")),
                       utils::wideToUtf8(utils::escapeCharacters(info.path, L"\\\"")));
}

// Flattens the interfaces into one string. Inside an interface the parts are separated by "; ",
// and each address list is preceded by its count; interfaces are separated by ", ". One IPv4
// address and no IPv6 gives: MAC; (1); address : mask; (0).
std::string machineInterfacesText(const std::vector<machine_data::InterfaceData>& interfaces) {
    std::string text;
    for (const auto& interface : interfaces) {
        text += machine_data::formatMacAddress(interface.macAddress);
        text += "; ";
        text += fmt::format("({:d}); ", interface.ipv4Addresses.size());
        for (const auto& v4 : interface.ipv4Addresses) {
            text += machine_data::ipv4ToString(v4.address) + " : " +
                    machine_data::ipv4ToString(v4.mask) + "; ";
        }
        text += fmt::format("({:d}); ", interface.ipv6Addresses.size());
        for (const auto& v6 : interface.ipv6Addresses) {
            text += machine_data::ipv6ToString(v6) + "; ";
        }
        // Drops the trailing "; " before the interface separator is added. The subtraction can't
        // underflow, because the IPv6 count with its "; " has been appended even when both address
        // lists are empty.
        text.resize(text.size() - 2);
        text += ", ";
    }
    // Removes the ", " after the last interface. Without the check, an empty list would make
    // size() - 2 wrap around to a huge value and resize would throw.
    if (!text.empty()) {
        text.resize(text.size() - 2);
    }
    return text;
}

}  // namespace

// Writes one of two layouts. The long one describes the parent, the process, its image, hashes,
// owner and state; the short one has just the process after the type name. Which one applies
// depends on the event type and on whether a process is attached.
bool Writer::visitProcessEvent(ProcessEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, processEventTypeNames(), static_cast<std::int32_t>(event->type));
    const ProcessInfo* process = event->process.get();
    const auto type = event->type;
    // These type codes get the long layout. It dereferences the process throughout, so an event
    // with one of these codes but no process falls back to the short layout.
    const bool longForm = type == 1 || type == 3 || type == 5 || type == 6 || type == 40;
    if (longForm && process != nullptr) {
        // The parent goes before the process itself, so a reader of the long layout must take the
        // first process as the parent.
        writeProcess(*this, process->parent().get());
        writeText(out, ", ");
        writeProcess(*this, process);
        writeFormatted(out, ", \"{}\", \"{}\", ", pathText(process->imagePath),
                       escapeText(process->commandLineText()));
        writeModuleHashes(out, process->umid, process->fakeHash);
        // The stored SID may hold NUL characters after its text, so the view is cut at the first
        // one: "S-1-5-18" followed by two NULs is written as "S-1-5-18". When there is no NUL,
        // find returns npos and substr keeps the whole string.
        const std::wstring& sid = process->owner.sid;
        writeFormatted(out, ", \"{}\", \"{}\", ",
                       utils::wideToUtf8(std::wstring_view(sid).substr(0, sid.find(L'\0'))),
                       escapeText(process->owner.userName));
        writeEnumValue(out, "{}, ", process->owner.sidNameUse);
        // startTime is a plain count of microseconds and is wrapped in a time point so that it is
        // formatted like the other times in the output.
        writeEventTime(out, utils::TimePoint(std::chrono::microseconds(process->startTime)));
        writeFormatted(out, ", \"{}\", ", pathText(process->currentDirPath));
        // The separators belong to the format strings before and after this block, so a missing
        // integrity level leaves a blank column and doesn't shift the later ones.
        if (process->integrityLevel) {
            writeFormatted(out, "{}", static_cast<std::int32_t>(*process->integrityLevel));
        }
        // The start key is written in hexadecimal with a 0x prefix. A missing UUID and a nil UUID
        // both end the line with an empty column, so the output doesn't distinguish them.
        writeFormatted(
            out, ", {:d}, \"{}\", {:#x}, {:d}, {}", process->compromiseState(),
            pathText(process->lnkPath), process->startKey, process->performanceExcluded,
            process->uuid && !process->uuid->is_nil() ? uuidText(*process->uuid) : std::string());
    } else {
        // The pointer may be null on this path, so any change to writeProcess has to allow for
        // that.
        writeProcess(*this, process);
    }
    writeEndLine(*this);
    return true;
}

// The acting process comes first and the opened one second, followed by the access rights. The
// last format string ends the line.
bool Writer::visitOpenProcessEvent(OpenProcessEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeText(out, ", ");
    writeProcess(*this, event->targetProcess.get());
    writeFormatted(out, ", {}\n", event->processAccessRights);
    return true;
}

// The line has a variable length: it stops after the key path when the event carries no value, and
// otherwise continues with the value size and, if the data has a known form, a type word and the
// data.
bool Writer::visitRegistryEvent(RegistryEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, registryOperationNames(), static_cast<std::int32_t>(event->type));
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", \"{}\"", pathText(event->keyPath));
    if (event->value) {
        writeFormatted(out, ", {}", event->value->valueSize);
        const auto& data = event->value->data;
        // get_if returns null unless the variant holds the requested type, so at most one branch
        // runs. The words string, numeric and binary tell a reader how to interpret what follows;
        // data of another kind leaves the size as the last column.
        if (const auto* text = std::get_if<std::wstring>(&data)) {
            writeText(out, ", string");
            writeQuotedText(out, *text);
        } else if (const auto* number = std::get_if<std::int64_t>(&data)) {
            writeFormatted(out, ", numeric, {}", *number);
        } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&data)) {
            writeFormatted(out, ", binary, 0x{}",
                           utils::toHex(bytes->data(), bytes->size(), false, 0));
        }
    }
    writeEndLine(*this);
    return true;
}

// This visitor and the next two differ in the event type they accept; their lines have the same
// layout, so a change in the shared helper affects all three.
bool Writer::visitFileIoCreateEvent(FileIoCreateEvent* event) {
    writeSequenceFileLine(*this, *event);
    return true;
}

bool Writer::visitFileIoInfoEvent(FileIoInfoEvent* event) {
    writeSequenceFileLine(*this, *event);
    return true;
}

bool Writer::visitFileIoReadWriteEvent(FileIoReadWriteEvent* event) {
    writeSequenceFileLine(*this, *event);
    return true;
}

// The old path comes before the new one, and the hashes of the file follow.
bool Writer::visitFileRenameEvent(FileRenameEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, fileIoOperationNames(), static_cast<std::int32_t>(event->type));
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", \"{}\", \"{}\", ", pathText(event->path), pathText(event->newPath));
    // The last argument is the fake-hash flag. Events that carry such a flag pass it on, as the
    // DLL and driver visitors do; the others pass false.
    writeModuleHashes(out, event->umid, false);
    writeEndLine(*this);
    return true;
}

// The endpoint is written with its port here, whereas the HTTP line omits it.
bool Writer::visitTcpIpEvent(TcpIpEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, tcpIpOperationNames(), static_cast<std::int32_t>(event->type));
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, \"{}\"\n", endpointText(event->endpoint, true),
                   utils::wideToUtf8(event->hostName.str()));
    return true;
}

// The protocol name takes the place where the plain TCP/IP line has its operation name, ahead of
// the process.
bool Writer::visitTcpIpProtocolIdentifiedEvent(TcpIpProtocolIdentifiedEvent* event) {
    writeLineHead(*this, *event);
    writeFormatted(out, "{}, ", utils::wideToUtf8(event->protocol.str()));
    writeProcess(*this, event->process.get());
    // The direction has three states: unknown gives an empty last column, true gives "inbound",
    // false gives "outbound". The optional must be tested before it is dereferenced, so the order
    // of the nested conditions matters.
    writeFormatted(out, ", {}, \"{}\", {}\n", endpointText(event->endpoint, true),
                   utils::wideToUtf8(event->hostName.str()),
                   !event->isInbound ? "" : (*event->isInbound ? "inbound" : "outbound"));
    return true;
}

bool Writer::visitHttpEvent(HttpEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, httpRequestTypeNames(), event->requestType);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, \"{}\", {}\n", endpointText(event->endpoint, false),
                   escapeText(event->url), static_cast<std::uint32_t>(event->status));
    return true;
}

// The interval is written as a bare count in the unit of its duration type. Changing that type
// would change the numbers in the output without any visible sign in the line.
bool Writer::visitOutboundTrafficEvent(OutboundTrafficEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, {}, {}\n", event->dataSize,
                   static_cast<std::uint64_t>(event->timeInterval.count()),
                   event->sentBytesSumTotal);
    return true;
}

// Writes the widest line of this group. Columns sit at fixed positions up to the module flags;
// what follows depends on the kind of module. The event must carry metadata, as the pointer is
// dereferenced without a test.
bool Writer::visitMetadataEvent(MetadataEvent* event) {
    writeLineHead(*this, *event);
    const ModuleMetadata& metadata = *event->metadata;
    writeFormatted(out, "\"{}\", ", pathText(event->path));
    writePathSourceField(*this, static_cast<std::int32_t>(event->pathSourceField));
    // A missing MD5 is marked by the word EMPTY, unlike the other optional values in this line,
    // which leave their column blank.
    if (metadata.md5.isValid()) {
        const auto& md5 = metadata.md5.buffer();
        writeFormatted(out, "0x{}, ", utils::toHex(md5.data(), md5.size(), true, 0));
    } else {
        writeText(out, "EMPTY, ");
    }
    writeModuleHashes(out, metadata.identifier, false);
    writeText(out, ", ");
    // The separator is written in both branches so that an unknown size still takes up a column.
    // The optional fields below follow the same rule, with the separator either in the branches or
    // right after them.
    if (metadata.fileSize) {
        writeFormatted(out, "{}, ", *metadata.fileSize);
    } else {
        writeText(out, ", ");
    }
    if (metadata.fileOrigin) {
        writeFormatted(out, "{}", *metadata.fileOrigin);
    }
    writeText(out, ", ");
    writeQuoted(out, metadata.processSignerName.value_or(std::wstring()));
    // Converts the optional enum to an optional number while keeping the absent state, so that
    // writeSignatureTrust can tell "no sign type" from a type whose value is 0.
    writeSignatureTrust(*this, metadata.processSignType
                                   ? std::optional<std::uint32_t>(
                                         static_cast<std::uint32_t>(*metadata.processSignType))
                                   : std::nullopt);
    writeFormatted(out, ", \"{}\", \"{}\", ", escapeText(metadata.packerName.value_or(L"")),
                   escapeText(metadata.sfxName.value_or(L"")));
    // An absent whitelist type is treated as 0 and so gets the name UnknownWhitelist and "(0)",
    // exactly like a stored 0.
    const auto whitelist = metadata.whitelistType
                               ? static_cast<std::uint32_t>(*metadata.whitelistType)
                               : std::uint32_t{0};
    writeTableName(*this, static_cast<std::int32_t>(whitelist), kSequenceWhitelistTypeNames);
    writeFormatted(out, "({}), ", whitelist);
    writeFormatted(out, "\"{}\", \"{}\", \"{}\", ", escapeText(metadata.originEmailSender),
                   escapeText(metadata.originEmailReceiver),
                   escapeText(metadata.originEmailSubject));
    writeModuleHashes(out, metadata.originParent, false);
    writeText(out, ", ");
    // The time of the report is the part that is written. Without a report the column stays empty,
    // as the separator follows separately.
    if (metadata.lastNearMissReport) {
        writeEventTime(out, metadata.lastNearMissReport->timePoint);
    }
    writeText(out, ", ");
    if (metadata.omrinScore) {
        writeFormatted(out, "{}", *metadata.omrinScore);
    }
    writeText(out, ", ");
    if (metadata.originEmailReceived) {
        writeEventTime(out, metadata.originEmailReceived->timePoint);
    }
    writeText(out, ", ");
    // Absent flags count as 0. The names are followed by the raw value in hexadecimal, for example
    // "(0x104)", which also preserves bits that have no entry in the name table.
    const std::uint64_t flags = metadata.moduleFlags.value_or(0);
    writeFlagNames(*this, flags, "UnknownModuleType", kSequenceModuleTypeFlagNames);
    writeFormatted(out, "({:#x}), ", flags);
    // The pointer form of boost::get returns null on a type mismatch instead of throwing. PE and
    // Mach-O modules add different columns, and any other kind adds none, so a reader needs the
    // module kind before it can count the columns from here on.
    if (const auto* pe = boost::get<PEMetadata>(&metadata.moduleTypeMetaData)) {
        if (pe->emulationStatus) {
            writeFormatted(out, "{}, ", *pe->emulationStatus);
        } else {
            writeText(out, ", ");
        }
        const auto& info = pe->fileVersionInfo;
        // The seven version strings keep their quotes even when absent, so a PE line has the same
        // number of version columns whether or not the file has version information.
        writeFormatted(out, "\"{}\", \"{}\", \"{}\", \"{}\", \"{}\", \"{}\", \"{}\"",
                       escapeText(info.companyName.value_or(L"")),
                       escapeText(info.fileDescription.value_or(L"")),
                       escapeText(info.productName.value_or(L"")),
                       escapeText(info.fileVersion.value_or(L"")),
                       escapeText(info.productVersion.value_or(L"")),
                       escapeText(info.internalName.value_or(L"")),
                       escapeText(info.originalFileName.value_or(L"")));
    } else if (const auto* macho = boost::get<MachoMetadata>(&metadata.moduleTypeMetaData)) {
        writeOptionalText(*this, macho->signatureId);
        const auto& signature = macho->machoFileSignatureInfo;
        // Formatting the bool with {:d} gives 0 or 1. With 0 the signature columns are left out
        // altogether, so this number tells a reader whether a user id and signer list follow.
        writeFormatted(out, ", MACHO_SIGNATURE_INFO ({:d}) ", signature.has_value());
        if (signature) {
            writeOptionalText(*this, signature->userId);
            // The number of signers precedes their names because the list has no end marker: a 2
            // here means that the next two quoted columns are signer names.
            writeFormatted(out, ", {}", static_cast<std::uint64_t>(signature->signerCn.size()));
            for (const std::wstring& name : signature->signerCn) {
                writeQuotedText(out, name);
            }
        }
        writeOptionalBool(*this, macho->machoIsProtected);
    }
    // Applies to all module kinds, so it comes after the columns that depend on the kind.
    writeOptionalBool(*this, metadata.safeFlag);
    writeEndLine(*this);
    return true;
}

// The cloud data is dereferenced without a test, so it must be present in this event; in the rule
// alarm below it is optional.
bool Writer::visitNimbraEvent(NimbraEvent* event) {
    writeLineHead(*this, *event);
    writeModuleHashes(out, event->umid, false);
    writeCloudDataColumns(*this, *event->cloudData);
    writeEndLine(*this);
    return true;
}

// The rule's name, category and GUID come from the description, which must be present. A nil GUID
// is written as an empty column. Cloud and signer columns are added when the event has data for
// them.
bool Writer::visitRuleActivatedAlarmEvent(RuleActivatedAlarmEvent* event) {
    writeAlarmHead(*this, *event);
    const auto& description = *event->description;
    writeFormatted(
        out, "{}, \"{}\", {}, {}, \"{}\", {}", event->ruleId, escapeText(description.name),
        event->allowMultipleAlarmsPerProcess ? "allow duplicates" : "",
        operationEvaluatedText(event->isOperationEvaluated), escapeText(description.category),
        description.guid.is_nil() ? std::string() : uuidText(description.guid));
    // Either piece of signer information is enough to require the signer columns; the missing one
    // is then written as absent or empty.
    const bool hasSigner = event->processSignType || event->processSignerName;
    if (event->cloudData) {
        writeCloudDataColumns(*this, *event->cloudData);
    } else if (hasSigner) {
        // Fills the cloud data's place when there is a signer but no cloud data, so that the
        // signer columns still have something ahead of them. The written values are 4294967295,
        // 4294967295, 0 and 18446744073709551615; the indexed placeholders use the first argument
        // twice.
        writeFormatted(out, ", {0}, {0}, 0, {1}", ~std::uint32_t{0}, ~std::uint64_t{0});
    }
    // The signer columns also follow real cloud data when no signer is known. With neither cloud
    // data nor signer, the line ends after the GUID.
    if (event->cloudData || hasSigner) {
        writeSignatureTrust(*this, event->processSignType);
        writeQuotedText(out, event->processSignerName.value_or(L""));
    }
    writeEndLine(*this);
    return true;
}

// Trigger, action, malware type and object type each appear as a name followed by the number in
// parentheses. The name and the number are two separate calls that must stay together, because the
// second one supplies the separator.
bool Writer::visitMalwareAlarmEvent(MalwareAlarmEvent* event) {
    writeAlarmHead(*this, *event);
    writeTableName(*this, event->trigger, kSequenceMalwareTriggerNames);
    writeEnumValue(out, "({}), ", event->trigger);
    // Both texts end with the separator, so an action that isn't deferred leaves an empty column
    // here.
    writeText(out, event->actionDeferred ? "deferred, " : ", ");
    writeTableName(*this, event->action, kSequenceScannerActionNames);
    writeEnumValue(out, "({}), ", event->action);
    writeTableName(*this, event->malwareType, kSequenceMalwareTypeNames);
    writeEnumValue(out, "({}), ", event->malwareType);
    writeTableName(*this, event->scannerObjectType, scannerObjectTypeNames());
    writeEnumValue(out, "({}), ", event->scannerObjectType);
    writeFormatted(out, "\"{}\", \"{}\", ", escapeText(event->malwareName),
                   pathText(event->imagePath));
    writePathSourceField(*this, event->pathSourceField);
    // The width of 10 includes the 0x prefix, which gives eight digits: 0x1a becomes 0x0000001a.
    // The cast to unsigned keeps a negative id from being printed with a minus sign.
    writeFormatted(out, "({:#010x}), ", static_cast<std::uint32_t>(event->scannerId));
    writeModuleHashes(out, event->umid, false);
    writeFormatted(out, ", {}, \"{}\"\n", event->isActiveModule ? "(ACTIVE)" : "",
                   escapeText(event->uri));
    return true;
}

bool Writer::visitExploitDetectedAlarmEvent(ExploitDetectedAlarmEvent* event) {
    writeAlarmHead(*this, *event);
    writeProcess(*this, event->targetProcess.get());
    writeEndLine(*this);
    return true;
}

// Both endpoints are written without ports. The three hardware addresses at the end are optional,
// and their separators remain when they are missing.
bool Writer::visitFirewallDetectionAlarmEvent(FirewallDetectionAlarmEvent* event) {
    writeAlarmHead(*this, *event);
    writeFormatted(out, "{}, {}, {}, \"{}\", {}, {}, ", event->eventId, event->protocol,
                   event->flags, escapeText(event->threatName.value_or(L"")),
                   endpointText(event->source, false), endpointText(event->destination, false));
    // Turns a missing address into an empty string. It is needed for three columns of the same
    // kind, and the optional may be dereferenced only after the test.
    const auto macText = [](const std::optional<machine_data::MacAddress>& mac) {
        return mac ? machine_data::formatMacAddress(*mac) : std::string();
    };
    writeFormatted(out, "{}, {}, {}\n", macText(event->sourceMac), macText(event->destinationMac),
                   macText(event->arpMac));
    return true;
}

bool Writer::visitBlockedAddressAlarmEvent(BlockedAddressAlarmEvent* event) {
    writeAlarmHead(*this, *event);
    writeFormatted(out, "{}, \"{}\", {},\"{}\"\n", endpointText(event->address, false),
                   escapeText(event->url), event->status, escapeText(event->referer));
    return true;
}

// The process column holds the victim process of the alarm, followed by the quoted threat name.
bool Writer::visitCryptoBlockerDetectionAlarmEvent(CryptoBlockerDetectionAlarmEvent* event) {
    writeAlarmHead(*this, *event);
    writeProcess(*this, event->victimProcess.get());
    writeFormatted(out, ", \"{}\"\n", escapeText(event->threatName));
    return true;
}

// The operating system block is optional and is omitted whole, not left blank, when there is no
// such data. The word OsData marks its presence; without it the line goes straight to "plugin".
bool Writer::visitMachineDataEvent(MachineDataEvent* event) {
    writeLineHead(*this, *event);
    const auto& os = event->osData;
    if (os) {
        writeText(out, "OsData, ");
        writeTableName(*this, os->osFamily, kSequenceOsFamilyNames);
        writeFormatted(out, "({}), ", os->osFamily);
        writeTableName(*this, os->osArchitecture, kSequenceOsArchitectureNames);
        writeFormatted(out, "({}), ", os->osArchitecture);
        // The word "Server " carries its own trailing space, so on other systems the column starts
        // directly with the version text.
        writeFormatted(out, "{}{}, ", os->osIsServer ? "Server " : "", os->osVersion.text());
    }
    writeFormatted(out, "plugin {}, {}, {}, ", event->pluginVersion, event->hipsVersionUser,
                   event->hipsVersionKernel);
    // A time at the epoch means that no first-seen time is set, and its column is left empty
    // instead of showing the epoch as a date.
    if (event->hipsFirstSeen.time_since_epoch().count() != 0) {
        writeEventTime(out, event->hipsFirstSeen);
    }
    writeFormatted(out, ", {}, ", event->scannerVersion);
    // The os test must come first, since the interfaces are reached through it. The system name is
    // part of this block, so it is missing from the line when the machine has no interfaces
    // listed.
    if (os && !os->interfaces.empty()) {
        writeFormatted(out, "Interfaces data: ({}), {}, {}",
                       static_cast<std::uint64_t>(os->interfaces.size()),
                       machineInterfacesText(os->interfaces), os->osName);
    }
    writeEndLine(*this);
    return true;
}

// The fake-hash flag comes from the event here, while the process line takes it from the process.
bool Writer::visitDllLoadEvent(DllLoadEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, moduleReferenceTypeNames(), event->type);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", \"{}\", ", pathText(event->modulePath));
    writeModuleHashes(out, event->umid, event->fakeHash);
    writeEndLine(*this);
    return true;
}

bool Writer::visitOriginUrlEvent(OriginUrlEvent* event) {
    writeLineHead(*this, *event);
    writeModuleHashes(out, event->umid, false);
    writeFormatted(out, ", \"{}\"\n", escapeText(event->url));
    return true;
}

bool Writer::visitModuleDropEvent(ModuleDropEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeText(out, ", ");
    writeModuleHashes(out, event->umid, false);
    writeFormatted(out, ", \"{}\"\n", pathText(event->path));
    return true;
}

// The reply code is in hexadecimal, and the replies form one extra quoted column that is left out
// when there are none.
bool Writer::visitDnsResolveEvent(DnsResolveEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    // Only the line is shortened: the event goes on to other consumers whole.
    const std::wstring_view query = event->query.str();
    // The limit counts wide characters and is applied before the conversion, so the UTF-8 text can
    // be longer than 260 bytes. A query of 300 characters keeps its first 260; substr leaves a
    // shorter one whole.
    writeFormatted(out, ", {}, {:#x}", utils::wideToUtf8(query.substr(0, kSequenceMaxDnsQuery)),
                   event->replyCode);
    if (!event->replies.empty()) {
        writeQuotedText(out, formatDnsReplies(*event, true));
    }
    writeEndLine(*this);
    return true;
}

// For the user activity visitors, writeUserActivity takes the place of writeLineHead, so the head
// must not be written separately.
bool Writer::visitUserManagementActivityEvent(UserManagementActivityEvent* event) {
    writeUserActivity(*this, *event);
    writeEndLine(*this);
    return true;
}

bool Writer::visitUserLogonActivityEvent(UserLogonActivityEvent* event) {
    writeUserActivity(*this, *event);
    writeLogonDetails(*this, *event);
    writeEndLine(*this);
    return true;
}

// Starts with the same columns as a local logon and adds the remote address with port and the host
// name. Both are optional and leave an empty column, so the line keeps its length.
bool Writer::visitUserRemoteLogonActivityEvent(UserRemoteLogonActivityEvent* event) {
    writeUserActivity(*this, *event);
    writeLogonDetails(*this, *event);
    writeFormatted(out, ", {}", event->address ? endpointText(*event->address, true) : "");
    writeQuotedText(out, event->hostName.value_or(L""));
    writeEndLine(*this);
    return true;
}

// The group columns follow the common user columns; the kind of the group's SID is given as a
// number in parentheses.
bool Writer::visitUserInGroupManagementActivityEvent(UserInGroupManagementActivityEvent* event) {
    writeUserActivity(*this, *event);
    writeFormatted(out, ", \"{}\", \"{}\", ", escapeText(event->groupName),
                   escapeText(event->groupSid));
    writeEnumValue(out, "({})", event->groupSidNameUse);
    writeEndLine(*this);
    return true;
}

// The script text is written at full length, so this line can grow very long; the length limit of
// the DNS line has no counterpart here.
bool Writer::visitAmsiTriggerEvent(AmsiTriggerEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeText(out, ", ");
    writeModuleHashes(out, event->umid, false);
    writeFormatted(out, ", \"{}\"",
                   utils::wideToUtf8(utils::escapeCharacters(event->scriptContentText(), L"\\\"")));
    writeQuotedText(out, event->scriptAppName);
    writeQuotedText(out, event->scriptName);
    writeEndLine(*this);
    return true;
}

bool Writer::visitWmiPersistenceEvent(WmiPersistenceEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    // When the triggering user is unknown, fixed text stands in for the three user columns: an
    // empty SID, an empty name and 0 for the SID kind. That keeps the filter, query, consumer and
    // handler columns at the same positions.
    if (event->triggeringUser) {
        writeQuotedText(out, event->triggeringUser->sid);
        writeQuotedText(out, event->triggeringUser->userName);
        writeEnumValue(out, ", {}", event->triggeringUser->sidNameUse);
    } else {
        writeText(out, ",\"\", \"\", 0");
    }
    writeQuotedText(out, event->eventFilterName);
    writeQuotedText(out, event->query);
    writeQuotedText(out, event->eventConsumerName);
    writeQuotedText(out, event->handler);
    writeEndLine(*this);
    return true;
}

// Up to three processes appear, and their order gives them their roles: the reporting process near
// the start, then the client and the target at the end. isLocal is written as 0 or 1.
bool Writer::visitWmiExecutionEvent(WmiExecutionEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeQuotedText(out, event->className);
    writeQuotedText(out, event->methodName);
    writeQuotedText(out, event->commandLine);
    writeFormatted(out, ", {:d}", event->isLocal);
    writeQuotedText(out, event->clientMachineFqdn);
    writeText(out, ", ");
    writeProcess(*this, event->clientProcess.get());
    writeText(out, ", ");
    writeProcess(*this, event->targetProcess.get());
    writeEndLine(*this);
    return true;
}

// Follows the order of the execution line, with the query in place of class, method and command
// line, and without a target process.
bool Writer::visitWmiQueryEvent(WmiQueryEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeQuotedText(out, event->query);
    writeFormatted(out, ", {:d}", event->isLocal);
    writeQuotedText(out, event->clientMachineFqdn);
    writeText(out, ", ");
    writeProcess(*this, event->clientProcess.get());
    writeEndLine(*this);
    return true;
}

bool Writer::visitCodeInjectionEvent(CodeInjectionEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, codeInjectionTypeNames(), event->type);
    writeProcess(*this, event->process.get());
    writeText(out, ", ");
    writeProcess(*this, event->targetProcess.get());
    writeEndLine(*this);
    return true;
}

// The driver path is taken from remainderW() and written without surrounding quotes, unlike the
// paths that go through pathText.
bool Writer::visitDriverEvent(DriverEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, moduleLoadTypeNames(), static_cast<std::int32_t>(event->type));
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, ", escapeText(event->driverPath.remainderW()));
    writeModuleHashes(out, event->umid, event->fakeHash);
    writeEndLine(*this);
    return true;
}

bool Writer::visitFileAttributeEvent(FileAttributeEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", \"{}\", ", pathText(event->path));
    // The names are followed by the mode in decimal, so a mode of 65 ends the line with "(65)",
    // whereas the module flags of the metadata line are shown in hexadecimal.
    writeFlagNames(*this, event->mode, "NONE", kSequenceFileModeFlagNames);
    writeFormatted(out, "({})\n", event->mode);
    return true;
}

bool Writer::visitSystemApiCallEvent(SystemApiCallEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, systemApiCallTypeNames(), event->type);
    writeProcess(*this, event->process.get());
    writeEndLine(*this);
    return true;
}

bool Writer::visitBehavioralEvent(BehavioralEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, behavioralEventTypeNames(),
                           static_cast<std::int32_t>(event->type));
    writeProcess(*this, event->process.get());
    writeEndLine(*this);
    return true;
}

// Service type and load type are written as bare numbers, without names.
bool Writer::visitWinServicesActivityEvent(WinServicesActivityEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, serviceActivityTypeNames(), event->activityType);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", \"{}\", ", pathText(event->modulePath));
    writeModuleHashes(out, event->umid, false);
    writeQuotedText(out, event->serviceName);
    writeEnumValue(out, ", {}", event->serviceType);
    writeEnumValue(out, ", {}", event->serviceLoadType);
    // Activity type 1 is the one case that adds the service process as a last column; for the
    // other types the line ends after the load type.
    if (event->activityType == 1) {
        writeText(out, ", ");
        writeProcess(*this, event->serviceProcess.get());
    }
    writeEndLine(*this);
    return true;
}

// The last columns depend on the action: an executable gives path, hashes, argument and working
// directory, a class id gives a single UUID, and any other action adds nothing.
bool Writer::visitWinScheduledTaskEvent(WinScheduledTaskEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, scheduledTaskActivityTypeNames(), event->type);
    writeProcess(*this, event->process.get());
    writeQuotedText(out, event->taskName);
    writeQuotedText(out, event->taskLocation);
    writeFormatted(out, ", {}, ", event->isEnabled ? "is enabled" : "is disabled");
    // The separator before the boundary is already written and the action columns bring their own,
    // so a task without a boundary leaves an empty column.
    if (event->boundary) {
        writeEventTime(out, *event->boundary);
    }
    if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&event->action)) {
        writeFormatted(out, ", \"{}\", ", pathText(exec->modulePath));
        writeModuleHashes(out, exec->umid, false);
        writeFormatted(out, ", \"{}\", \"{}\"", exec->argument, pathText(exec->workingDirectory));
    } else if (const auto* classId = std::get_if<boost::uuids::uuid>(&event->action)) {
        writeFormatted(out, ", {}", uuidText(*classId));
    }
    writeEndLine(*this);
    return true;
}

bool Writer::visitWinVirtualDiskMountedEvent(WinVirtualDiskMountedEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", \"{}\"\n", pathText(event->path));
    return true;
}

// The job owner is written with the name before the SID, the reverse of the order used for the
// triggering user in the WMI persistence line.
bool Writer::visitBitsJobAddFileEvent(BitsJobAddFileEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeQuotedText(out, event->jobOwner.userName);
    writeQuotedText(out, event->jobOwner.sid);
    writeEnumValue(out, ", {}", event->jobOwner.sidNameUse);
    writeQuotedText(out, event->jobTitle);
    writeFormatted(out, ", {}, \"{}\", \"{}\"\n", event->fileCount, pathText(event->localPath),
                   pathText(event->remotePath));
    return true;
}

bool Writer::visitVolumeShadowCopyDeleteEvent(VolumeShadowCopyDeleteEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}", uuidText(event->shadowId));
    writeQuotedText(out, event->snapshotDeviceObject);
    writeQuotedText(out, event->originalVolumeName);
    writeQuotedText(out, event->originatingMachine);
    writeQuotedText(out, event->serviceMachine);
    writeQuotedText(out, event->providerName);
    writeEndLine(*this);
    return true;
}

bool Writer::visitUSBMountEvent(USBMountEvent* event) {
    writeLineHead(*this, *event);
    writeNameWithSeparator(*this, usbEventTypeNames(), event->eventType);
    writeProcess(*this, event->process.get());
    writeQuotedText(out, event->deviceName);
    writeQuotedText(out, event->className);
    // The width of 6 includes the 0x prefix, so an id of 0x46d is written as 0x046d. Without ids,
    // the two separators leave two empty columns in their place.
    if (event->vendorAndProduct) {
        writeFormatted(out, ", {:#06x}, {:#06x}", event->vendorAndProduct->vendorId,
                       event->vendorAndProduct->productId);
    } else {
        writeText(out, ", , ");
    }
    writeQuotedText(out, event->bluetoothAddress.value_or(L""));
    std::string interfaces;
    for (const auto& info : event->interfaces) {
        // Comparing addresses recognises the first element, so the separator goes between entries
        // and not before the first. This works because the loop variable is a reference; with a
        // copy the addresses would differ and each entry would get a separator.
        if (&info != &event->interfaces.front()) {
            interfaces += " ; ";
        }
        interfaces += interfaceInfoText(info);
    }
    // The joined text is passed as an argument and not as part of the format string, so braces in
    // a device name or path are not taken for placeholders. The count in front is 0 when the list
    // is empty.
    writeFormatted(out, ", ({}), {}\n", static_cast<std::uint64_t>(event->interfaces.size()),
                   interfaces);
    return true;
}

// Kinds without a line.
bool Writer::visitReferencedModuleEvent(ReferencedModuleEvent* event) {
    // These visitors write nothing, not even the line head, which would leave an unfinished line
    // in the output. They return the result of the base class, while the visitors above return
    // true.
    return Visitor::visitReferencedModuleEvent(event);
}
bool Writer::visitShutdownEvent(ShutdownEvent* event) {
    return Visitor::visitShutdownEvent(event);
}
bool Writer::visitRebootEvent(RebootEvent* event) {
    return Visitor::visitRebootEvent(event);
}
bool Writer::visitProcessingStateEvent(ProcessingStateEvent* event) {
    return Visitor::visitProcessingStateEvent(event);
}
bool Writer::visitAttachAlarmsToIncidentEvent(AttachAlarmsToIncidentEvent* event) {
    return Visitor::visitAttachAlarmsToIncidentEvent(event);
}
bool Writer::visitZombiesDisposedEvent(ZombiesDisposedEvent* event) {
    return Visitor::visitZombiesDisposedEvent(event);
}

}  // namespace sequence_text
