/*
 * Builds the node, processes and alarm events that the alarms writer's tests save and then look
 * for in the table. An event builder takes a process, which may be null, and a UUID text;
 * alarmContext joins the parsed UUID with a score, and alarmTime gives the time. The result
 * belongs to the test, which may change more fields before saving it. Exploit and crypto blocker
 * alarms have no builder: the tests construct them from the same context and time. The expected
 * rows repeat these constants as literals, so a value changed here must be changed there too.
 */
#pragma once
// Steps shared by the alarms writer's tests: a computer node with a database id, alarm events
// of the six kinds with every field the writer reads set to a value that tells it apart, and
// processes with and without a stored UUID.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "server/groups/DummyNodeFromNodeInfo.h"
#include "server/sql/BulkTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace alarms_test {

// The base class is built from a NodeInfo without a database id, so the override supplies the one
// given here. The machine name is the same for each id.
class NodeWithId final : public DummyNodeFromNodeInfo {
public:
    NodeWithId(int id, const boost::uuids::uuid& uuid)
        : DummyNodeFromNodeInfo(NodeInfo{L"mac-7", NodeInfo::Uuid(uuid)}), id_(id) {}
    int getId() const override { return id_; }

private:
    int id_;
};

// Passes the length along, because a string_view need not end in a null character.
inline boost::uuids::uuid uuidOf(std::string_view text) {
    return utils::uuidFromString(text.data(), text.size());
}

// The digits are in upper case because the tests compare them with the output of SQL HEX. The
// image and object values differ, so a row shows which of the two its hash was taken from.
inline constexpr std::string_view kImageSha1 = "00112233445566778899AABBCCDDEEFF00112233";
inline constexpr std::string_view kImageSha256 =
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
inline constexpr std::string_view kObjectSha1 = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";

// Parses each text by itself and joins the SHA-1 of the first with the SHA-256 of the second.
// Swapped arguments would ask each result for the hash it was not given.
inline UniqueModuleIdentifier identifierOf(std::string_view sha1, std::string_view sha256) {
    const auto first = UniqueModuleIdentifier::fromHexText(sha1.data(), sha1.size());
    const auto second = UniqueModuleIdentifier::fromHexText(sha256.data(), sha256.size());
    return UniqueModuleIdentifier(first.sha1(), second.sha256());
}

// A process whose image has both hashes; with `storedUuid` it carries that UUID.
inline std::shared_ptr<ProcessInfo> alarmProcess(std::uint32_t pid,
                                                 std::optional<std::string_view> storedUuid,
                                                 bool fakeHash = false) {
    auto process = test_support::makeProcess(pid, L"/usr/bin/tool", 1714600000000000,
                                             identifierOf(kImageSha1, kImageSha256));
    // Without a text the UUID stays as makeProcess left it.
    if (storedUuid) {
        process->uuid = uuidOf(*storedUuid);
    }
    // The flag leaves both hashes in the process; it is the writer that must then store NULL
    // instead of them.
    process->fakeHash = fakeHash;
    return process;
}

// The fraction of a second is there to be dropped on the way to the table, and the minute starts a
// quarter hour, the unit of the timeline buckets.
inline utils::TimePoint alarmTime() {
    return bulk_test::utcTime(2024, 5, 2, 10, 30, 5, 500'000);
}

inline TriggeredAlarmContext alarmContext(std::int32_t score, std::string_view uuid) {
    return TriggeredAlarmContext(score, uuidOf(uuid));
}

// The tests switch single behaviours on the returned event, such as allowMultipleAlarmsPerProcess,
// isOperationEvaluated and cloudData. The score is 85.
inline std::unique_ptr<RuleActivatedAlarmEvent> ruleAlarm(std::shared_ptr<ProcessInfo> process,
                                                          std::int32_t ruleId,
                                                          std::string_view uuid,
                                                          utils::TimePoint time = alarmTime()) {
    TriggeredRule rule;
    rule.ruleId = ruleId;
    rule.description = makeRuleDescriptionFromName(L"Suspicious launch", 3);
    return std::make_unique<RuleActivatedAlarmEvent>(process, time, std::move(rule),
                                                     alarmContext(85, uuid));
}

inline std::unique_ptr<MalwareAlarmEvent> malwareAlarm(std::shared_ptr<ProcessInfo> process,
                                                       std::uint32_t alarmType,
                                                       std::int32_t malwareType,
                                                       std::string_view uuid) {
    MalwareDetection detection(alarmContext(55, uuid));
    detection.actionDeferred = true;
    detection.malwareType = malwareType;
    detection.scannerObjectType = 4;
    // Longer than the 256 characters the table is expected to keep, so the cut is exercised.
    detection.malwareName = std::wstring(300, L'm');
    detection.scannerId = 77;
    detection.uri = L"https://example.invalid/x";
    detection.imagePath = Path(64, L"/Users/a/payload");
    // Only a SHA-1 is set, which is why the stored row has no SHA-256.
    detection.umid = UniqueModuleIdentifier::fromHexText(kObjectSha1.data(), kObjectSha1.size());
    // The 3 and the 2 are read back as detectionTrigger and detectionAction.
    return std::make_unique<MalwareAlarmEvent>(process, alarmTime(), alarmType, 3, 2,
                                               std::move(detection));
}

inline std::unique_ptr<FirewallDetectionAlarmEvent> firewallAlarm(
    std::shared_ptr<ProcessInfo> process, std::string_view uuid) {
    // Flags 5: bit 2 (value 4) makes the action 7.
    auto event = std::make_unique<FirewallDetectionAlarmEvent>(
        process, alarmTime(), 9001, 6, 5, alarmContext(20, uuid), L"Port scan");
    // The parse results are dereferenced unchecked, so these texts must be valid endpoints; the
    // IPv6 one needs its brackets to set the port apart. One alarm thus covers both address
    // families.
    event->source = *ipEndpointFromText(L"10.1.2.3:51000");
    event->destination = *ipEndpointFromText(L"[2001:db8::1]:443");
    event->sourceMac = machine_data::MacAddress{0x0A0B0C0D0E0F, false};
    event->arpMac = machine_data::MacAddress{0x010203040506, true};
    return event;
}

inline std::unique_ptr<BlockedAddressAlarmEvent> blockedAddressAlarm(
    std::shared_ptr<ProcessInfo> process, std::string_view uuid) {
    auto event =
        std::make_unique<BlockedAddressAlarmEvent>(process, alarmTime(), 3, L"http://bad.invalid/a",
                                                   L"http://ref.invalid/", alarmContext(85, uuid));
    // No source endpoint is given, so the row's source columns are expected to be NULL.
    event->address = *ipEndpointFromText(L"192.0.2.9:8080");
    return event;
}

}  // namespace alarms_test
