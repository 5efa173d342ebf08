/*
 * Pins down, character for character, the text that a sequence writer produces for events of many
 * kinds. A table pairs a factory for an event with its expected line, and one parameterised test
 * builds the event, passes it through a writer bound to a string stream and compares the whole
 * output, final newline included. Separate tests cover what the table leaves out: the time column,
 * start keys, kinds that yield no line, the header block, a file on disk and the value formatters.
 * Small helpers at the top supply fixed processes, rules, hashes and times, so that expected lines
 * can be plain literals. The address test takes its reference from a Python run, so it needs an
 * interpreter it can start.
 */
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include <boost/uuid/string_generator.hpp>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/SequenceTextFormat.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "support/FileTestSupport.h"
#include "support/IpTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using SequenceEventFactory = std::function<std::unique_ptr<BaseEvent>()>;

// Runs one event through a writer of its own, so no state passes from one call to the next. An
// event without a line comes back as an empty string. Pass result to learn what consume returned
// as well; most callers compare the text alone.
std::string sequenceLine(BaseEvent& event, bool printTimestamps = false,
                         bool printStartKeys = false, bool* result = nullptr) {
    // Declared before the writer, which is given a pointer to it: locals are destroyed in reverse
    // order, so the stream outlives the writer.
    std::ostringstream out;
    // The later constructor arguments, which the header test sets to true, stay at their defaults
    // here, so the returned text begins with the event line and not with a header block.
    SequenceStreamWriter writer(nullptr, printTimestamps, printStartKeys);
    writer.setOutputStream(&out);
    const bool written = writer.consume(&event);
    if (result != nullptr) {
        *result = written;
    }
    return out.str();
}

// The process most cases share. It prints as tool(42), so that text in an expected line marks the
// column of the acting process.
std::shared_ptr<ProcessInfo> sequenceProcess() {
    return test_support::makeProcess(42);
}

// Leaves alarmUuid unset, which gives an empty alarm column in kinds that have one, as in
// "tool(42), 5, , parent". The id is signed, and several cases pass a negative one to show that
// the sign survives.
TriggeredRule sequenceRule(std::int32_t ruleId = 5) {
    TriggeredRule rule;
    rule.ruleId = ruleId;
    return rule;
}

// Takes IPv4 text only; cases with an IPv6 address fill endpoint.address themselves.
IpEndpoint sequenceEndpoint(const char* text, std::uint16_t port) {
    IpEndpoint endpoint;
    endpoint.address = test_support::ipv4(text);
    endpoint.port = port;
    return endpoint;
}

// Exactly 2024-03-01 10:00:00 UTC in microseconds since the epoch. The whole second matters: the
// printed time then has no fraction, and a test that wants one adds microseconds to this value.
const BaseEvent::Timestamp kSequenceTime{std::chrono::microseconds(1709287200000000)};

// A module known by both hashes: every byte of the SHA-1 0x11, of the SHA-256 0xab.
UniqueModuleIdentifier sequenceUmid() {
    // Two different fill bytes make the hashes tell-tale in a line: swapped columns would show 11
    // and ab in the wrong places.
    std::array<std::uint8_t, 20> sha1{};
    sha1.fill(0x11);
    std::array<std::uint8_t, 32> sha256{};
    sha256.fill(0xab);
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)),
                                  Sha256Hash(StaticBufferHash<32>(sha256)));
}

// Joins count copies of part. A count of zero or less gives an empty string, because the loop body
// does not run. One byte is two hex digits, so 20 copies of "11" spell a 20-byte hash.
std::string repeatedText(const std::string& part, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += part;
    }
    return text;
}

// The strings from here to kSequenceFakeHashes are built at start-up in the order written. The two
// single hashes must stay above the pairs that join them, or the pairs would be built from strings
// not yet constructed.
const std::string kSequenceSha1Text = "0x" + repeatedText("11", 20);
const std::string kSequenceSha256Text = "0x" + repeatedText("ab", 32);
const std::string kSequenceHashes = kSequenceSha1Text + ", " + kSequenceSha256Text;
// With the fake flag set, the mark follows both hashes and not just the pair as a whole. A module
// without hashes prints EMPTY, EMPTY with no mark, even when the flag is set;
// DllLoadUnnamedTypeWithoutHashes shows that.
const std::string kSequenceFakeHashes =
    kSequenceSha1Text + "(FAKE), " + kSequenceSha256Text + "(FAKE)";
// Serves both as the input of the parser and as the expected output, so it has to keep the
// lower-case, hyphenated form that the writer prints. Being a plain pointer, it cannot be added to
// a literal; that is why some expected texts start with an explicit std::string.
const char* const kSequenceUuidText = "00112233-4455-6677-8899-aabbccddeeff";

// Parses the text again on each call. The boost generator throws on malformed text, so a typing
// error in the constant fails the cases that use it.
boost::uuids::uuid sequenceUuid() {
    return boost::uuids::string_generator()(kSequenceUuidText);
}

// The counterpart of sequenceRule with the alarm set: the same rule id 5, but the alarm column
// holds the uuid text in place of a blank.
TriggeredRule sequenceAlarmRule() {
    TriggeredRule rule;
    rule.ruleId = 5;
    rule.alarmUuid = sequenceUuid();
    return rule;
}

// Fills the fields in the order name, principal, sid, sidNameUse. The last is unsigned here but
// comes out signed: 4294967295 is expected as (-1) and 4294967294 as -2.
UserInfo sequenceUser(const wchar_t* name, const wchar_t* principal, const wchar_t* sid,
                      std::uint32_t sidNameUse) {
    return UserInfo{name, principal, sid, sidNameUse};
}

// One row of the table: how to build an event and the exact line it must give.
struct SequenceLineCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as googletest requires.
    const char* name;
    // A factory and not a finished event, so the event is built inside the running test and no two
    // tests share one.
    SequenceEventFactory make;
    // The complete output, with its newline. An empty string means that the writer must put out
    // nothing for this event.
    std::string expected;
};

