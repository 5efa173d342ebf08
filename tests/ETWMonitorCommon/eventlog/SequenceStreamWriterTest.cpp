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
#include "support/IpTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using SequenceEventFactory = std::function<std::unique_ptr<BaseEvent>()>;

std::string sequenceLine(BaseEvent& event, bool printTimestamps = false,
                         bool printStartKeys = false, bool* result = nullptr) {
    std::ostringstream out;
    SequenceStreamWriter writer(nullptr, printTimestamps, printStartKeys);
    writer.setOutputStream(&out);
    const bool written = writer.consume(&event);
    if (result != nullptr) {
        *result = written;
    }
    return out.str();
}

std::shared_ptr<ProcessInfo> sequenceProcess() {
    return test_support::makeProcess(42);
}

TriggeredRule sequenceRule(std::int32_t ruleId = 5) {
    TriggeredRule rule;
    rule.ruleId = ruleId;
    return rule;
}

IpEndpoint sequenceEndpoint(const char* text, std::uint16_t port) {
    IpEndpoint endpoint;
    endpoint.address = test_support::ipv4(text);
    endpoint.port = port;
    return endpoint;
}

const BaseEvent::Timestamp kSequenceTime{std::chrono::microseconds(1709287200000000)};

struct SequenceLineCase {
    const char* name;
    SequenceEventFactory make;
    std::string expected;
};

