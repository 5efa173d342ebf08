#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"

#include <string>
#include <string_view>

#include "ETWMonitorCommon/eventlog/SequenceTextFormat.h"
#include "ETWMonitorCommon/events/Events.h"

namespace {

struct SequenceHeaderRow {
    std::string_view kindName;
    std::string_view columns;
};

#define NORVS_METADATA_COLUMNS(tail)                                                          \
    "Executable Name, Path Source Field, MD5, SHA1, SHA256, File Size, File Origin, Process " \
    "Signer Name, Process Signer Type, Packer Name, SFX Name, Whitelist Type, Origin Email "  \
    "Sender, Origin Email Receiver, Origin Email Subject, Origin Parent Sha1, Origin Parent " \
    "Sha256, Last Near Miss Report, Omrin Score, Origin Email Received, " tail
#define NORVS_USER_COLUMNS                                                                   \
    "Event Type, User Name, User Principal Name, User SID, User SID Name Use, Done By User " \
    "Name, Done By User Principal Name, Done By User SID, Done By User SID Name Use"

constexpr SequenceHeaderRow kSequenceKindRows[] = {
    {"OpenProcess", "Process Name (PID), Target Process Name (PID), Process Access Rights"},
    {"DriverEvent", "Event Type, Process Name (PID), Driver File Path, Module SHA1, Module SHA256"},
    {"CodeInjectionEvent", "Event Type, Process Name (PID), Target Process Name"},
    {"RegistryEvent", "Event Type, Process Name (PID), Registry Key, Integer Value"},
    {"FileIoCreateEvent", "Event Type, Process Name (PID), Target File Path"},
    {"FileIoInfoEvent", "Event Type, Process Name (PID), Target File Path"},
    {"FileRenameEvent",
     "FileIoRename, Process Name (PID), Origin File Name, Target File Name, File Sha1, File "
     "Sha256"},
    {"FileIoReadWriteEvent", "Event Type, Process Name (PID), Target File Path"},
    {"TcpIpEvent", "Event Type, Process Name (PID), IP Address:Port, Host Name"},
    {"TcpIpProtocolIdentifiedEvent",
     "Protocol, Process Name (PID), IP Address:Port, Host Name, Direction"},
    {"HttpEvent", "Event Type, Process Name (PID), IP Address, Url, Status"},
    {"OutboundTrafficEvent", "Process Name (PID), Data Size, Duration, Sent Bytes Total"},
    {"MetadataEvent",
     NORVS_METADATA_COLUMNS(
         "Executable Format = PE, Emulation Status, Version Info: Company Name, Version Info: "
         "Description, Version Info: Product Name, Version Info: File Version, Version Info: "
         "Product Version, Version Info: Internal Name, Version Info: Original File Name, "
         "Optional safe flag")},
    {"MetadataEvent",
     NORVS_METADATA_COLUMNS(
         "Executable Format = Mach-O, Is File Signed = True, Signature ID, Signature Info, User "
         "ID, Signer Chain Size, Signer Chain..., Is File Protected, Optional safe flag")},
    {"MetadataEvent",
     NORVS_METADATA_COLUMNS("Executable Format = Mach-O, Is File Signed = False, Signature ID, "
                            "Signature Info, Is File Protected, Optional safe flag")},
    {"NimbraEvent",
     "Executable Sha1, Executable Sha256, Age, Reputation, Detection Status, Volume"},
    {"MalwareAlarmEvent",
     "Event Type, Severity Score, Uuid, Process Name (PID), Detection Trigger Point, Is Scanner "
     "Action Deferred, Scanner Action, Malware Type, Scanner Object Type, Malware Name, Malware "
     "Path, Path Source Field, Scanner Id, Malware Sha1, Malware Sha256, Executable Format, URI"},
    {"RuleActivatedAlarmEvent",
     "RuleActivated, Severity Score, Uuid, Process Name (PID), Rule ID, Rule Name, Allow "
     "duplicates, Operation Is Evaluated, Rule Category, Rule Guid"},
    {"ExploitDetectedAlarmEvent",
     "ExploitDetected, Severity Score, Uuid, Process Name (PID), Target Process Name (PID)"},
    {"FirewallDetectionAlarmEvent",
     "FirewallDetection, Severity Score, Uuid, Process Name (PID), Event ID, Protocol, Flags, "
     "Threat Name, Source Address, Destination Address, Source MAC Address, Destination MAC "
     "Address, ARP Detection MAC"},
    {"BlockedAddressAlarmEvent",
     "BlockedAddress, Severity Score, Uuid, Process Name (PID), Address, URL, Status, Referrer"},
    {"CryptoBlockerDetectionAlarmEvent",
     "CryptoBlockerDetection, Severity Score, Uuid, Process Name (PID), Victim Process Name "
     "(PID), Threat Name"},
    {"MachineDataEvent",
     "Plugin Version, Hips Version User, Hips Version Kernel, Hips First Seen, Scanner Version, "
     "Interfaces Count and Info"},
    {"MachineDataEvent",
     "Os Data, Os Family, Os Architecture, Os Version, Plugin Version, Hips Version User, Hips "
     "Version Kernel, Hips First Seen, Scanner Version, Interfaces Count and Info"},
    {"DllLoadEvent", "Event Type, Process Name (ID), Dll Path, Dll Sha1, Dll Sha256"},
    {"DnsResolveEvent", "Process Name (ID), Query, Reply Code, Replies..."},
    {"OriginUrlEvent", "Executable Sha1, Executable Sha256, URL"},
    {"ModuleDropEvent", "Process Name (PID), Target Sha1, Target Sha256, Target Path"},
    {"UserManagementActivityEvent", "Process ID, " NORVS_USER_COLUMNS},
    {"UserLogonActivityEvent",
     "Process Name (PID), " NORVS_USER_COLUMNS
     ", Logon Type, Authentication Package Name, Logon Process Name, Elevated Token"},
    {"UserRemoteLogonActivityEvent",
     "Process Name (PID), " NORVS_USER_COLUMNS
     ", Logon Type, Authentication Package Name, Logon Process Name, Elevated Token, Address, "
     "Hostname"},
    {"UserInGroupManagementActivityEvent",
     "Process ID, " NORVS_USER_COLUMNS ", Group Name, Group SID, Group SID Name Use"},
    {"AmsiTriggerEvent",
     "Process Name (PID), Sha1, Sha256, Script Content, Script App Name, Script Name"},
    {"WmiPersistenceEvent",
     "Process Name (PID), User SID, User Name, User SID Name Use, Filter Name, Filter Query, "
     "Consumer Name, Handler"},
    {"WmiExecutionEvent",
     "Process Name (PID), Class Name, Method Name, Command Line, Is Local, Client Machine FQDN, "
     "Client Process, Target Process"},
    {"WmiQueryEvent", "Process Name (PID), Query, Is Local, Client Machine FQDN, Client Process"},
    {"SystemApiCallEvent", "Event Type, Process Name (PID)"},
    {"FileAttributeEvent", "Process Name (PID), Path, Mode"},
    {"MultipleFilesChanged", "Event Type, Process Name (PID)"},
    {"WinServicesActivityEvent",
     "Event Type, Process Name (PID), Executable Name, Module SHA1, Module SHA256, Service "
     "Name, Service Type, Service Load Type, Service Process Name (PID)"},
    {"WinScheduledTaskEvent",
     "Event Type, Process Name (PID), Task Name, Task Location, Event Enable, Boundary, Handler "
     "UUID"},
    {"WinScheduledTaskEvent",
     "Event Type, Process Name (PID), Task Name, Task Location, Event Enable, Boundary, "
     "Executable Path, Module SHA1, Module SHA256, Argument, Working Directory Path"},
    {"WinVirtualDiskMounted", "Process Name (PID), VhdFile"},
    {"BitsJobAddFileEvent",
     "Process Name (PID), Job Owner Name, Job Owner SID, Job Owner SID Name Use, Job Title, "
     "File Count, Local Name Path, Remote Name Path"},
    {"VolumeShadowCopyDeleteEvent",
     "Process Name (PID), Shadow ID, Snapshot Device Object, Original Volume Name, Originating "
     "Machine, Service Machine, Provider Name"},
    {"USBMountEvent",
     "Event Type, Process Name (PID), Device Name, Class Name, Vendor ID, Product ID, Bluetooth "
     "ID, Interfaces Number, Interfaces.."},
};

#undef NORVS_METADATA_COLUMNS
#undef NORVS_USER_COLUMNS

constexpr SequenceHeaderRow kSequenceRuleActionRows[] = {
    {"ScriptExecutedEvent", "Process Name (PID), RuleID"},
    {"HideCommandLineEvent", "Process Name (PID), RuleID"},
    {"DropEvent", "Rule ID"},
    {"StoreEvent", "Operation Evaluated, Rule ID"},
    {"RuleHitCount", "Rule ID, Is exclusion/rule, Is enabled, Count"},
    {"BlockProcessExecutableEvent", "Process Name (PID), Rule ID, Should clean"},
    {"BlockModule", "Process Name (PID), Rule ID, moduleSha1, moduleSha256, Should clean"},
    {"BlockProcessSuspiciousModulesEvent",
     "Process Name (PID), Rule ID, Alarm UUID, Modules to Block Count and their "
     "UniqueModuleIdentifier, Should clean"},
    {"IsolationByRuleEvent", "Rule ID"},
    {"MarkAsCompromised", "Process Name (PID), By Rule"},
    {"MarkAsResolved", "Rule ID, Alarm UUID, Alarm to Resolve"},
    {"KillProcessEvent", "Process Name (PID), Rule ID, Alarm UUID, Target Process, Reason"},
    {"SubmitToSandvexEvent",
     "Process Name (PID), Rule ID, Alarm UUID, Target, Module SHA1, Module SHA256"},
    {"ExclusionFalseNegativeEvent", "Process Name (PID), Rule ID, Alarm UUID"},
    {"DiagnosticEvent",
     "Process Name (PID), Rule ID, Alarm UUID, Diagnostic Data, Task ID, Task Activity"},
    {"RuleMatchedSequenceStepEvent",
     "Process Name (PID), Step Rule ID, Step Count, Current Step, Step Alarm UUID, Step "
     "Trigger Time, Step SHA1"},
    {"RuleMatchedThresholdHitEvent",
     "Process Name (PID), Hit Rule ID, Hit Alarm UUID, Hit Trigger Time, Hit SHA1"},
    {"ActionTakenEvent", "Subject ID, Object Type, Action Type, Status"},
    {"ReportIncidentEvent",
     "Process Name (PID), Rule ID, Alarm UUID, Rule Name, Action Parameters"},
    {"LogOutEvent", "Rule ID, Alarm UUID"},
    {"MarkedSuspiciousModule",
     "Process Name (PID), Module SHA1, Module SHA256, Rule Id, Alarm Uuid"},
    {"RiskScoreIncreasedEvent",
     "Process Name (PID), Rule ID, Alarm UUID, Target Process, Increase, Risk Score"},
};

void writeHeaderLine(std::ostream& out, bool printTimestamps, std::string_view kindName,
                     std::string_view columns) {
    sequence_text::writeFormatted(out, "#{}{}, {}\n", printTimestamps ? "Timestamp, " : "",
                                  kindName, columns);
}

bool isProcessEndType(std::int32_t type) {
    return type == 2 || type == 4 || type == 39;
}

std::string processTypeNameList(bool ends) {
    std::string names;
    for (const EnumNameEntry& entry : processEventTypeNames()) {
        if (isProcessEndType(entry.value) == ends) {
            if (!names.empty()) {
                names += " | ";
            }
            names += entry.name;
        }
    }
    return names;
}

// The kind names by event class; the classes left out keep the default name.
class SequenceNameGetter final : public ConstVisitor {
public:
    const char* name = "DefaultEvent";

#define NORVS_SEQUENCE_NAME(Class, Name)       \
    bool visit##Class(const Class*) override { \
        name = Name;                           \
        return true;                           \
    }
    NORVS_SEQUENCE_NAME(ProcessEvent, "ProcessEvent")
    NORVS_SEQUENCE_NAME(OpenProcessEvent, "OpenProcess")
    NORVS_SEQUENCE_NAME(RegistryEvent, "RegistryEvent")
    NORVS_SEQUENCE_NAME(FileIoCreateEvent, "FileIoCreateEvent")
    NORVS_SEQUENCE_NAME(FileIoInfoEvent, "FileIoInfoEvent")
    NORVS_SEQUENCE_NAME(FileRenameEvent, "FileRenameEvent")
    NORVS_SEQUENCE_NAME(FileIoReadWriteEvent, "FileIoReadWriteEvent")
    NORVS_SEQUENCE_NAME(TcpIpEvent, "TcpIpEvent")
    NORVS_SEQUENCE_NAME(TcpIpProtocolIdentifiedEvent, "TcpIpProtocolIdentifiedEvent")
    NORVS_SEQUENCE_NAME(HttpEvent, "HttpEvent")
    NORVS_SEQUENCE_NAME(OutboundTrafficEvent, "OutboundTrafficEvent")
    NORVS_SEQUENCE_NAME(MetadataEvent, "MetadataEvent")
    NORVS_SEQUENCE_NAME(NimbraEvent, "NimbraEvent")
    NORVS_SEQUENCE_NAME(RuleActivatedAlarmEvent, "RuleActivatedAlarmEvent")
    NORVS_SEQUENCE_NAME(MalwareAlarmEvent, "MalwareAlarmEvent")
    NORVS_SEQUENCE_NAME(ExploitDetectedAlarmEvent, "ExploitDetectedAlarmEvent")
    NORVS_SEQUENCE_NAME(FirewallDetectionAlarmEvent, "FirewallDetectionAlarmEvent")
    NORVS_SEQUENCE_NAME(BlockedAddressAlarmEvent, "BlockedAddressAlarmEvent")
    NORVS_SEQUENCE_NAME(CryptoBlockerDetectionAlarmEvent, "CryptoBlockerDetectionAlarmEvent")
    NORVS_SEQUENCE_NAME(MachineDataEvent, "MachineDataEvent")
    NORVS_SEQUENCE_NAME(DllLoadEvent, "DllLoadEvent")
    NORVS_SEQUENCE_NAME(OriginUrlEvent, "OriginUrlEvent")
    NORVS_SEQUENCE_NAME(ModuleDropEvent, "ModuleDropEvent")
    NORVS_SEQUENCE_NAME(ScriptExecutedEvent, "ScriptExecutedEvent")
    NORVS_SEQUENCE_NAME(HideCommandLineEvent, "HideCommandLineEvent")
    NORVS_SEQUENCE_NAME(DropEvent, "DropEvent")
    NORVS_SEQUENCE_NAME(StoreEvent, "StoreEvent")
    NORVS_SEQUENCE_NAME(RuleHitCount, "RuleHitCount")
    NORVS_SEQUENCE_NAME(DnsResolveEvent, "DnsResolveEvent")
    NORVS_SEQUENCE_NAME(UserManagementActivityEvent, "UserManagementActivityEvent")
    NORVS_SEQUENCE_NAME(UserLogonActivityEvent, "UserLogonActivityEvent")
    NORVS_SEQUENCE_NAME(UserRemoteLogonActivityEvent, "UserRemoteLogonActivityEvent")
    NORVS_SEQUENCE_NAME(UserInGroupManagementActivityEvent, "UserInGroupManagementActivityEvent")
    NORVS_SEQUENCE_NAME(AmsiTriggerEvent, "AmsiTriggerEvent")
    NORVS_SEQUENCE_NAME(BlockProcessExecutableEvent, "BlockProcessExecutableEvent")
    NORVS_SEQUENCE_NAME(BlockModuleEvent, "BlockModule")
    NORVS_SEQUENCE_NAME(WmiPersistenceEvent, "WmiPersistenceEvent")
    NORVS_SEQUENCE_NAME(WmiExecutionEvent, "WmiExecutionEvent")
    NORVS_SEQUENCE_NAME(IsolationByRuleEvent, "IsolationByRuleEvent")
    NORVS_SEQUENCE_NAME(WmiQueryEvent, "WmiQueryEvent")
    NORVS_SEQUENCE_NAME(MarkAsCompromisedEvent, "MarkAsCompromised")
    NORVS_SEQUENCE_NAME(MarkAsResolvedEvent, "MarkAsResolved")
    NORVS_SEQUENCE_NAME(CodeInjectionEvent, "CodeInjectionEvent")
    NORVS_SEQUENCE_NAME(ReferencedModuleEvent, "ReferencedModuleEvent")
    NORVS_SEQUENCE_NAME(KillProcessEvent, "KillProcessEvent")
    NORVS_SEQUENCE_NAME(ShutdownEvent, "ShutdownEvent")
    NORVS_SEQUENCE_NAME(LogOutEvent, "LogOutEvent")
    NORVS_SEQUENCE_NAME(RebootEvent, "RebootEvent")
    NORVS_SEQUENCE_NAME(DriverEvent, "DriverEvent")
    NORVS_SEQUENCE_NAME(FileAttributeEvent, "FileAttributeEvent")
    NORVS_SEQUENCE_NAME(SystemApiCallEvent, "SystemApiCallEvent")
    NORVS_SEQUENCE_NAME(ProcessingStateEvent, "ProcessingStateEvent")
    NORVS_SEQUENCE_NAME(SubmitToSandvexEvent, "SubmitToSandvexEvent")
    NORVS_SEQUENCE_NAME(ReportIncidentEvent, "ReportIncidentEvent")
    NORVS_SEQUENCE_NAME(BehavioralEvent, "MultipleFilesChanged")
    NORVS_SEQUENCE_NAME(RuleMarkedSuspiciousModuleEvent, "MarkedSuspiciousModule")
    NORVS_SEQUENCE_NAME(BlockProcessSuspiciousModulesEvent, "BlockProcessSuspiciousModulesEvent")
    NORVS_SEQUENCE_NAME(ExclusionFalseNegativeEvent, "ExclusionFalseNegativeEvent")
    NORVS_SEQUENCE_NAME(DiagnosticEvent, "DiagnosticEvent")
    NORVS_SEQUENCE_NAME(RuleMatchedSequenceStepEvent, "RuleMatchedSequenceStepEvent")
    NORVS_SEQUENCE_NAME(RuleMatchedThresholdHitEvent, "RuleMatchedThresholdHitEvent")
    NORVS_SEQUENCE_NAME(ActionTakenEvent, "ActionTakenEvent")
    NORVS_SEQUENCE_NAME(WinServicesActivityEvent, "WinServicesActivityEvent")
    NORVS_SEQUENCE_NAME(WinScheduledTaskEvent, "WinScheduledTaskEvent")
    NORVS_SEQUENCE_NAME(WinVirtualDiskMountedEvent, "WinVirtualDiskMounted")
    NORVS_SEQUENCE_NAME(BitsJobAddFileEvent, "BitsJobAddFileEvent")
    NORVS_SEQUENCE_NAME(RiskScoreIncreasedEvent, "RiskScoreIncreasedEvent")
    NORVS_SEQUENCE_NAME(VolumeShadowCopyDeleteEvent, "VolumeShadowCopyDeleteEvent")
    NORVS_SEQUENCE_NAME(USBMountEvent, "USBMountEvent")
#undef NORVS_SEQUENCE_NAME
};

}  // namespace