// Hands out the table by reference. It lives in a function-local static, so it is built once, on
// the first call, and stays valid until the program ends.
const std::vector<SequenceLineCase>& sequenceLineCases() {
    // To add a kind, append a row here; the parameterised test picks it up without further
    // changes. Spacing in the expected texts is deliberate, since the comparison is exact: some
    // kinds have no blank after a comma, and some lines end in an empty column.
    static const std::vector<SequenceLineCase> cases = {
        {"ProcessTerminate",
         [] { return std::make_unique<ProcessEvent>(sequenceProcess(), kSequenceTime, 2); },
         "ProcessEvent, ProcessTerminate, tool(42)\n"},
        {"ProcessUnnamedType",
         [] { return std::make_unique<ProcessEvent>(sequenceProcess(), kSequenceTime, 7); },
         "ProcessEvent, tool(42)\n"},
        {"ProcessCreateWithoutParent",
         [] {
             // The creation time 1700000000000000 is in microseconds and prints as 2023-11-14
             // 22:13:20. The process has no parent, which gives (-1) in the parent's place, and no
             // hashes, which gives EMPTY twice.
             auto process =
                 test_support::makeProcess(42, L"/bin/tool", 1700000000000000, {}, L"tool -x");
             // Type 1 selects the long row with path, command line, hashes and user. Types 2 and 7
             // in the cases above give the short row that stops after the process.
             return std::make_unique<ProcessEvent>(process, kSequenceTime, 1);
         },
         "ProcessEvent, CreateProcess, (-1), tool(42), \"/bin/tool\", \"tool -x\", EMPTY, EMPTY, "
         "\"S-1-5-21\", \"user\", 1, 2023-11-14 22:13:20, \"\", , 0, \"\", 0x2a, 0, \n"},
        {"OpenProcessWithoutTarget",
         [] { return std::make_unique<OpenProcessEvent>(sequenceProcess(), kSequenceTime, 16); },
         "OpenProcess, tool(42), (-1), 16\n"},
        {"RegistryBinaryValue",
         [] {
             // No name belongs to operation 9999. The name column is then left out altogether, not
             // left blank: compare "RegistryEvent, tool(42)" here with "RegistryEvent,
             // RegSetValue, tool(42)" below.
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 9999);
             event->keyPath = Path(64, L"/reg/key");
             // Bytes print in storage order as two upper-case digits apiece, so 0x0A, 0xFF becomes
             // 0x0AFF with its leading zero kept. Hashes, by contrast, print in lower case.
             event->value = RegistryValue{2, std::vector<std::uint8_t>{0x0A, 0xFF}};
             return event;
         },
         "RegistryEvent, tool(42), \"/reg/key\", 2, binary, 0x0AFF\n"},
        {"RegistryWithoutValue",
         [] {
             // With value unset the line stops after the key; no empty type or data columns
             // follow.
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 9999);
             event->keyPath = Path(64, L"/reg/key");
             return event;
         },
         "RegistryEvent, tool(42), \"/reg/key\"\n"},
        {"TcpIpProtocolWithoutDirection",
         [] {
             // The protocol name is lower-cased on output, TLS to tls. Without a direction the
             // last column stays as a blank, so the line ends in a comma and a space.
             auto event = std::make_unique<TcpIpProtocolIdentifiedEvent>(
                 sequenceProcess(), kSequenceTime, utils::ciwstring(L"h"), utils::ciwstring(L"TLS"),
                 std::nullopt);
             event->endpoint = sequenceEndpoint("10.0.0.1", 443);
             return event;
         },
         "TcpIpProtocolIdentifiedEvent, tls, tool(42), 10.0.0.1:443, \"h\", \n"},
        {"TcpIpIpv6InBrackets",
         [] {
             // An IPv6 address that is followed by a port needs brackets, because its own colons
             // would otherwise run into the port: [2001:db8::1]:80.
             auto event = std::make_unique<TcpIpEvent>(sequenceProcess(), kSequenceTime, 9999,
                                                       utils::ciwstring(L"h"));
             event->endpoint.address = test_support::ipv6("2001:db8::1");
             event->endpoint.port = 80;
             return event;
         },
         "TcpIpEvent, tool(42), [2001:db8::1]:80, \"h\"\n"},
        {"HttpWithoutPort",
         [] {
             // The endpoint carries port 80, yet the HTTP line shows the bare address. The port
             // must not appear.
             auto event = std::make_unique<HttpEvent>(sequenceProcess(), kSequenceTime, L"http://x",
                                                      9999, 200);
             event->endpoint = sequenceEndpoint("10.0.0.1", 80);
             return event;
         },
         "HttpEvent, tool(42), 10.0.0.1, \"http://x\", 200\n"},
        {"NimbraEmptyCloudData",
         [] {
             // A default CloudData prints 4294967295 for age and reputation, 0 for status and
             // 18446744073709551615 for volume, which are the largest 32-bit and 64-bit unsigned
             // values around the zero.
             return std::make_unique<NimbraEvent>(kSequenceTime, UniqueModuleIdentifier(),
                                                  std::make_shared<cloudutils::CloudData>());
         },
         "NimbraEvent, EMPTY, EMPTY, 4294967295, 4294967295, 0, 18446744073709551615\n"},
        {"MetadataMachoWithoutSignature",
         [] {
             // Mach-O data without signature info still gets the MACHO_SIGNATURE_INFO label, with
             // (0) and blank columns after it. The signed case below has (1) and the team and
             // signer columns.
             auto metadata = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier());
             metadata->fileOrigin = ModuleOrigin::RDP;
             // The flag column lists the names that apply and then the whole mask in hex, here
             // MACHO DYLIB AMD64 (0x1220).
             metadata->moduleFlags = 0x1220;
             metadata->moduleTypeMetaData = MachoMetadata{};
             return std::make_unique<MetadataEvent>(kSequenceTime, std::move(metadata),
                                                    Path(64, L"/bin/m"), PathSourceField(1));
         },
         "MetadataEvent, \"/bin/m\", path (1), EMPTY, EMPTY, EMPTY, , RDP, \"\", , \"\", \"\", "
         "UnknownWhitelist (0), \"\", \"\", \"\", EMPTY, EMPTY, , , , MACHO DYLIB AMD64 (0x1220), "
         ", , MACHO_SIGNATURE_INFO (0) , , \n"},
        {"MalwareInSystemProcess",
         [] {
             // Built by hand, not through makeProcess, because the third of the three flags must
             // be true: it gives the S after the pid in launchd(1)S.
             auto process = std::make_shared<ProcessInfo>(
                 1, UniqueModuleIdentifier(), false, false, true, UserInfo{},
                 Path(64, L"/sbin/launchd"), Path(), L"", 0, std::nullopt, 0, Path(), false);
             // The zero uuid in an alarm context prints as an empty column, so the line reads
             // "(85), , launchd".
             MalwareDetection detection(TriggeredAlarmContext(85, boost::uuids::uuid{}));
             // Outer blanks are trimmed before the name is put in quotes.
             detection.malwareName = L" EICAR ";
             detection.malwareType = 1;
             // The scanner id is padded to eight hex digits: 0x1234 becomes 0x00001234.
             detection.scannerId = 0x1234;
             // The three numbers drive three separate texts: 2 gives MalwareFoundOnDisk, 1 gives
             // "on execute (1)" and 7 gives "blocked (7)". MalwareInMemoryActive passes 3, 9 and
             // 4, where 9 has no name and shrinks to (9).
             return std::make_unique<MalwareAlarmEvent>(process, kSequenceTime, 2, 1, 7, detection);
         },
         "MalwareAlarmEvent, MalwareFoundOnDisk, (85), , launchd(1)S, on execute (1), , "
         "blocked (7), malware (1), None (0), \"EICAR\", \"\", unknown (0), (0x00001234), "
         "EMPTY, EMPTY, , \"\"\n"},
        {"FirewallWithoutMacs",
         [] {
             // The numbers 1, 6 and 2 print as they are, in the order of the arguments. The ports
             // of both endpoints are left out, and the three unset MAC addresses keep their
             // columns as blanks.
             auto event = std::make_unique<FirewallDetectionAlarmEvent>(
                 sequenceProcess(), kSequenceTime, 1, 6, 2,
                 TriggeredAlarmContext(55, boost::uuids::uuid{}), L"T");
             event->source = sequenceEndpoint("10.0.0.1", 1);
             event->destination = sequenceEndpoint("10.0.0.2", 2);
             return event;
         },
         "FirewallDetectionAlarmEvent, FirewallDetection, (55), , tool(42), 1, 6, 2, \"T\", "
         "10.0.0.1, 10.0.0.2, , , \n"},
        {"BlockedAddressReferrerWithoutBlank",
         [] {
             // In this kind the referrer follows the status code with no blank after the comma,
             // 403,"ref". The row holds that spacing fixed.
             auto event = std::make_unique<BlockedAddressAlarmEvent>(
                 sequenceProcess(), kSequenceTime, 403, L"http://x", L"ref",
                 TriggeredAlarmContext(20, boost::uuids::uuid{}));
             event->address = sequenceEndpoint("10.0.0.1", 80);
             return event;
         },
         "BlockedAddressAlarmEvent, BlockedAddress, (20), , tool(42), 10.0.0.1, \"http://x\", "
         "403,\"ref\"\n"},
        {"RuleActivatedSignerOnly",
         [] {
             // A signer name alone is enough to bring out the cloud columns, filled with default
             // values, and a blank sign type before "Signer". RuleActivatedWithoutSigner has
             // neither signer nor cloud data, and its line stops right after the description.
             TriggeredRule rule = sequenceRule(7);
             // The 3 and the empty text have no column in the line; the name R and the text C do.
             rule.description = makeRuleDescription(L"R", 3, L"C", L"", boost::uuids::uuid{});
             rule.processSignerName = L"Signer";
             return std::make_unique<RuleActivatedAlarmEvent>(
                 sequenceProcess(), kSequenceTime, std::move(rule),
                 TriggeredAlarmContext(85, boost::uuids::uuid{}));
         },
         "RuleActivatedAlarmEvent, RuleActivated, (85), , tool(42), 7, \"R\", , , \"C\", , "
         "4294967295, 4294967295, 0, 18446744073709551615, , \"Signer\"\n"},
        {"MachineDataWithoutOs",
         [] {
             // With osData unset the line goes straight from the kind name to the plugin version.
             // The blank between 6 and 7 is the first-seen time, and the blank at the end stands
             // where interface data would be.
             auto event = std::make_unique<MachineDataEvent>(kSequenceTime);
             event->pluginVersion = utils::NorvProductVersion{1, 2, 3, 4};
             event->hipsVersionUser = 5;
             event->hipsVersionKernel = 6;
             event->scannerVersion = 7;
             return event;
         },
         "MachineDataEvent, plugin 1.2.3.4, 5, 6, , 7, \n"},
        {"MachineDataOneInterface",
         [] {
             machine_data::InterfaceData interface;
             interface.macAddress = {0xAABBCCDDEEFF, false};
             interface.ipv4Addresses.push_back(
                 {test_support::ipv4("10.0.0.5"), test_support::ipv4("255.255.255.0")});
             auto event = std::make_unique<MachineDataEvent>(kSequenceTime);
             // The arguments after the version are platform 1, printed as macOS (1), and
             // architecture 1, printed as x86-64 (1). The flag false leaves out the word Server,
             // and the name macOS moves to the end of the line, behind the interfaces.
             event->osData.emplace(machine_data::OsVersion("14.2"), 1, 1, std::string("macOS"),
                                   false, std::vector<machine_data::InterfaceData>{interface});
             return event;
         },
         "MachineDataEvent, OsData, macOS (1), x86-64 (1), 14.2, plugin 0.0.0.0, 0, 0, , 0, "
         "Interfaces data: (1), AA-BB-CC-DD-EE-FF; (1); 10.0.0.5 : 255.255.255.0; (0), macOS\n"},
        {"DnsWithoutReplies",
         [] {
             // The reply code is hex without padding. With no replies their column is missing, not
             // blank, so the line ends at 0x3.
             auto event = std::make_unique<DnsResolveEvent>(sequenceProcess(), kSequenceTime);
             event->query = utils::ciwstring(L"example.org");
             event->replyCode = 3;
             return event;
         },
         "DnsResolveEvent, tool(42), example.org, 0x3\n"},
        {"WmiPersistenceWithoutUser",
         [] {
             // With no triggering user the process is followed by a comma without a blank, and the
             // user columns become two empty strings and 0. WmiPersistenceWithUser below does have
             // the blank.
             auto event = std::make_unique<WmiPersistenceEvent>(sequenceProcess(), kSequenceTime);
             event->eventFilterName = L"f";
             event->query = L"q";
             event->eventConsumerName = L"c";
             event->handler = L"h";
             return event;
         },
         "WmiPersistenceEvent, tool(42),\"\", \"\", 0, \"f\", \"q\", \"c\", \"h\"\n"},
        {"UsbWithoutIdsOrInterfaces",
         [] {
             // Missing vendor and product ids leave two blank columns, while a missing Bluetooth
             // address prints as an empty quoted string. An interface count of (0) is still
             // followed by its empty list column.
             USBDeviceInfo device;
             device.deviceName = L"d";
             device.className = L"c";
             return std::make_unique<USBMountEvent>(sequenceProcess(), kSequenceTime, 9999, device);
         },
         "USBMountEvent, tool(42), \"d\", \"c\", , , \"\", (0), \n"},
        {"UsbInterfacesKeepBlanks",
         [] {
             USBDeviceInfo device;
             // Ids are padded to at least four hex digits, so 0x5ac prints as 0x05ac and 0x12 as
             // 0x0012. The width is a minimum: UsbAllColumns expects 0x12345 uncut.
             device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x5ac, 0x12};
             // Interface texts are escaped but not trimmed, unlike the Bluetooth address. The
             // blank before a, the one after p and the added backslashes must all show. A colon
             // joins the two texts of a pair and a semicolon separates the pairs.
             device.interfaces = {{L" a\"", L"p "}, {L"b", L"q\\"}};
             return std::make_unique<USBMountEvent>(sequenceProcess(), kSequenceTime, 9999, device);
         },
         "USBMountEvent, tool(42), \"\", \"\", 0x05ac, 0x0012, \"\", (2), \" a\\\"\" : \"p \" ; "
         "\"b\" : \"q\\\\\"\n"},
        {"FileAttributeModes",
         [] {
             // The mode prints as names with the decimal value in brackets: 0x41 is 65.
             auto event = std::make_unique<FileAttributeEvent>(sequenceProcess(), kSequenceTime);
             event->path = Path(64, L"/x");
             event->mode = 0x41;
             return event;
         },
         "FileAttributeEvent, tool(42), \"/x\", SUID Executable (65)\n"},
        {"DropNegativeRule",
         [] { return std::make_unique<DropEvent>(nullptr, kSequenceTime, sequenceRule(-1)); },
         "DropEvent, -1\n"},
        {"StoreWithoutEvaluatedFlag",
         [] { return std::make_unique<StoreEvent>(nullptr, kSequenceTime, sequenceRule()); },
         "StoreEvent, , 5\n"},
        {"BlockModuleNotCleaned",
         [] {
             // This kind puts no blank between the process and the rule id, and ends right after
             // the last comma when nothing is to be cleaned.
             return std::make_unique<BlockModuleEvent>(UniqueModuleIdentifier(), sequenceProcess(),
                                                       kSequenceTime, sequenceRule(), false);
         },
         "BlockModule, tool(42),5, EMPTY, EMPTY,\n"},
        {"KillCurrentProcess",
         [] {
             // The first flag chooses between current and parent, the second adds "high risk
             // score". With both false the last column is empty, so the line ends in a comma and a
             // space.
             return std::make_unique<KillProcessEvent>(sequenceProcess(), kSequenceTime,
                                                       sequenceRule(), false, false);
         },
         "KillProcessEvent, tool(42), 5, , current, \n"},
        {"ReportIncidentGroupByTime",
         [] {
             // The grouping time is held in microseconds but printed in seconds, so 90000000
             // becomes 90.
             return std::make_unique<ReportIncidentEvent>(
                 RuleParameters(RuleParameters::GroupBy::Time{std::chrono::microseconds(90000000)}),
                 sequenceProcess(), kSequenceTime, sequenceRule(), L"R",
                 std::vector<TriggeredAlarmContext>{}, std::nullopt);
         },
         "ReportIncidentEvent, tool(42), 5, , \"R\", GroupByTime, 90\n"},
        {"LogOutWithAlarm",
         [] {
             // The line of this kind has no process column, so a null process leaves no (-1)
             // behind.
             TriggeredRule rule = sequenceRule();
             rule.alarmUuid =
                 boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
             return std::make_unique<LogOutEvent>(nullptr, kSequenceTime, std::move(rule));
         },
         "LogOutEvent, 5, 00112233-4455-6677-8899-aabbccddeeff\n"},
        {"DiagnosticTaskIdNegative",
         [] {
             // The task prints as two columns: the id with its sign, then the flag as 0 or 1.
             return std::make_unique<DiagnosticEvent>(sequenceProcess(), kSequenceTime,
                                                      sequenceRule(), std::string("d"),
                                                      DiagnosticTask{-1, false});
         },
         "DiagnosticEvent, tool(42), 5, , \"d\", -1, 0\n"},
        {"SuspiciousModulesNone",
         [] {
             // An empty list still prints its count of 0, and the cleaning flag follows at once
             // because there are no hash pairs between them.
             return std::make_unique<BlockProcessSuspiciousModulesEvent>(
                 sequenceProcess(), kSequenceTime, sequenceRule(),
                 std::vector<UniqueModuleIdentifier>{}, false);
         },
         "BlockProcessSuspiciousModulesEvent, tool(42), 5, , 0, 0\n"},
        {"SequenceStepWholeSeconds",
         [] {
             // No process is given, so the line starts with (-1). The uuid and the hash are left
             // at zero and print in full, where an alarm column would print a blank.
             SequenceStepInfo step;
             step.ruleId = 9;
             step.sequenceStepCount = 3;
             step.currentStep = 2;
             // The last microsecond before 10:00:01. The expected 10:00:00 shows that this column
             // cuts the fraction off and does not round.
             step.triggerTime = BaseEvent::Timestamp(std::chrono::microseconds(1709287200999999));
             return std::make_unique<RuleMatchedSequenceStepEvent>(kSequenceTime, step);
         },
         "RuleMatchedSequenceStepEvent, (-1), 9, 3, 2, 00000000-0000-0000-0000-000000000000, "
         "2024-03-01 10:00:00, 0x0000000000000000000000000000000000000000\n"},
        {"ActionTakenWithoutAction",
         [] {
             // Without action details there is nothing to report, so the writer must put out no
             // text, not even a kind name.
             return std::make_unique<ActionTakenEvent>(kSequenceTime, 1, 2, NoActionDetails{}, 3);
         },
         ""},
        {"ActionTakenSubmissionWithoutKey",
         [] {
             // A submission without a key prints SubmitToSandvex and goes on to the final number.
             // With a key, as in ActionTakenSubmissionWithKey, the name becomes SubmitToSandvexEx
             // and the key gets a column of its own.
             return std::make_unique<ActionTakenEvent>(kSequenceTime, 1, 2,
                                                       SandboxSubmissionAction{}, 3);
         },
         "ActionTakenEvent, 1, 2, SubmitToSandvex, 3\n"},
        {"ProcessExecLongForm",
         [] {
             // Fills the whole long row. The sid is given a length of 11 so that it holds a zero
             // character after S-1-5-21; the expected sid stops there and drops the rest. The
             // command line loses its outer blanks and its quotes gain backslashes, and the half
             // second in the creation time prints as .500000.
             auto process = std::make_shared<ProcessInfo>(
                 42, sequenceUmid(), true, true, false,
                 UserInfo{L"user", L"", std::wstring(L"S-1-5-21\0x\"", 11), 1},
                 Path(64, L"/bin/tool"), Path(64, L"/home/u"), L" tool \"a\" ", 1700000000500000,
                 ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH, 1, Path(64, L"/l/tool.lnk"),
                 false);
             // A parent turns the first process column into launchd(7), the place where
             // ProcessCreateWithoutParent has (-1).
             process->setParent(test_support::makeProcess(7, L"/sbin/launchd"), ~0u);
             process->startKey = 0x1f;
             process->uuid = sequenceUuid();
             return std::make_unique<ProcessEvent>(process, kSequenceTime, 40);
         },
         "ProcessEvent, Process/PosixExec, launchd(7), tool(42), \"/bin/tool\", "
         "\"tool \\\"a\\\"\", " +
             kSequenceFakeHashes +
             ", \"S-1-5-21\", \"user\", 1, 2023-11-14 22:13:20.500000, \"/home/u\", 12288, 1, "
             "\"/l/tool.lnk\", 0x1f, 1, " +
             kSequenceUuidText + "\n"},
        {"ProcessTerminateOfUnnamedProcess",
         [] {
             // A process that exists but has no path prints as its bare pid, (0). That is distinct
             // from a null process, which prints as (-1).
             auto process = std::make_shared<ProcessInfo>(0, UniqueModuleIdentifier(), false, false,
                                                          false, UserInfo{}, Path(), Path(), L"", 0,
                                                          std::nullopt, 0, Path(), false);
             return std::make_unique<ProcessEvent>(process, kSequenceTime, 39);
         },
         "ProcessEvent, Process/Zombie, (0)\n"},
        {"MetadataWithoutFormatAndUnnamedFlags",
         [] {
             // moduleTypeMetaData is left alone, so no PE or Mach-O columns follow the flags.
             auto metadata = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier());
             // When no name applies, the flag column is just the mask in brackets, (0x1).
             metadata->moduleFlags = 0x1;
             // The flag has three states in the line: false prints 0, true prints 1, and leaving
             // it unset prints a blank, as the Mach-O cases show.
             metadata->safeFlag = false;
             return std::make_unique<MetadataEvent>(kSequenceTime, std::move(metadata),
                                                    Path(64, L"/m"), PathSourceField(0));
         },
         "MetadataEvent, \"/m\", unknown (0), EMPTY, EMPTY, EMPTY, , , \"\", , \"\", \"\", "
         "UnknownWhitelist (0), \"\", \"\", \"\", EMPTY, EMPTY, , , , (0x1), , 0\n"},
        {"RegistryTextValue",
         [] {
             // Text data is trimmed and escaped like other quoted columns. The word string between
             // the type number and the data tells which form the data takes; the cases around this
             // one use binary and numeric.
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 36);
             event->keyPath = Path(64, L"/reg/k");
             event->value = RegistryValue{8, std::wstring(L" v\" ")};
             return event;
         },
         "RegistryEvent, RegSetValue, tool(42), \"/reg/k\", 8, string, \"v\\\"\"\n"},
        {"RegistryNumberValue",
         [] {
             // The type is unsigned and the data signed, so 4294967295 stays as it is while -5
             // keeps its minus sign.
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 36);
             event->keyPath = Path(64, L"/reg/k");
             event->value = RegistryValue{4294967295u, std::int64_t{-5}};
             return event;
         },
         "RegistryEvent, RegSetValue, tool(42), \"/reg/k\", 4294967295, numeric, -5\n"},
        {"RegistryEmptyBytesAndNoData",
         [] {
             // Empty data is still data: the line keeps the word binary and a bare 0x.
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 37);
             event->keyPath = Path(64, L"/reg/k");
             event->value = RegistryValue{0, std::vector<std::uint8_t>{}};
             return event;
         },
         "RegistryEvent, RegDeleteValue, tool(42), \"/reg/k\", 0, binary, 0x\n"},
        {"RegistryValueWithoutData",
         [] {
             // A value with a type but no data stops after the type. Together with
             // RegistryWithoutValue and the case above this fixes three forms: no value, a type
             // alone, and a type with empty data.
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 37);
             event->keyPath = Path(64, L"/reg/k");
             event->value = RegistryValue{4, {}};
             return event;
         },
         "RegistryEvent, RegDeleteValue, tool(42), \"/reg/k\", 4\n"},
        {"FileIoCreate",
         [] {
             // Quotes inside a path are escaped, so the quoted column can still be told apart from
             // its neighbours.
             auto event = std::make_unique<FileIoCreateEvent>(sequenceProcess(), kSequenceTime, 64);
             event->path = Path(64, L"/tmp/a \"b\"");
             return event;
         },
         "FileIoCreateEvent, FileIoCreate, tool(42), \"/tmp/a \\\"b\\\"\"\n"},
        {"FileIoInfo",
         [] {
             // Operation 69 prints as FileIoSetInfo, which differs from the kind name
             // FileIoInfoEvent ahead of it.
             auto event = std::make_unique<FileIoInfoEvent>(sequenceProcess(), kSequenceTime, 69);
             event->path = Path(64, L"/tmp/a");
             return event;
         },
         "FileIoInfoEvent, FileIoSetInfo, tool(42), \"/tmp/a\"\n"},
        {"FileIoReadWriteUnnamedOperation",
         [] {
             // The file kinds follow the same rule as the registry: operation 9999 drops its
             // column without leaving a blank.
             auto event =
                 std::make_unique<FileIoReadWriteEvent>(sequenceProcess(), kSequenceTime, 9999);
             event->path = Path(64, L"/tmp/a");
             return event;
         },
         "FileIoReadWriteEvent, tool(42), \"/tmp/a\"\n"},
        {"FileRenameWithHashes",
         [] {
             // The constructor takes no operation number, yet the line shows FileIoRename. The old
             // path comes first, then the new one, then the hashes.
             auto event = std::make_unique<FileRenameEvent>(sequenceProcess(), kSequenceTime);
             event->path = Path(64, L"/tmp/old");
             event->newPath = Path(64, L"/tmp/new");
             event->umid = sequenceUmid();
             return event;
         },
         "FileRenameEvent, FileIoRename, tool(42), \"/tmp/old\", \"/tmp/new\", " + kSequenceHashes +
             "\n"},
        {"TcpIpNamedWithoutAddress",
         [] {
             // An endpoint that was not filled in gives an empty column, not an all-zero address
             // with port 0.
             return std::make_unique<TcpIpEvent>(sequenceProcess(), kSequenceTime, 12,
                                                 utils::ciwstring(L"h"));
         },
         "TcpIpEvent, TcpIpConnect, tool(42), , \"h\"\n"},
        {"TcpIpProtocolInbound",
         [] {
             // The optional direction set to true prints inbound; when absent, as in the earlier
             // TLS case, the column is blank.
             auto event = std::make_unique<TcpIpProtocolIdentifiedEvent>(
                 sequenceProcess(), kSequenceTime, utils::ciwstring(L"h"), utils::ciwstring(L"SSH"),
                 true);
             event->endpoint = sequenceEndpoint("10.0.0.1", 22);
             return event;
         },
         "TcpIpProtocolIdentifiedEvent, ssh, tool(42), 10.0.0.1:22, \"h\", inbound\n"},
        {"HttpsRequest",
         [] {
             // Operation 2 selects the name HttpsRequest; the scheme inside the url is not what is
             // printed. Quotes in the url are escaped.
             auto event = std::make_unique<HttpEvent>(sequenceProcess(), kSequenceTime,
                                                      L"https://x/\"q\"", 2, 404);
             event->endpoint = sequenceEndpoint("10.0.0.1", 443);
             return event;
         },
         "HttpEvent, HttpsRequest, tool(42), 10.0.0.1, \"https://x/\\\"q\\\"\", 404\n"},
        {"OutboundTraffic",
         [] {
             // The interval prints as a plain count of seconds. The byte total is the largest
             // 64-bit value, which would come out negative if it were formatted as signed.
             auto event = std::make_unique<OutboundTrafficEvent>(sequenceProcess(), kSequenceTime);
             event->dataSize = 1000;
             event->timeInterval = std::chrono::seconds(60);
             event->sentBytesSumTotal = 18446744073709551615u;
             return event;
         },
         "OutboundTrafficEvent, tool(42), 1000, 60, 18446744073709551615\n"},
        {"MetadataPeComplete",
         [] {
             auto metadata = std::make_shared<ModuleMetadata>(sequenceUmid());
             std::array<std::uint8_t, 16> md5{};
             // Counting up from 0 makes all 16 bytes different, so a change in byte order or a
             // lost leading zero would show in 0x000102...0f.
             for (std::size_t i = 0; i < md5.size(); ++i) {
                 md5[i] = static_cast<std::uint8_t>(i);
             }
             metadata->md5 = Md5Hash(StaticBufferHash<16>(md5));
             metadata->fileSize = 4096;
             // An origin without a name leaves its column blank and does not print the number. The
             // path source in MetadataMachoSigned differs: an unnamed 9 prints as (9).
             metadata->fileOrigin = static_cast<ModuleOrigin>(5);
             metadata->processSignerName = L"Acme";
             metadata->processSignType = ModuleSignType::Valid;
             metadata->packerName = L"UPX";
             metadata->whitelistType = hv::AndvarWhitelistType::Certificate;
             metadata->originEmailSender = L"a@x";
             metadata->originEmailReceiver = L"b@x";
             metadata->originEmailSubject = L" Hi ";
             // Rounds the time to whole seconds by type, so this column has no fraction.
             metadata->lastNearMissReport = utils::time::NoSubsecondPrecision(kSequenceTime);
             metadata->omrinScore = 7;
             // HEUR, PE, DLL and AMD64, and one bit that no name covers.
             metadata->moduleFlags = 0x80000125;
             // PE data replaces the Mach-O tail with the emulation status, which keeps its sign,
             // and the version texts. The two version fields not set here print as empty quoted
             // strings between the others.
             PEMetadata pe;
             pe.emulationStatus = -2;
             pe.fileVersionInfo.companyName = L"Co";
             pe.fileVersionInfo.productName = L"P";
             pe.fileVersionInfo.fileVersion = L"1.0";
             pe.fileVersionInfo.internalName = L"i";
             pe.fileVersionInfo.originalFileName = L"o.exe";
             metadata->moduleTypeMetaData = pe;
             metadata->safeFlag = true;
             return std::make_unique<MetadataEvent>(kSequenceTime, std::move(metadata),
                                                    Path(64, L"/bin/m.exe"), PathSourceField(1));
         },
         "MetadataEvent, \"/bin/m.exe\", path (1), 0x000102030405060708090a0b0c0d0e0f, " +
             kSequenceHashes +
             ", 4096, , \"Acme\", TrustedByOS (80), \"UPX\", \"\", CertificateWhitelist (3), "
             "\"a@x\", \"b@x\", \"Hi\", EMPTY, EMPTY, 2024-03-01 10:00:00, 7, , "
             "HEUR PE DLL AMD64 (0x80000125), -2, \"Co\", \"\", \"P\", \"1.0\", \"\", \"i\", "
             "\"o.exe\", 1\n"},
        {"MetadataMachoSigned",
         [] {
             // No flags are set, and with Mach-O data present the mask 0 prints as
             // UnknownModuleType (0x0).
             auto metadata = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier());
             MachoMetadata macho;
             macho.signatureId = L"sig";
             // False prints 0, while the same column is blank in the unsigned case, where the
             // value is not set.
             macho.machoIsProtected = false;
             // The signers are given as b, a and expected as a, b after their count of 2, so the
             // output order is sorted and does not depend on the order of insertion.
             macho.machoFileSignatureInfo =
                 MachoMetadata::MachoFileSignatureInfo{L"team", {L"b", L"a"}};
             metadata->moduleTypeMetaData = macho;
             return std::make_unique<MetadataEvent>(kSequenceTime, std::move(metadata),
                                                    Path(64, L"/bin/m"), PathSourceField(9));
         },
         "MetadataEvent, \"/bin/m\", (9), EMPTY, EMPTY, EMPTY, , , \"\", , \"\", \"\", "
         "UnknownWhitelist (0), \"\", \"\", \"\", EMPTY, EMPTY, , , , UnknownModuleType (0x0), "
         ", \"sig\", MACHO_SIGNATURE_INFO (1) , \"team\", 2, \"a\", \"b\", 0, \n"},
        {"NimbraWithCloudData",
         [] {
             // Shows the column order age, reputation, status, volume with four different numbers.
             // The status is signed and prints as -1.
             auto data = std::make_shared<cloudutils::CloudData>();
             data->age = 3;
             data->reputation = 9;
             data->status = static_cast<cloudutils::CloudDetectionStatus>(-1);
             data->volume = 1000000;
             return std::make_unique<NimbraEvent>(kSequenceTime, sequenceUmid(), std::move(data));
         },
         "NimbraEvent, " + kSequenceHashes + ", 3, 9, -1, 1000000\n"},
        {"RuleActivatedWithCloudData",
         [] {
             TriggeredRule rule = sequenceRule(-7);
             // Name and text are trimmed and escaped: the quote and the final backslash each gain
             // a backslash. The uuid given here fills the column after "C\\", which is blank when
             // the uuid is zero.
             rule.description = makeRuleDescription(L" R\"1 ", 3, L"C\\", L"", sequenceUuid());
             rule.allowMultipleAlarmsPerProcess = true;
             // Unset gives a blank, false gives "operation is not evaluated" and true "operation
             // is evaluated", so false and unset must not be mixed up.
             rule.isOperationEvaluated = false;
             // Only the reputation is set, so the other three cloud columns show the default
             // values.
             cloudutils::CloudData data;
             data.reputation = 2;
             rule.cloudData = data;
             // The sign type prints as a name and a number, SelfSigned (75). The signer was not
             // set and comes out as an empty quoted string, because the tail is written as a
             // whole.
             rule.processSignType = 75;
             return std::make_unique<RuleActivatedAlarmEvent>(
                 sequenceProcess(), kSequenceTime, std::move(rule),
                 TriggeredAlarmContext(-1, sequenceUuid()));
         },
         std::string("RuleActivatedAlarmEvent, RuleActivated, (-1), ") + kSequenceUuidText +
             ", tool(42), -7, \"R\\\"1\", allow duplicates, operation is not evaluated, "
             "\"C\\\\\", " +
             kSequenceUuidText +
             ", 4294967295, 2, 0, 18446744073709551615, SelfSigned (75), \"\"\n"},
        {"RuleActivatedWithoutSigner",
         [] {
             // Has no cloud data, sign type or signer, so the line ends with the blank uuid column
             // of the description.
             TriggeredRule rule = sequenceRule(7);
             rule.description = makeRuleDescription(L"R", 3, L"C", L"", boost::uuids::uuid{});
             rule.isOperationEvaluated = true;
             return std::make_unique<RuleActivatedAlarmEvent>(
                 sequenceProcess(), kSequenceTime, std::move(rule),
                 TriggeredAlarmContext(85, boost::uuids::uuid{}));
         },
         "RuleActivatedAlarmEvent, RuleActivated, (85), , tool(42), 7, \"R\", , "
         "operation is evaluated, \"C\", \n"},
        {"MalwareInMemoryActive",
         [] {
             // The counterpart of MalwareInSystemProcess, with the optional parts filled in:
             // deferred, the hashes, (ACTIVE) and a uri.
             MalwareDetection detection(TriggeredAlarmContext(20, sequenceUuid()));
             detection.actionDeferred = true;
             detection.malwareType = 3;
             // Number 9 has no name and prints as (9), where the value 0 in the earlier case
             // prints as None (0).
             detection.scannerObjectType = 9;
             detection.malwareName = L"N";
             detection.imagePath = Path(64, L"/tmp/bad");
             detection.pathSourceField = 2;
             // The scanner id is signed but is shown as its 32-bit pattern, so -1 becomes
             // 0xffffffff.
             detection.scannerId = -1;
             detection.umid = sequenceUmid();
             detection.isActiveModule = true;
             detection.uri = L"u\\";
             return std::make_unique<MalwareAlarmEvent>(sequenceProcess(), kSequenceTime, 3, 9, 4,
                                                        detection);
         },
         std::string("MalwareAlarmEvent, MalwareFoundInMemory, (20), ") + kSequenceUuidText +
             ", tool(42), (9), deferred, deleted (4), PUA (3), (9), \"N\", \"/tmp/bad\", "
             "url (2), (0xffffffff), " +
             kSequenceHashes + ", (ACTIVE), \"u\\\\\"\n"},
        {"ExploitDetected",
         [] {
             // The second process has its own column and is printed the same way as the acting
             // one.
             return std::make_unique<ExploitDetectedAlarmEvent>(
                 sequenceProcess(), kSequenceTime, test_support::makeProcess(43),
                 TriggeredAlarmContext(70, boost::uuids::uuid{}));
         },
         "ExploitDetectedAlarmEvent, ExploitDetected, (70), , tool(42), tool(43)\n"},
        {"FirewallWithMacs",
         [] {
             auto event = std::make_unique<FirewallDetectionAlarmEvent>(
                 sequenceProcess(), kSequenceTime, 4294967295u, 65535, 0,
                 TriggeredAlarmContext(55, boost::uuids::uuid{}), L"");
             // Clears the optional name that the constructor filled in. A missing name prints the
             // same as an empty one, "".
             event->threatName.reset();
             // No port is printed in this kind, so the IPv6 address stands without brackets. The
             // destination is left unset and gives a blank column.
             event->source.address = test_support::ipv6("fe80::1");
             event->source.port = 5;
             // The flag beside the number selects the length: false gives six groups and true
             // gives eight. The leading 00 of the six-group address must be kept.
             event->sourceMac = machine_data::MacAddress{0x001A2B3C4D5E, false};
             event->destinationMac = machine_data::MacAddress{0x0102030405060708, true};
             event->arpMac = machine_data::MacAddress{0xAABBCCDDEEFF, false};
             return event;
         },
         "FirewallDetectionAlarmEvent, FirewallDetection, (55), , tool(42), 4294967295, 65535, "
         "0, \"\", fe80::1, , 00-1A-2B-3C-4D-5E, 01-02-03-04-05-06-07-08, "
         "AA-BB-CC-DD-EE-FF\n"},
        {"CryptoBlockerWithoutVictim",
         [] {
             // A null victim prints as (-1), as a null acting process does. The name is trimmed
             // first or last with the same result, and its backslash is doubled.
             return std::make_unique<CryptoBlockerDetectionAlarmEvent>(
                 sequenceProcess(), kSequenceTime, nullptr, L" R\\ ",
                 TriggeredAlarmContext(85, boost::uuids::uuid{}));
         },
         "CryptoBlockerDetectionAlarmEvent, CryptoBlockerDetection, (85), , tool(42), (-1), "
         "\"R\\\\\"\n"},
        {"MachineDataServerTwoInterfaces",
         [] {
             // An interface with a MAC and no addresses still prints both counts, "(0); (0)", so a
             // reader can tell where the next interface begins.
             machine_data::InterfaceData bare;
             bare.macAddress = {0x0102030405060708, true};
             machine_data::InterfaceData full;
             full.macAddress = {0xAABBCCDDEEFF, false};
             full.ipv4Addresses.push_back(
                 {test_support::ipv4("10.0.0.5"), test_support::ipv4("255.255.255.0")});
             // Two runs of zeros have the same length here. The first is the one to be shortened,
             // which gives 2001:db8::1:0:0:1.
             full.ipv6Addresses = {test_support::ipv6("2001:db8:0:0:1:0:0:1"),
                                   test_support::ipv6("fe80::1")};
             auto event = std::make_unique<MachineDataEvent>(kSequenceTime);
             // The values 0 and -1 print as Windows (0) and Unknown (-1), and the flag true puts
             // Server before the version.
             event->osData.emplace(machine_data::OsVersion("10.0"), 0, -1, std::string("srv"), true,
                                   std::vector<machine_data::InterfaceData>{bare, full});
             event->pluginVersion = utils::NorvProductVersion{65535, 0, 1, 2};
             event->hipsVersionUser = 4294967295u;
             // One microsecond past the whole second brings out all six digits, 10:00:00.000001,
             // so this column keeps its fraction.
             event->hipsFirstSeen = kSequenceTime + std::chrono::microseconds(1);
             return event;
         },
         "MachineDataEvent, OsData, Windows (0), Unknown (-1), Server 10.0, plugin 65535.0.1.2, "
         "4294967295, 0, 2024-03-01 10:00:00.000001, 0, Interfaces data: (2), "
         "01-02-03-04-05-06-07-08; (0); (0), AA-BB-CC-DD-EE-FF; (1); 10.0.0.5 : 255.255.255.0; "
         "(2); 2001:db8::1:0:0:1; fe80::1, srv\n"},
        {"MachineDataOsWithoutInterfaces",
         [] {
             // Platform 7 has no name and prints as (7). With no interfaces the final column is
             // blank and the machine name macOS is not printed at all.
             auto event = std::make_unique<MachineDataEvent>(kSequenceTime);
             event->osData.emplace(machine_data::OsVersion("14.2"), 7, 1, std::string("macOS"),
                                   false, std::vector<machine_data::InterfaceData>{});
             return event;
         },
         "MachineDataEvent, OsData, (7), x86-64 (1), 14.2, plugin 0.0.0.0, 0, 0, , 0, \n"},
        {"DllLoadFakeHashes",
         [] {
             // The last argument marks the hashes as fake, and the mark appears after both of
             // them.
             return std::make_unique<DllLoadEvent>(sequenceProcess(), kSequenceTime, 3,
                                                   Path(64, L"/lib/x.dylib"), sequenceUmid(), true);
         },
         "DllLoadEvent, Loaded, tool(42), \"/lib/x.dylib\", " + kSequenceFakeHashes + "\n"},
        {"DllLoadUnnamedTypeWithoutHashes",
         [] {
             // The fake flag is set here too, but without hashes there is nothing to mark. Type 0
             // has no name, so its column is dropped.
             return std::make_unique<DllLoadEvent>(sequenceProcess(), kSequenceTime, 0,
                                                   Path(64, L"/lib/x.dylib"),
                                                   UniqueModuleIdentifier(), true);
         },
         "DllLoadEvent, tool(42), \"/lib/x.dylib\", EMPTY, EMPTY\n"},
        {"OriginUrl",
         [] {
             // This kind has no process column; the hashes come straight after the kind name.
             return std::make_unique<OriginUrlEvent>(sequenceUmid(), kSequenceTime,
                                                     L" http://a/\"b\" ");
         },
         "OriginUrlEvent, " + kSequenceHashes + ", \"http://a/\\\"b\\\"\"\n"},
        {"ModuleDrop",
         [] {
             // The hashes come before the path here, the reverse of the DLL and driver lines.
             auto event = std::make_unique<ModuleDropEvent>(sequenceProcess(), kSequenceTime,
                                                            sequenceUmid());
             event->path = Path(64, L"/tmp/drop");
             return event;
         },
         "ModuleDropEvent, tool(42), " + kSequenceHashes + ", \"/tmp/drop\"\n"},
        {"DnsWithReply",
         [] {
             auto event = std::make_unique<DnsResolveEvent>(sequenceProcess(), kSequenceTime);
             event->query = utils::ciwstring(L"example.org");
             event->replyCode = 0xffff;
             // A reply is written as its record type and address in single quotes, and the list of
             // replies is enclosed in double quotes.
             IpV4DnsReply reply;
             reply.address = test_support::ipv4("10.0.0.1");
             event->replies.push_back(DnsReply(reply));
             return event;
         },
         "DnsResolveEvent, tool(42), example.org, 0xffff, \"'A 10.0.0.1'\"\n"},
        {"UserManagement",
         [] {
             // In the user kinds the activity name follows the process, while in the file and
             // registry kinds the operation name comes before it.
             auto event =
                 std::make_unique<UserManagementActivityEvent>(sequenceProcess(), kSequenceTime, 7);
             event->targetUser = sequenceUser(L" bob ", L"bob@x", L"S-1", 1);
             event->doneByUser = sequenceUser(L"root\"", L"", L"S-0", 4294967295u);
             return event;
         },
         "UserManagementActivityEvent, tool(42), UserCreated, \"bob\", \"bob@x\", \"S-1\", (1), "
         "\"root\\\"\", \"\", \"S-0\", (-1)\n"},
        {"UserManagementUnnamedTypeWithoutProcess",
         [] { return std::make_unique<UserManagementActivityEvent>(nullptr, kSequenceTime, 99); },
         "UserManagementActivityEvent, (-1), \"\", \"\", \"\", (0), \"\", \"\", \"\", (0)\n"},
        {"UserLogon",
         [] {
             // The first user printed is the target; the one who acted was not set and gives empty
             // texts and (0). The logon type is unsigned, so 4294967295 keeps its value here,
             // although the same number as a sid use prints as -1.
             auto event =
                 std::make_unique<UserLogonActivityEvent>(sequenceProcess(), kSequenceTime, 1);
             event->targetUser = sequenceUser(L"bob", L"", L"S-1", 1);
             event->logonType = 4294967295u;
             event->authPackageName = L"Negotiate";
             event->logonProcessName = L"User32 ";
             event->elevatedToken = true;
             return event;
         },
         "UserLogonActivityEvent, tool(42), UserLogin, \"bob\", \"\", \"S-1\", (1), \"\", \"\", "
         "\"\", (0), (4294967295), \"Negotiate\", \"User32\", yes\n"},
        {"UserRemoteLogon",
         [] {
             // The remote form adds the endpoint, with its port, and the trimmed host name to the
             // columns of the local one. A token flag that is not set prints as no.
             auto event = std::make_unique<UserRemoteLogonActivityEvent>(sequenceProcess(),
                                                                         kSequenceTime, 2);
             event->logonType = 10;
             event->address = sequenceEndpoint("10.0.0.9", 3389);
             event->hostName = L" pc ";
             return event;
         },
         "UserRemoteLogonActivityEvent, tool(42), UserLogout, \"\", \"\", \"\", (0), \"\", \"\", "
         "\"\", (0), (10), \"\", \"\", no, 10.0.0.9:3389, \"pc\"\n"},
        {"UserRemoteLogonWithoutAddressOrHost",
         [] {
             // The two extra columns differ when empty: the address leaves a blank, the host name
             // an empty quoted string.
             return std::make_unique<UserRemoteLogonActivityEvent>(sequenceProcess(), kSequenceTime,
                                                                   2);
         },
         "UserRemoteLogonActivityEvent, tool(42), UserLogout, \"\", \"\", \"\", (0), \"\", \"\", "
         "\"\", (0), (0), \"\", \"\", no, , \"\"\n"},
        {"UserInGroup",
         [] {
             // The group's name, sid and sid use are added after both users.
             auto event = std::make_unique<UserInGroupManagementActivityEvent>(sequenceProcess(),
                                                                               kSequenceTime, 5);
             event->groupName = L"admin";
             event->groupSid = L"S-G";
             event->groupSidNameUse = 4;
             return event;
         },
         "UserInGroupManagementActivityEvent, tool(42), UserAddedToGroup, \"\", \"\", \"\", (0), "
         "\"\", \"\", \"\", (0), \"admin\", \"S-G\", (4)\n"},
        {"AmsiContentNotTrimmed",
         [] {
             // The script content keeps its outer blanks, since they are part of what was scanned,
             // but its quotes are escaped. The first text does lose its leading blank, and both
             // short texts are printed after the content.
             return std::make_unique<AmsiTriggerEvent>(sequenceProcess(), kSequenceTime, L" sh",
                                                       L"a.sh", L" x \"y\" ", sequenceUmid());
         },
         "AmsiTriggerEvent, tool(42), " + kSequenceHashes +
             ", \" x \\\"y\\\" \", \"sh\", \"a.sh\"\n"},
        {"WmiPersistenceWithUser",
         [] {
             // The user prints as sid, name and sid use, with no principal. Contrast the blank
             // after the process's comma with the case without a user.
             auto event = std::make_unique<WmiPersistenceEvent>(sequenceProcess(), kSequenceTime);
             event->triggeringUser = sequenceUser(L"u", L"", L"S-9", 4294967294u);
             event->eventFilterName = L"f";
             return event;
         },
         "WmiPersistenceEvent, tool(42), \"S-9\", \"u\", -2, \"f\", \"\", \"\", \"\"\n"},
        {"WmiExecution",
         [] {
             // The two process columns at the end are independent: the null one prints as (-1) and
             // the other as tool(43). The flag prints as 1, not as a word.
             return std::make_unique<WmiExecutionEvent>(
                 sequenceProcess(), kSequenceTime, L"Win32_Process", L"Create", L"cmd \"/c\"", true,
                 L"host.local", nullptr, test_support::makeProcess(43));
         },
         "WmiExecutionEvent, tool(42), \"Win32_Process\", \"Create\", \"cmd \\\"/c\\\"\", 1, "
         "\"host.local\", (-1), tool(43)\n"},
        {"WmiQuery",
         [] {
             // With one related process there is one process column at the end, and the empty host
             // name still has its quotes.
             return std::make_unique<WmiQueryEvent>(sequenceProcess(), kSequenceTime, L"SELECT *",
                                                    false, L"", test_support::makeProcess(44));
         },
         "WmiQueryEvent, tool(42), \"SELECT *\", 0, \"\", tool(44)\n"},
        {"CodeInjectionUnknownWithoutTarget",
         [] { return std::make_unique<CodeInjectionEvent>(sequenceProcess(), kSequenceTime, -1); },
         "CodeInjectionEvent, Unknown, tool(42), (-1)\n"},
        {"DriverRemainderOnlyAndUnquoted",
         [] {
             auto event = std::make_unique<DriverEvent>(sequenceProcess(), kSequenceTime);
             // Only the remainder of the path is printed, without its leading slash and without
             // quotes around it. It is still escaped and trimmed, so the quotes inside gain
             // backslashes and the last blank goes.
             event->driverPath = Path(known_path_ids::kMacVolumes, L"/disk/x \"k\".kext ");
             event->umid = sequenceUmid();
             event->fakeHash = true;
             event->type = 1;
             return event;
         },
         "DriverEvent, Unload, tool(42), disk/x \\\"k\\\".kext, " + kSequenceFakeHashes + "\n"},
        {"SystemApiCallNamed",
         [] {
             // The type is set on the event after construction; 6 prints as CredEnumerate ahead of
             // the process.
             auto event = std::make_unique<SystemApiCallEvent>(sequenceProcess(), kSequenceTime);
             event->type = 6;
             return event;
         },
         "SystemApiCallEvent, CredEnumerate, tool(42)\n"},
        {"BehavioralUnderItsKindName",
         [] {
             // The line starts with MultipleFilesChanged, not with the class name.
             // SequenceWriterKinds checks that getName gives the same text.
             auto event = std::make_unique<BehavioralEvent>(sequenceProcess(), kSequenceTime);
             event->type = 9;
             return event;
         },
         "MultipleFilesChanged, BlobDetection, tool(42)\n"},
        {"ServiceStartWithServiceProcess",
         [] {
             // The service's own process is the last column for a start. The numbers before it
             // keep their signs, so -2 prints as it is.
             return std::make_unique<WinServicesActivityEvent>(
                 sequenceProcess(), kSequenceTime, 1, L"svc", 16, -2, Path(64, L"/svc/bin"),
                 sequenceUmid(), test_support::makeProcess(50));
         },
         "WinServicesActivityEvent, Start, tool(42), \"/svc/bin\", " + kSequenceHashes +
             ", \"svc\", 16, -2, tool(50)\n"},
        {"ServiceInstallLeavesOutServiceProcess",
         [] {
             // A service process is passed in, but an install line must leave it out and end at
             // the number 2.
             return std::make_unique<WinServicesActivityEvent>(
                 sequenceProcess(), kSequenceTime, 0, L"svc", 16, 2, Path(64, L"/svc/bin"),
                 UniqueModuleIdentifier(), test_support::makeProcess(50));
         },
         "WinServicesActivityEvent, Install, tool(42), \"/svc/bin\", EMPTY, EMPTY, \"svc\", 16, "
         "2\n"},
        {"ScheduledTaskExecAction",
         [] {
             ScheduledTaskExecAction action;
             action.modulePath = Path(64, L"/bin/x");
             action.umid = sequenceUmid();
             // A narrow string, written exactly as stored: its quotes are not escaped and its last
             // blank stays. The folder in the same line is escaped, a single backslash becoming
             // two.
             action.argument = "-a \"q\" ";
             action.workingDirectory = Path(64, L"/w");
             // The next run time keeps its fraction, .250000, and the action's path, hashes,
             // argument and working directory follow it.
             return std::make_unique<WinScheduledTaskEvent>(
                 sequenceProcess(), kSequenceTime, 0, L"t", L"\\", true,
                 kSequenceTime + std::chrono::microseconds(250000), action);
         },
         "WinScheduledTaskEvent, Create, tool(42), \"t\", \"\\\\\", is enabled, "
         "2024-03-01 10:00:00.250000, \"/bin/x\", " +
             kSequenceHashes + ", \"-a \"q\" \", \"/w\"\n"},
        {"ScheduledTaskComHandler",
         [] {
             // The action holds a uuid here and prints as that uuid alone. The zero value is
             // written out in full, not turned into a blank like an alarm, while the missing time
             // does leave a blank.
             return std::make_unique<WinScheduledTaskEvent>(
                 sequenceProcess(), kSequenceTime, 5, L"t", L"l", false, std::nullopt,
                 ScheduledTaskAction(boost::uuids::uuid{}));
         },
         "WinScheduledTaskEvent, tool(42), \"t\", \"l\", is disabled, , "
         "00000000-0000-0000-0000-000000000000\n"},
        {"VirtualDiskMounted",
         [] {
             return std::make_unique<WinVirtualDiskMountedEvent>(sequenceProcess(), kSequenceTime,
                                                                 Path(64, L"/v.vhd"));
         },
         "WinVirtualDiskMounted, tool(42), \"/v.vhd\"\n"},
        {"BitsJobAddFile",
         [] {
             // The owner prints as name, sid and sid use, without the principal and without
             // brackets round the number. The job size is unsigned 64-bit and must not turn
             // negative.
             return std::make_unique<BitsJobAddFileEvent>(
                 sequenceProcess(), kSequenceTime, sequenceUser(L"o", L"", L"S-5", 1), L" job ",
                 18446744073709551615u, Path(64, L"/l"), Path(64, L"/r"));
         },
         "BitsJobAddFileEvent, tool(42), \"o\", \"S-5\", 1, \"job\", 18446744073709551615, "
         "\"/l\", \"/r\"\n"},
        {"VolumeShadowCopyDeleteZeroId",
         [] {
             // The id is not set, and it prints as a full zero uuid, not as a blank.
             VolumeShadowCopyInfo info;
             info.snapshotDeviceObject = L"a";
             info.originalVolumeName = L"b";
             info.originatingMachine = L"c";
             info.serviceMachine = L"d";
             info.providerName = L" e\" ";
             return std::make_unique<VolumeShadowCopyDeleteEvent>(sequenceProcess(), kSequenceTime,
                                                                  info);
         },
         "VolumeShadowCopyDeleteEvent, tool(42), 00000000-0000-0000-0000-000000000000, \"a\", "
         "\"b\", \"c\", \"d\", \"e\\\"\"\n"},
        {"UsbAllColumns",
         [] {
             USBDeviceInfo device;
             device.deviceName = L"d";
             device.className = L"c";
             device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x12345, 0};
             device.bluetoothAddress = L" 00:11 ";
             device.interfaces = {{L"a", L"p"}};
             return std::make_unique<USBMountEvent>(sequenceProcess(), kSequenceTime, 1, device);
         },
         "USBMountEvent, DeviceDisconnected, tool(42), \"d\", \"c\", 0x12345, 0x0000, \"00:11\", "
         "(1), \"a\" : \"p\"\n"},
        {"ScriptExecuted",
         [] {
             // Kinds made of just a process and a rule id end at the id; there is no alarm column.
             return std::make_unique<ScriptExecutedEvent>(sequenceProcess(), kSequenceTime,
                                                          sequenceRule());
         },
         "ScriptExecutedEvent, tool(42), 5\n"},
        {"HideCommandLine",
         [] {
             // This kind does have a process column, so a null process shows up as (-1) next to
             // the negative rule id -2.
             return std::make_unique<HideCommandLineEvent>(nullptr, kSequenceTime,
                                                           sequenceRule(-2));
         },
         "HideCommandLineEvent, (-1), -2\n"},
        {"StoreEvaluated",
         [] {
             // The evaluated text comes before the rule id. When the flag is unset, as in
             // StoreWithoutEvaluatedFlag, the same place is a blank.
             TriggeredRule rule = sequenceRule();
             rule.isOperationEvaluated = true;
             return std::make_unique<StoreEvent>(nullptr, kSequenceTime, std::move(rule));
         },
         "StoreEvent, operation is evaluated, 5\n"},
        {"RuleHitCountExclusionDisabled",
         [] {
             // The two flags choose the words: the first gives "is exclusion" or "is rule", the
             // second "is enabled" or "is disabled".
             return std::make_unique<RuleHitCount>(kSequenceTime, RuleHitCountKey(-3, true, false),
                                                   12);
         },
         "RuleHitCount, -3, is exclusion, is disabled, 12\n"},
        {"RuleHitCountRuleEnabled",
         [] {
             return std::make_unique<RuleHitCount>(kSequenceTime, RuleHitCountKey(3, false, true),
                                                   0);
         },
         "RuleHitCount, 3, is rule, is enabled, 0\n"},
        {"BlockProcessExecutableShouldClean",
         [] {
             // The first flag alone decides on "should clean". The case below passes false and
             // true and has a blank there, so the second flag leaves no trace in the line.
             return std::make_unique<BlockProcessExecutableEvent>(sequenceProcess(), kSequenceTime,
                                                                  sequenceRule(), true, false);
         },
         "BlockProcessExecutableEvent, tool(42), 5, should clean\n"},
        {"BlockProcessExecutableNotCleaned",
         [] {
             return std::make_unique<BlockProcessExecutableEvent>(sequenceProcess(), kSequenceTime,
                                                                  sequenceRule(), false, true);
         },
         "BlockProcessExecutableEvent, tool(42), 5, \n"},
        {"BlockModuleShouldClean",
         [] {
             return std::make_unique<BlockModuleEvent>(sequenceUmid(), sequenceProcess(),
                                                       kSequenceTime, sequenceRule(), true);
         },
         "BlockModule, tool(42),5, " + kSequenceHashes + ",should clean\n"},
        {"IsolationByRule",
         [] {
             // A process is passed in, but the line goes straight to the rule id.
             return std::make_unique<IsolationByRuleEvent>(sequenceProcess(), kSequenceTime,
                                                           sequenceRule());
         },
         "IsolationByRuleEvent, 5\n"},
        {"MarkAsCompromised",
         [] {
             return std::make_unique<MarkAsCompromisedEvent>(sequenceProcess(), kSequenceTime,
                                                             sequenceRule());
         },
         "MarkAsCompromised, tool(42), 5\n"},
        {"MarkAsResolvedZeroAlarmToResolve",
         [] { return std::make_unique<MarkAsResolvedEvent>(sequenceRule(), boost::uuids::uuid{}); },
         "MarkAsResolved, 5, , 00000000-0000-0000-0000-000000000000\n"},
        {"MarkAsResolvedWithAlarm",
         [] { return std::make_unique<MarkAsResolvedEvent>(sequenceAlarmRule(), sequenceUuid()); },
         std::string("MarkAsResolved, 5, ") + kSequenceUuidText + ", " + kSequenceUuidText + "\n"},
        {"KillParentForRiskScore",
         [] {
             // Both flags set give parent and "high risk score", the opposite of
             // KillCurrentProcess.
             return std::make_unique<KillProcessEvent>(sequenceProcess(), kSequenceTime,
                                                       sequenceAlarmRule(), true, true);
         },
         std::string("KillProcessEvent, tool(42), 5, ") + kSequenceUuidText +
             ", parent, high risk score\n"},
        {"SubmitToSandboxModule",
         [] {
             return std::make_unique<SubmitToSandvexEvent>(sequenceProcess(), kSequenceTime,
                                                           sequenceRule(), 2, sequenceUmid());
         },
         "SubmitToSandvexEvent, tool(42), 5, , TargetModule (2), " + kSequenceHashes + "\n"},
        {"SubmitToSandboxUnnamedTarget",
         [] {
             // A target without a name prints as its number in brackets, and missing hashes as
             // EMPTY twice.
             return std::make_unique<SubmitToSandvexEvent>(
                 sequenceProcess(), kSequenceTime, sequenceRule(), 9, UniqueModuleIdentifier());
         },
         "SubmitToSandvexEvent, tool(42), 5, , (9), EMPTY, EMPTY\n"},
        {"ReportIncidentWithoutParameter",
         [] {
             // Without a parameter the line ends after the name; no blank column marks the gap.
             return std::make_unique<ReportIncidentEvent>(
                 std::nullopt, sequenceProcess(), kSequenceTime, sequenceAlarmRule(), L" R\" ",
                 std::vector<TriggeredAlarmContext>{}, std::nullopt);
         },
         std::string("ReportIncidentEvent, tool(42), 5, ") + kSequenceUuidText + ", \"R\\\"\"\n"},
        {"ReportIncidentGroupByComputers",
         [] {
             return std::make_unique<ReportIncidentEvent>(
                 RuleParameters(RuleParameters::GroupBy::Computers{}), sequenceProcess(),
                 kSequenceTime, sequenceRule(), L"R", std::vector<TriggeredAlarmContext>{},
                 std::nullopt);
         },
         "ReportIncidentEvent, tool(42), 5, , \"R\", GroupByComputers\n"},
        {"ReportIncidentGroupByTimeAndComputersDropsFraction",
         [] {
             // The time is 1.999999 seconds and prints as 1, because the conversion to seconds
             // drops the fraction.
             return std::make_unique<ReportIncidentEvent>(
                 RuleParameters(
                     RuleParameters::GroupBy::TimeAndComputers{std::chrono::microseconds(1999999)}),
                 sequenceProcess(), kSequenceTime, sequenceRule(), L"R",
                 std::vector<TriggeredAlarmContext>{}, std::nullopt);
         },
         "ReportIncidentEvent, tool(42), 5, , \"R\", GroupByTimeAndComputers, 1\n"},
        {"ReportIncidentNumberParameter",
         [] {
             // A parameter that is a plain number prints by itself, with no grouping word before
             // it.
             return std::make_unique<ReportIncidentEvent>(
                 RuleParameters(std::uint32_t{4294967295u}), sequenceProcess(), kSequenceTime,
                 sequenceRule(), L"R", std::vector<TriggeredAlarmContext>{}, std::nullopt);
         },
         "ReportIncidentEvent, tool(42), 5, , \"R\", 4294967295\n"},
        {"RuleMarkedSuspiciousModule",
         [] {
             // The hashes come before the rule id here, and the kind name is printed without an
             // Event suffix.
             return std::make_unique<RuleMarkedSuspiciousModuleEvent>(
                 sequenceProcess(), kSequenceTime, sequenceAlarmRule(), sequenceUmid());
         },
         "MarkedSuspiciousModule, tool(42), " + kSequenceHashes + ", 5, " + kSequenceUuidText +
             "\n"},
        {"SuspiciousModulesTwoShouldClean",
         [] {
             // The count is the number of modules, 2, not the number of hashes. A module without
             // hashes keeps its pair of columns as EMPTY, EMPTY, so the final flag stays in a
             // predictable place.
             return std::make_unique<BlockProcessSuspiciousModulesEvent>(
                 sequenceProcess(), kSequenceTime, sequenceRule(),
                 std::vector<UniqueModuleIdentifier>{sequenceUmid(), UniqueModuleIdentifier()},
                 true);
         },
         "BlockProcessSuspiciousModulesEvent, tool(42), 5, , 2, " + kSequenceHashes +
             ", EMPTY, EMPTY, 1\n"},
        {"ExclusionFalseNegativeWithoutAlarm",
         [] {
             return std::make_unique<ExclusionFalseNegativeEvent>(sequenceProcess(), kSequenceTime,
                                                                  sequenceRule());
         },
         "ExclusionFalseNegativeEvent, tool(42), 5, \n"},
        {"DiagnosticReportAsStored",
         [] {
             // The report is a narrow string written as stored, with its blanks and its bare
             // quote, where a wide text would be trimmed and escaped.
             return std::make_unique<DiagnosticEvent>(sequenceProcess(), kSequenceTime,
                                                      sequenceAlarmRule(), std::string(" a\"b "),
                                                      DiagnosticTask{7, true});
         },
         std::string("DiagnosticEvent, tool(42), 5, ") + kSequenceUuidText +
             ", \" a\"b \", 7, 1\n"},
        {"ThresholdHitWholeSeconds",
         [] {
             RuleMatchInfo hit;
             hit.ruleId = -9;
             hit.alarmUuid = sequenceUuid();
             // The 20 bytes run from 0xf0 and wrap past 0xff: i = 15 gives ff, i = 16 gives 00
             // after the cast, and i = 19 gives 03, the end of the expected hash.
             for (std::size_t i = 0; i < hit.aggregateHash.size(); ++i) {
                 hit.aggregateHash[i] = static_cast<std::uint8_t>(0xf0 + i);
             }
             // The half second must vanish from the line, as in the sequence-step case.
             hit.triggerTime = kSequenceTime + std::chrono::microseconds(500000);
             return std::make_unique<RuleMatchedThresholdHitEvent>(kSequenceTime, hit);
         },
         std::string("RuleMatchedThresholdHitEvent, (-1), -9, ") + kSequenceUuidText +
             ", 2024-03-01 10:00:00, 0xf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203\n"},
        {"ActionTakenSubmissionWithKey",
         [] {
             // The 32 bytes run from A0 to BF and print in upper case without a 0x prefix, unlike
             // the hashes.
             std::array<std::uint8_t, 32> key{};
             for (std::size_t i = 0; i < key.size(); ++i) {
                 key[i] = static_cast<std::uint8_t>(0xa0 + i);
             }
             return std::make_unique<ActionTakenEvent>(kSequenceTime, -1, -2,
                                                       SandboxSubmissionAction{key}, -3);
         },
         "ActionTakenEvent, -1, -2, SubmitToSandvexEx, "
         "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF, -3\n"},
        {"RiskScoreIncreased",
         [] {
             // The flag chooses between current and parent, and the two numbers follow in argument
             // order.
             return std::make_unique<RiskScoreIncreasedEvent>(sequenceProcess(), kSequenceTime,
                                                              sequenceAlarmRule(), false, 10, 60);
         },
         std::string("RiskScoreIncreasedEvent, tool(42), 5, ") + kSequenceUuidText +
             ", current, 10, 60\n"},
        {"RiskScoreIncreasedParent",
         [] {
             return std::make_unique<RiskScoreIncreasedEvent>(sequenceProcess(), kSequenceTime,
                                                              sequenceRule(), true, 1, 1000);
         },
         "RiskScoreIncreasedEvent, tool(42), 5, , parent, 1, 1000\n"},
    };
    return cases;
}