const std::vector<SequenceLineCase>& sequenceLineCases() {
    static const std::vector<SequenceLineCase> cases = {
        {"ProcessTerminate",
         [] { return std::make_unique<ProcessEvent>(sequenceProcess(), kSequenceTime, 2); },
         "ProcessEvent, ProcessTerminate, tool(42)\n"},
        {"ProcessUnnamedType",
         [] { return std::make_unique<ProcessEvent>(sequenceProcess(), kSequenceTime, 7); },
         "ProcessEvent, tool(42)\n"},
        {"ProcessCreateWithoutParent",
         [] {
             auto process =
                 test_support::makeProcess(42, L"/bin/tool", 1700000000000000, {}, L"tool -x");
             return std::make_unique<ProcessEvent>(process, kSequenceTime, 1);
         },
         "ProcessEvent, CreateProcess, (-1), tool(42), \"/bin/tool\", \"tool -x\", EMPTY, EMPTY, "
         "\"S-1-5-21\", \"user\", 1, 2023-11-14 22:13:20, \"\", , 0, \"\", 0x2a, 0, \n"},
        {"OpenProcessWithoutTarget",
         [] { return std::make_unique<OpenProcessEvent>(sequenceProcess(), kSequenceTime, 16); },
         "OpenProcess, tool(42), (-1), 16\n"},
        {"RegistryBinaryValue",
         [] {
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 9999);
             event->keyPath = Path(64, L"/reg/key");
             event->value = RegistryValue{2, std::vector<std::uint8_t>{0x0A, 0xFF}};
             return event;
         },
         "RegistryEvent, tool(42), \"/reg/key\", 2, binary, 0x0AFF\n"},
        {"RegistryWithoutValue",
         [] {
             auto event = std::make_unique<RegistryEvent>(sequenceProcess(), kSequenceTime, 9999);
             event->keyPath = Path(64, L"/reg/key");
             return event;
         },
         "RegistryEvent, tool(42), \"/reg/key\"\n"},
        {"TcpIpProtocolWithoutDirection",
         [] {
             auto event = std::make_unique<TcpIpProtocolIdentifiedEvent>(
                 sequenceProcess(), kSequenceTime, utils::ciwstring(L"h"), utils::ciwstring(L"TLS"),
                 std::nullopt);
             event->endpoint = sequenceEndpoint("10.0.0.1", 443);
             return event;
         },
         "TcpIpProtocolIdentifiedEvent, tls, tool(42), 10.0.0.1:443, \"h\", \n"},
        {"TcpIpIpv6InBrackets",
         [] {
             auto event = std::make_unique<TcpIpEvent>(sequenceProcess(), kSequenceTime, 9999,
                                                       utils::ciwstring(L"h"));
             event->endpoint.address = test_support::ipv6("2001:db8::1");
             event->endpoint.port = 80;
             return event;
         },
         "TcpIpEvent, tool(42), [2001:db8::1]:80, \"h\"\n"},
        {"HttpWithoutPort",
         [] {
             auto event = std::make_unique<HttpEvent>(sequenceProcess(), kSequenceTime,
                                                      utils::ciwstring(L"http://x"), 9999, 200);
             event->endpoint = sequenceEndpoint("10.0.0.1", 80);
             return event;
         },
         "HttpEvent, tool(42), 10.0.0.1, \"http://x\", 200\n"},
        {"NimbraEmptyCloudData",
         [] {
             return std::make_unique<NimbraEvent>(kSequenceTime, UniqueModuleIdentifier(),
                                                  std::make_shared<cloudutils::CloudData>());
         },
         "NimbraEvent, EMPTY, EMPTY, 4294967295, 4294967295, 0, 18446744073709551615\n"},
        {"MetadataMachoWithoutSignature",
         [] {
             auto metadata = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier());
             metadata->fileOrigin = ModuleOrigin::RDP;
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
             auto process = std::make_shared<ProcessInfo>(
                 1, UniqueModuleIdentifier(), false, false, true, UserInfo{},
                 Path(64, L"/sbin/launchd"), Path(), L"", 0, std::nullopt, 0, Path(), false);
             MalwareDetection detection(TriggeredAlarmContext(85, boost::uuids::uuid{}));
             detection.malwareName = L" EICAR ";
             detection.malwareType = 1;
             detection.scannerId = 0x1234;
             return std::make_unique<MalwareAlarmEvent>(process, kSequenceTime, 2, 1, 7, detection);
         },
         "MalwareAlarmEvent, MalwareFoundOnDisk, (85), , launchd(1)S, on execute (1), , "
         "blocked (7), malware (1), None (0), \"EICAR\", \"\", unknown (0), (0x00001234), "
         "EMPTY, EMPTY, , \"\"\n"},
        {"FirewallWithoutMacs",
         [] {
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
             auto event = std::make_unique<BlockedAddressAlarmEvent>(
                 sequenceProcess(), kSequenceTime, 403, utils::ciwstring(L"http://x"),
                 utils::ciwstring(L"ref"), TriggeredAlarmContext(20, boost::uuids::uuid{}));
             event->address = sequenceEndpoint("10.0.0.1", 80);
             return event;
         },
         "BlockedAddressAlarmEvent, BlockedAddress, (20), , tool(42), 10.0.0.1, \"http://x\", "
         "403,\"ref\"\n"},
        {"RuleActivatedSignerOnly",
         [] {
             TriggeredRule rule = sequenceRule(7);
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
             event->osData.emplace(machine_data::OsVersion("14.2"), 1, 1, std::string("macOS"),
                                   false, std::vector<machine_data::InterfaceData>{interface});
             return event;
         },
         "MachineDataEvent, OsData, macOS (1), x86-64 (1), 14.2, plugin 0.0.0.0, 0, 0, , 0, "
         "Interfaces data: (1), AA-BB-CC-DD-EE-FF; (1); 10.0.0.5 : 255.255.255.0; (0), macOS\n"},
        {"DnsWithoutReplies",
         [] {
             auto event = std::make_unique<DnsResolveEvent>(sequenceProcess(), kSequenceTime);
             event->query = utils::ciwstring(L"example.org");
             event->replyCode = 3;
             return event;
         },
         "DnsResolveEvent, tool(42), example.org, 0x3\n"},
        {"WmiPersistenceWithoutUser",
         [] {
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
             USBDeviceInfo device;
             device.deviceName = L"d";
             device.className = L"c";
             return std::make_unique<USBMountEvent>(sequenceProcess(), kSequenceTime, 9999, device);
         },
         "USBMountEvent, tool(42), \"d\", \"c\", , , \"\", (0), \n"},
        {"UsbInterfacesKeepBlanks",
         [] {
             USBDeviceInfo device;
             device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x5ac, 0x12};
             device.interfaces = {{L" a\"", L"p "}, {L"b", L"q\\"}};
             return std::make_unique<USBMountEvent>(sequenceProcess(), kSequenceTime, 9999, device);
         },
         "USBMountEvent, tool(42), \"\", \"\", 0x05ac, 0x0012, \"\", (2), \" a\\\"\" : \"p \" ; "
         "\"b\" : \"q\\\\\"\n"},
        {"FileAttributeModes",
         [] {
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
             return std::make_unique<BlockModuleEvent>(UniqueModuleIdentifier(), sequenceProcess(),
                                                       kSequenceTime, sequenceRule(), false);
         },
         "BlockModule, tool(42),5, EMPTY, EMPTY,\n"},
        {"KillCurrentProcess",
         [] {
             return std::make_unique<KillProcessEvent>(sequenceProcess(), kSequenceTime,
                                                       sequenceRule(), false, false);
         },
         "KillProcessEvent, tool(42), 5, , current, \n"},
        {"ReportIncidentGroupByTime",
         [] {
             return std::make_unique<ReportIncidentEvent>(
                 RuleParameters(RuleParameters::GroupBy::Time{std::chrono::microseconds(90000000)}),
                 sequenceProcess(), kSequenceTime, sequenceRule(), L"R",
                 std::vector<TriggeredAlarmContext>{}, std::nullopt);
         },
         "ReportIncidentEvent, tool(42), 5, , \"R\", GroupByTime, 90\n"},
        {"LogOutWithAlarm",
         [] {
             TriggeredRule rule = sequenceRule();
             rule.alarmUuid =
                 boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
             return std::make_unique<LogOutEvent>(nullptr, kSequenceTime, std::move(rule));
         },
         "LogOutEvent, 5, 00112233-4455-6677-8899-aabbccddeeff\n"},
        {"DiagnosticTaskIdNegative",
         [] {
             return std::make_unique<DiagnosticEvent>(sequenceProcess(), kSequenceTime,
                                                      sequenceRule(), std::string("d"),
                                                      DiagnosticTask{-1, false});
         },
         "DiagnosticEvent, tool(42), 5, , \"d\", -1, 0\n"},
        {"SuspiciousModulesNone",
         [] {
             return std::make_unique<BlockProcessSuspiciousModulesEvent>(
                 sequenceProcess(), kSequenceTime, sequenceRule(),
                 std::vector<UniqueModuleIdentifier>{}, false);
         },
         "BlockProcessSuspiciousModulesEvent, tool(42), 5, , 0, 0\n"},
        {"SequenceStepWholeSeconds",
         [] {
             SequenceStepInfo step;
             step.ruleId = 9;
             step.sequenceStepCount = 3;
             step.currentStep = 2;
             step.triggerTime = BaseEvent::Timestamp(std::chrono::microseconds(1709287200999999));
             return std::make_unique<RuleMatchedSequenceStepEvent>(kSequenceTime, step);
         },
         "RuleMatchedSequenceStepEvent, (-1), 9, 3, 2, 00000000-0000-0000-0000-000000000000, "
         "2024-03-01 10:00:00, 0x0000000000000000000000000000000000000000\n"},
        {"ActionTakenWithoutAction",
         [] {
             return std::make_unique<ActionTakenEvent>(kSequenceTime, 1, 2, NoActionDetails{}, 3);
         },
         ""},
        {"ActionTakenSubmissionWithoutKey",
         [] {
             return std::make_unique<ActionTakenEvent>(kSequenceTime, 1, 2,
                                                       SandboxSubmissionAction{}, 3);
         },
         "ActionTakenEvent, 1, 2, SubmitToSandvex, 3\n"},
    };
    return cases;
}