SequenceStreamWriter::SequenceStreamWriter(IReporting* /*reporting*/, bool printTimestamps,
                                           bool printStartKeys, bool printHeader,
                                           bool printRuleActionHeaders)
    : printTimestamps_(printTimestamps),
      printStartKeys_(printStartKeys),
      printHeader_(printHeader),
      printRuleActionHeaders_(printRuleActionHeaders) {}

bool SequenceStreamWriter::consume(BaseEvent* event) {
    if (printHeader_) {
        writeHeaderBlock();
        printHeader_ = false;
    }
    sequence_text::Writer writer(*output, printTimestamps_, printStartKeys_);
    return event->accept(writer);
}

void SequenceStreamWriter::writeHeaderBlock() {
    std::ostream& out = *output;
    const char* timestampColumn = printTimestamps_ ? "Timestamp, " : "";
    sequence_text::writeText(out, "#BeginHeader\n");
    sequence_text::writeFormatted(out, "#{}ProcessEvent, [{}], Process Name (PID)\n",
                                  timestampColumn, processTypeNameList(true));
    sequence_text::writeFormatted(
        out,
        "#{}ProcessEvent, [{}], Origin Process Name (PID), Target Process Name (PID), Target "
        "Path, Command Line, Sha1, Sha256, SID, User Name, SID Type, Start Time, Target Path, "
        "Integrity Level, Is compromised, Link path, Process Unique Identifier, Is Performance "
        "Excluded, Process UUID\n",
        timestampColumn, processTypeNameList(false));
    for (const SequenceHeaderRow& row : kSequenceKindRows) {
        writeHeaderLine(out, printTimestamps_, row.kindName, row.columns);
    }
    if (printRuleActionHeaders_) {
        for (const SequenceHeaderRow& row : kSequenceRuleActionRows) {
            writeHeaderLine(out, printTimestamps_, row.kindName, row.columns);
        }
    }
    sequence_text::writeText(out, "#EndHeader\n");
}

namespace sequence_events_names {

const char* getName(const BaseEvent& event) {
    SequenceNameGetter getter;
    event.accept(getter);
    return getter.name;
}

}  // namespace sequence_events_names