// Needs no set-up of its own; it exists to carry the table row that googletest hands to each test.
class SequenceLines : public ::testing::TestWithParam<SequenceLineCase> {};

// Compares text only. The value returned by consume is checked in the tests further down.
TEST_P(SequenceLines, WritesTheKindsLine) {
    auto event = GetParam().make();
    EXPECT_EQ(sequenceLine(*event), GetParam().expected);
}

// The lambda names a test after its row, for example
// Kinds/SequenceLines.WritesTheKindsLine/HttpsRequest, so a failure or a filter points to one kind
// and not to an index.
INSTANTIATE_TEST_SUITE_P(Kinds, SequenceLines, ::testing::ValuesIn(sequenceLineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tests the limit of 260 characters on both sides: 300 are cut to 260, and exactly 260 pass
// unchanged. The cut must be made on a copy, because the event may go on to another consumer.
TEST(SequenceLineFaults, LongDnsQueryIsCutInTheLineOnly) {
    DnsResolveEvent event(sequenceProcess(), kSequenceTime);
    event.query = utils::ciwstring(std::wstring(300, L'a'));
    EXPECT_EQ(sequenceLine(event),
              "DnsResolveEvent, tool(42), " + std::string(260, 'a') + ", 0x0\n");
    // The next consumer of the same event still sees the whole query.
    EXPECT_EQ(event.query.str().size(), 300u);

    // Reuses the event with a query right at the limit. The letter differs from the first part, so
    // text left over from there could not pass.
    event.query = utils::ciwstring(std::wstring(260, L'b'));
    EXPECT_EQ(sequenceLine(event),
              "DnsResolveEvent, tool(42), " + std::string(260, 'b') + ", 0x0\n");
}

// With timestamps on, the time is the first column. A whole second has no fraction; any other time
// has all six digits, so 250000 microseconds prints as .250000 and not as .25.
TEST(SequenceLineHead, TimeColumnHasFractionOnlyOffTheWholeSecond) {
    DropEvent whole(nullptr, kSequenceTime, sequenceRule());
    EXPECT_EQ(sequenceLine(whole, true), "2024-03-01 10:00:00, DropEvent, 5\n");
    DropEvent micro(nullptr, kSequenceTime + std::chrono::microseconds(1), sequenceRule());
    EXPECT_EQ(sequenceLine(micro, true), "2024-03-01 10:00:00.000001, DropEvent, 5\n");
    DropEvent fraction(nullptr, kSequenceTime + std::chrono::microseconds(250000), sequenceRule());
    EXPECT_EQ(sequenceLine(fraction, true), "2024-03-01 10:00:00.250000, DropEvent, 5\n");
    // The log-out line builds its head from the time column and the bare kind name.
    LogOutEvent logOut(nullptr, kSequenceTime + std::chrono::microseconds(1), sequenceRule());
    EXPECT_EQ(sequenceLine(logOut, true), "2024-03-01 10:00:00.000001, LogOutEvent, 5, \n");
}

// With start keys on, the key follows the process after a blank, without a comma: startKey 26
// prints as 0x1a after the S mark.
TEST(SequenceLineHead, StartKeysFollowTheProcess) {
    auto process = std::make_shared<ProcessInfo>(0, UniqueModuleIdentifier(), false, false, true,
                                                 UserInfo{}, Path(64, L"/kernel_task"), Path(), L"",
                                                 0, std::nullopt, 0, Path(), false);
    process->startKey = 26;
    SystemApiCallEvent event(process, kSequenceTime);
    // A type without a name drops its column, which keeps the process right behind the kind name.
    event.type = 9999;
    EXPECT_EQ(sequenceLine(event, false, true), "SystemApiCallEvent, kernel_task(0)S 0x1a\n");
    // A null process has no start key, so (-1) stands alone even with the option on.
    SystemApiCallEvent none(nullptr, kSequenceTime);
    none.type = 9999;
    EXPECT_EQ(sequenceLine(none, false, true), "SystemApiCallEvent, (-1)\n");
}

// For these kinds three things must hold together: no text is written, consume returns false, and
// the kind still has a name that can be looked up.
TEST(SequenceWriterKinds, KindsWithoutLineWriteNothing) {
    ShutdownEvent shutdown(nullptr, kSequenceTime, sequenceRule());
    RebootEvent reboot(sequenceProcess(), kSequenceTime, sequenceRule());
    ProcessingStateEvent processing(std::nullopt);
    AttachAlarmsToIncidentEvent attach(sequenceProcess(), kSequenceTime, 1, 2);
    ZombiesDisposedEvent zombies({});
    ReferencedModuleEvent referenced(nullptr, kSequenceTime, UniqueModuleIdentifier());
    // Holds plain pointers to the events above, which stay alive to the end of the test. Two
    // different kinds share the name DefaultEvent, so the name does not identify a kind.
    const std::vector<std::pair<BaseEvent*, const char*>> kinds = {
        {&shutdown, "ShutdownEvent"},
        {&reboot, "RebootEvent"},
        {&processing, "ProcessingStateEvent"},
        {&attach, "DefaultEvent"},
        {&zombies, "DefaultEvent"},
        {&referenced, "ReferencedModuleEvent"},
    };
    for (const auto& [event, name] : kinds) {
        // Starts as true so that the check below can pass only if consume's false was really
        // stored. Time and start keys are switched on to show that not even a line head is
        // written.
        bool result = true;
        EXPECT_EQ(sequenceLine(*event, true, true, &result), "") << name;
        EXPECT_FALSE(result) << name;
        EXPECT_STREQ(sequence_events_names::getName(*event), name);
    }
    BehavioralEvent behavioral(nullptr, kSequenceTime);
    EXPECT_STREQ(sequence_events_names::getName(behavioral), "MultipleFilesChanged");
}

// Feeds an event without a line and then the same printable event twice, so a header written more
// than once would change the line count.
TEST(SequenceWriterHeader, WrittenOnceBeforeTheFirstLine) {
    std::ostringstream out;
    // The last two flags turn on the header block, which the other tests leave off. Time is on and
    // start keys are off.
    SequenceStreamWriter writer(nullptr, true, false, true, true);
    writer.setOutputStream(&out);
    ShutdownEvent shutdown(nullptr, kSequenceTime, sequenceRule());
    EXPECT_FALSE(writer.consume(&shutdown));
    DropEvent drop(nullptr, kSequenceTime, sequenceRule());
    EXPECT_TRUE(writer.consume(&drop));
    EXPECT_TRUE(writer.consume(&drop));
    const auto lines = test_support::splitLines(out.str());
    // Begin, two process rows, 46 kind rows, 22 rule-action rows, end, two lines.
    ASSERT_EQ(lines.size(), 1u + 2 + 46 + 22 + 1 + 2);
    // Row positions follow from the counts: 0 is the begin mark, 1 and 2 the process rows, 3 to 48
    // the kinds, 49 to 70 the rule actions, 71 the end mark, 72 and 73 the event lines. Adding a
    // kind moves everything behind it, so the count above and the indices below change together.
    EXPECT_EQ(lines[0], "#BeginHeader");
    EXPECT_EQ(lines[1],
              "#Timestamp, ProcessEvent, [ProcessTerminate | Process/DCEnd | Process/Zombie], "
              "Process Name (PID)");
    const std::string longProcessRow =
        "#Timestamp, ProcessEvent, [CreateProcess | Process/DCStart | Process/Created | "
        "Process/DCCreated | Process/PosixExec], Origin Process Name (PID), ";
    // Compares just the beginning of this long row, up to the origin process; the columns after it
    // are not checked here.
    EXPECT_EQ(lines[2].substr(0, longProcessRow.size()), longProcessRow);
    EXPECT_EQ(lines[3],
              "#Timestamp, OpenProcess, Process Name (PID), Target Process Name (PID), "
              "Process Access Rights");
    EXPECT_EQ(lines[48],
              "#Timestamp, USBMountEvent, Event Type, Process Name (PID), Device Name, "
              "Class Name, Vendor ID, Product ID, Bluetooth ID, Interfaces Number, "
              "Interfaces..");
    EXPECT_EQ(lines[49], "#Timestamp, ScriptExecutedEvent, Process Name (PID), RuleID");
    EXPECT_EQ(lines[71], "#EndHeader");
    EXPECT_EQ(lines[72], "2024-03-01 10:00:00, DropEvent, 5");
    // The second event gives the same line directly after the first, with no further header in
    // between.
    EXPECT_EQ(lines[73], lines[72]);
}

// Goes through the file-based writer in the order open, consume, flush, finish, and reads the file
// back afterwards. The folder is declared before the writer and is therefore destroyed after it.
TEST(SequenceFileWriter, TimedLinesWithStartKeysInATextFile) {
    test_support::TempFolder folder;
    SequenceWriter writer(nullptr, true, true);
    EXPECT_FALSE(writer.isBinary());
    auto path = folder.path() / "sequence";
    // Fatal on failure, since the later checks need an open file. The call also changes path in
    // place: it goes in as "sequence" and comes out with the .txt extension, and the changed path
    // is the one to read from.
    ASSERT_TRUE(writer.open(path, true));
    EXPECT_EQ(path.filename().string(), "sequence.txt");
    auto process = sequenceProcess();
    process->startKey = 0x1b;
    ScriptExecutedEvent script(process, kSequenceTime, sequenceRule());
    ShutdownEvent shutdown(process, kSequenceTime, sequenceRule());
    EXPECT_TRUE(writer.consume(&script));
    // An event without a line returns false here too, and it must leave no trace in the file.
    EXPECT_FALSE(writer.consume(&shutdown));
    writer.flush();
    EXPECT_TRUE(writer.finish());
    // No header block: the file holds the one line and nothing else.
    EXPECT_EQ(test_support::readFile(path.string()),
              "2024-03-01 10:00:00, ScriptExecutedEvent, tool(42) 0x1b, 5\n");
}

// The last blank of the first text stands after a backslash. It is still removed, and the
// backslash before it is doubled. A text of blanks alone becomes empty.
TEST(SequenceValueText, EscapeTrimsAfterEscaping) {
    EXPECT_EQ(sequence_text::escapeText(L" a\"b\\ "), "a\\\"b\\\\");
    EXPECT_EQ(sequence_text::escapeText(L"   "), "");
    // The length 3 is needed because a plain wide literal would end at the zero character. That
    // character is made visible as <<NULL>> instead of cutting the text short.
    EXPECT_EQ(sequence_text::escapeText(std::wstring(L"x\0y", 3)), "x<<NULL>>y");
}

// The address texts of the machine data agree with python's ipaddress (RFC 5952).
TEST(SequenceAddressText, Ipv6AgreesWithPythonIpaddress) {
    // The fixed seed gives the engine the same sequence on each run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(20240301);
    std::vector<std::array<std::uint8_t, 16>> addresses;
    // Gathers the addresses into one script, so a single interpreter run covers the 300 of them.
    std::string script = "import ipaddress\nfor h in [\n";
    for (int i = 0; i < 300; ++i) {
        addresses.push_back(test_support::randomIpv6(rng));
        // Writes an address as 32 hex digits, two per byte with leading zeros, which is the form
        // bytes.fromhex reads back into 16 bytes.
        script += fmt::format("  '{:02x}',\n", fmt::join(addresses.back(), ""));
    }
    script += "]:\n    print(ipaddress.IPv6Address(bytes.fromhex(h)))\n";
    const auto expected = test_support::splitLines(test_support::runPython(script));
    // Fatal, because the loop below indexes expected by the position of the address. If Python
    // failed or printed fewer lines, it would read past the end.
    ASSERT_EQ(expected.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        in6_addr address{};
        // The 16 bytes are copied as they are: in6_addr holds them in network order, the same
        // order in which the script received them.
        std::memcpy(address.s6_addr, addresses[i].data(), 16);
        EXPECT_EQ(machine_data::ipv6ToString(address), expected[i]);
    }
    // The IPv4 and MAC formatters have a single spelling for a value, so fixed examples suffice
    // and no reference run is needed.
    EXPECT_EQ(machine_data::ipv4ToString(test_support::ipv4("192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(machine_data::formatMacAddress({0x001A2B3C4D5E, false}), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(machine_data::formatMacAddress({0x0102030405060708, true}),
              "01-02-03-04-05-06-07-08");
}

}  // namespace