class SequenceLines : public ::testing::TestWithParam<SequenceLineCase> {};

TEST_P(SequenceLines, WritesTheKindsLine) {
    auto event = GetParam().make();
    EXPECT_EQ(sequenceLine(*event), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SequenceLines, ::testing::ValuesIn(sequenceLineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceLineFaults, LongDnsQueryIsCutInTheLineOnly) {
    DnsResolveEvent event(sequenceProcess(), kSequenceTime);
    event.query = utils::ciwstring(std::wstring(300, L'a'));
    EXPECT_EQ(sequenceLine(event),
              "DnsResolveEvent, tool(42), " + std::string(260, 'a') + ", 0x0\n");
    // The next consumer of the same event still sees the whole query.
    EXPECT_EQ(event.query.str().size(), 300u);

    event.query = utils::ciwstring(std::wstring(260, L'b'));
    EXPECT_EQ(sequenceLine(event),
              "DnsResolveEvent, tool(42), " + std::string(260, 'b') + ", 0x0\n");
}

TEST(SequenceLineHead, TimeColumnHasFractionOnlyOffTheWholeSecond) {
    DropEvent whole(nullptr, kSequenceTime, sequenceRule());
    EXPECT_EQ(sequenceLine(whole, true), "2024-03-01 10:00:00, DropEvent, 5\n");
    DropEvent micro(nullptr, kSequenceTime + std::chrono::microseconds(1), sequenceRule());
    EXPECT_EQ(sequenceLine(micro, true), "2024-03-01 10:00:00.000001, DropEvent, 5\n");
    DropEvent fraction(nullptr, kSequenceTime + std::chrono::microseconds(250000), sequenceRule());
    EXPECT_EQ(sequenceLine(fraction, true), "2024-03-01 10:00:00.250000, DropEvent, 5\n");
}

TEST(SequenceLineHead, StartKeysFollowTheProcess) {
    auto process = std::make_shared<ProcessInfo>(0, UniqueModuleIdentifier(), false, false, true,
                                                 UserInfo{}, Path(64, L"/kernel_task"), Path(), L"",
                                                 0, std::nullopt, 0, Path(), false);
    process->startKey = 26;
    SystemApiCallEvent event(process, kSequenceTime);
    event.type = 9999;
    EXPECT_EQ(sequenceLine(event, false, true), "SystemApiCallEvent, kernel_task(0)S 0x1a\n");
    SystemApiCallEvent none(nullptr, kSequenceTime);
    none.type = 9999;
    EXPECT_EQ(sequenceLine(none, false, true), "SystemApiCallEvent, (-1)\n");
}

TEST(SequenceWriterKinds, KindsWithoutLineWriteNothing) {
    ShutdownEvent shutdown(nullptr, kSequenceTime, sequenceRule());
    ZombiesDisposedEvent zombies({});
    ReferencedModuleEvent referenced(nullptr, kSequenceTime, UniqueModuleIdentifier());
    for (BaseEvent* event : std::vector<BaseEvent*>{&shutdown, &zombies, &referenced}) {
        bool result = true;
        EXPECT_EQ(sequenceLine(*event, true, true, &result), "");
        EXPECT_FALSE(result);
    }
    EXPECT_STREQ(sequence_events_names::getName(zombies), "DefaultEvent");
    BehavioralEvent behavioral(nullptr, kSequenceTime);
    EXPECT_STREQ(sequence_events_names::getName(behavioral), "MultipleFilesChanged");
}

TEST(SequenceWriterHeader, WrittenOnceBeforeTheFirstLine) {
    std::ostringstream out;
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
    EXPECT_EQ(lines[0], "#BeginHeader");
    EXPECT_EQ(lines[1],
              "#Timestamp, ProcessEvent, [ProcessTerminate | Process/DCEnd | Process/Zombie], "
              "Process Name (PID)");
    const std::string longProcessRow =
        "#Timestamp, ProcessEvent, [CreateProcess | Process/DCStart | Process/Created | "
        "Process/DCCreated | Process/PosixExec], Origin Process Name (PID), ";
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
    EXPECT_EQ(lines[73], lines[72]);
}

TEST(SequenceValueText, EscapeTrimsAfterEscaping) {
    EXPECT_EQ(sequence_text::escapeText(L" a\"b\\ "), "a\\\"b\\\\");
    EXPECT_EQ(sequence_text::escapeText(L"   "), "");
    EXPECT_EQ(sequence_text::escapeText(std::wstring(L"x\0y", 3)), "x<<NULL>>y");
}

// The address texts of the machine data agree with python's ipaddress (RFC 5952).
TEST(SequenceAddressText, Ipv6AgreesWithPythonIpaddress) {
    std::mt19937 rng(20240301);
    std::vector<std::array<std::uint8_t, 16>> addresses;
    std::string script = "import ipaddress\nfor h in [\n";
    for (int i = 0; i < 300; ++i) {
        addresses.push_back(test_support::randomIpv6(rng));
        script += fmt::format("  '{:02x}',\n", fmt::join(addresses.back(), ""));
    }
    script += "]:\n    print(ipaddress.IPv6Address(bytes.fromhex(h)))\n";
    const auto expected = test_support::splitLines(test_support::runPython(script));
    ASSERT_EQ(expected.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        in6_addr address{};
        std::memcpy(address.s6_addr, addresses[i].data(), 16);
        EXPECT_EQ(machine_data::ipv6ToString(address), expected[i]);
    }
    EXPECT_EQ(machine_data::ipv4ToString(test_support::ipv4("192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(machine_data::formatMacAddress({0x001A2B3C4D5E, false}), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(machine_data::formatMacAddress({0x0102030405060708, true}),
              "01-02-03-04-05-06-07-08");
}

}  // namespace
