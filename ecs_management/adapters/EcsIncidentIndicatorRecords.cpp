// The incident-indicator records of the alarm kinds: what each kind puts into the indicator
// frame (its `event` values and field sets, its rule), and the frame that adds the agent, host,
// process, related values, vendor block, schema version and timestamp in one order for all.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/remediation_action.pb.h"
#include "ecs/v8/agent.pb.h"
#include "ecs/v8/ecs.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/host.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/registry.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs/v8/rule.pb.h"
#include "ecs_management/adapters/EcsFieldSetVisitors.h"
#include "ecs_management/adapters/EcsRegistrySourceUrlVisitors.h"
#include "ecs_management/adapters/EcsTriggeringEvent.h"
#include "ecs_management/categories/EcsEventCategories.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "rules/engine/RuleDescription.h"

namespace ecs_management::adapters {

namespace {

using ecs::norv::v1::IncidentIndicatorLog;

// What one alarm kind hands the indicator frame.
struct IndicatorKindParts {
    // The caller has to set action, categories, dataset and types, because the frame writes these
    // four without a presence test.
    std::string action;
    EcsTextList categories;
    std::string dataset;
    // Left empty by the exploit kind; the frame then does not touch event.provider, so the field
    // stays absent instead of holding an empty text.
    std::optional<std::string> provider;
    std::optional<std::string> reason;
    EcsTextList types;
    // The field sets from here on are optional because an alarm may have no data for them; the
    // frame passes each one to moveIfPresent.
    std::optional<ecs::v8::Destination> destination;
    std::optional<ecs::v8::Dll> dll;
    std::optional<ecs::v8::File> file;
    std::optional<ecs::v8::Network> network;
    std::optional<ecs::v8::Registry> registry;
    std::optional<ecs::v8::Source> source;
    std::optional<ecs::v8::Rule> rule;
    std::optional<ecs::v8::Url> url;
};

// Callers fill `related` while they build their field sets; the frame adds the host and process
// values to the same object and only then turns it into the related block. `parts` is consumed:
// its texts and messages are moved out, so a caller must not read it afterwards. `ruleCloudData`
// goes no further than the vendor block, and the kinds that leave it out pass an empty optional.
IncidentIndicatorLog indicatorRecordFrom(
    const AlarmEvent& alarm, const EventLogAdapterCtx& ctx, RelatedValues& related,
    IndicatorKindParts&& parts,
    const std::optional<cloudutils::CloudData>& ruleCloudData = std::nullopt) {
    IncidentIndicatorLog record;
    // lendsEcsHost splits the frame into two modes. When it is false, agent, host and schema
    // version are built for this record; when it is true, those steps are skipped and
    // lendEcsConstantBlocks runs at the end in their place. The tests in this function have to
    // agree, or a block would be set twice or not at all.
    if (!lendsEcsHost(ctx)) {
        *record.mutable_agent() = ecsAgent();
    }
    moveIfPresent(record, &IncidentIndicatorLog::mutable_destination, std::move(parts.destination));
    moveIfPresent(record, &IncidentIndicatorLog::mutable_dll, std::move(parts.dll));

    // The pointer refers to the event inside `record`, so the values below are written in place
    // and need no copy back.
    ecs::v8::Event* ecsEvent = record.mutable_event();
    ecsEvent->set_action(std::move(parts.action));
    moveToRepeatedField(parts.categories, ecsEvent->mutable_category());
    ecsEvent->set_dataset(std::move(parts.dataset));
    if (parts.provider) {
        ecsEvent->set_provider(std::move(*parts.provider));
    }
    if (parts.reason) {
        ecsEvent->set_reason(std::move(*parts.reason));
    }
    moveToRepeatedField(parts.types, ecsEvent->mutable_type());
    // Comes after the kind's own values and takes them from the alarm itself, so the kinds need
    // not repeat them.
    setCommonIndicatorEventValues(*ecsEvent, alarm);

    moveIfPresent(record, &IncidentIndicatorLog::mutable_file, std::move(parts.file));
    // An empty identity for contexts without one. It is static so that the reference below can
    // bind to an object that outlives the call, and it is built once.
    static const MachineInfo kNoIndicatorRecordIdentity;
    const MachineInfo& identity =
        ctx.machineIdentity != nullptr ? *ctx.machineIdentity : kNoIndicatorRecordIdentity;
    // The host's values have to reach `related` in both modes: from the lent block here, or from
    // setEcsHost while it fills the record's own host.
    if (lendsEcsHost(ctx)) {
        related.addHostBlock(*ctx.hostBlock);
    } else {
        setEcsHost(*record.mutable_host(), ctx, identity, related);
    }
    moveIfPresent(record, &IncidentIndicatorLog::mutable_network, std::move(parts.network));
    // Takes `related` too, so it has to run before the related block is built further down.
    moveIfPresent(record, &IncidentIndicatorLog::mutable_process,
                  maybeEcsProcessFrom(ctx.moduleInfoCache, alarm.process.get(), related));
    moveIfPresent(record, &IncidentIndicatorLog::mutable_registry, std::move(parts.registry));
    moveIfPresent(record, &IncidentIndicatorLog::mutable_source, std::move(parts.source));
    moveIfPresent(record, &IncidentIndicatorLog::mutable_rule, std::move(parts.rule));
    moveIfPresent(record, &IncidentIndicatorLog::mutable_url, std::move(parts.url));
    // The last reader of `related`. A value added to it after this step would be missing from the
    // record, so a new field set that contributes values belongs above.
    moveIfPresent(record, &IncidentIndicatorLog::mutable_related, maybeEcsRelatedFrom(related));
    moveIfPresent(record, &IncidentIndicatorLog::mutable_norv,
                  norvIndicatorExtensionFrom(alarm, alarm.process, ruleCloudData, ctx));
    if (!lendsEcsHost(ctx)) {
        *record.mutable_ecs() = ecsSchemaVersion();
    }
    *record.mutable_timestamp() = utils::toProtoTimestamp(alarm.timestamp);
    // Done after the record's own fields are complete. Agent, host and schema version were left
    // out above in this mode.
    if (lendsEcsHost(ctx)) {
        lendEcsConstantBlocks(record, ctx);
    }
    return record;
}

// Sets the name alone; a caller that needs more, such as the malware kind with its category, adds
// it to the returned rule.
ecs::v8::Rule ruleNamed(std::string name) {
    ecs::v8::Rule rule;
    rule.set_name(std::move(name));
    return rule;
}

// Runs a field-set visitor over the event that made the rule fire; nothing without one.
template <typename Visitor>
auto triggeredFieldSet(const RuleActivatedAlarmEvent& alarm, Visitor&& visitor) {
    // The selector is given the caller's visitor, and accept passes the alarm to the selector. The
    // outcome is then read from the visitor's `result` member, which any visitor used here must
    // have.
    TriggeringEventVisitor selector(visitor);
    alarm.accept(selector);
    // The `auto` return type yields a value, not a reference, so the result outlives the temporary
    // visitor that callers pass in.
    return std::move(visitor.result);
}

// The entries come out grouped by kind in the order of the enumeration, and within a kind in the
// order the records are stored. They are not sorted by time: a later action of kind 0 precedes an
// earlier one of kind 1.
void appendRemediationActions(const AlarmActions& actions,
                              ecs::norv::v1::IncidentIndicatorLog_NorvExtension& norv) {
    auto* target = norv.mutable_remediation_action();
    // The total over the kinds is reserved at once so that the Add calls below need not grow the
    // array step by step.
    target->Reserve(static_cast<int>(EcsLocalStatisticsCounter::actionCount(actions)));
    for (std::size_t index = 0; index < kAlarmActionKindCount; ++index) {
        // The cast relies on the kinds being numbered from 0 to kAlarmActionKindCount - 1 without
        // gaps.
        const auto kind = static_cast<AlarmActionKind>(index);
        for (const ActionRecord& entry : actions.of(kind)) {
            ecs::norv::v1::RemediationAction* action = target->Add();
            action->set_id(boost::uuids::to_string(entry.actionUuid));
            *action->mutable_created() = utils::toProtoTimestamp(entry.time);
            action->set_name(std::string(alarmActionName(kind)));
            // Only a kill is known to have taken effect when it is recorded.
            if (kind == AlarmActionKind::KillProcess) {
                // The outcome is a text, not a boolean. For the other kinds the field stays unset,
                // which says "not known" rather than "failed".
                action->set_outcome("true");
            }
        }
    }
}

struct ScannerName {
    std::uint32_t id;
    // A view of a string literal, which lives as long as the program, so the table can be
    // constexpr and owns no memory.
    std::string_view text;
};

// Sorted by identifier. The identifiers of one scanner or filter share its name.
constexpr std::array<ScannerName, 68> kDetectingScannerNames{{
    {0x11000, "Script scanner"},
    {0x11200, "Script scanner"},
    {0x1000100, "Real-time file system protection"},
    {0x1000101, "Real-time file system protection"},
    {0x1000102, "Real-time file system protection"},
    {0x1000103, "Real-time file system protection"},
    {0x1000104, "Real-time file system protection"},
    {0x1000201, "Real-time file system protection"},
    {0x1010100, "On-demand scanner"},
    {0x1010101, "On-demand scanner"},
    {0x1010102, "On-demand scanner"},
    {0x1010103, "On-demand scanner"},
    {0x1010104, "On-demand scanner"},
    {0x1010106, "On-demand scanner"},
    {0x1010107, "On-demand scanner"},
    {0x1010109, "On-demand scanner"},
    {0x1014000, "Startup scanner"},
    {0x1014200, "Startup scanner"},
    {0x1014201, "Startup scanner"},
    {0x1014300, "Startup scanner"},
    {0x1014400, "Startup scanner"},
    {0x1020100, "Web access protection"},
    {0x1020101, "Web access protection"},
    {0x1020102, "Web access protection"},
    {0x1020103, "Web access protection"},
    {0x1020104, "Web access protection"},
    {0x1020200, "Web access protection"},
    {0x1020201, "Web access protection"},
    {0x1024100, "Web access protection, encrypted channel"},
    {0x1024101, "Web access protection, encrypted channel"},
    {0x1024102, "Web access protection, encrypted channel"},
    {0x1024103, "Web access protection, encrypted channel"},
    {0x1024300, "Web access protection, encrypted channel"},
    {0x1024301, "Web access protection, encrypted channel"},
    {0x1024302, "Web access protection, encrypted channel"},
    {0x1030107, "Email client protection"},
    {0x1030108, "Email client protection"},
    {0x1030200, "Email client protection"},
    {0x1030201, "Email client protection"},
    {0x1030202, "Email client protection"},
    {0x1034300, "Email client protection, encrypted channel"},
    {0x1034301, "Email client protection, encrypted channel"},
    {0x200011E, "Device control"},
    {0x200011F, "Device control"},
    {0x2010100, "Host intrusion prevention"},
    {0x2010101, "Host intrusion prevention"},
    {0x2010102, "Host intrusion prevention"},
    {0x2010104, "Host intrusion prevention"},
    {0x2010105, "Host intrusion prevention"},
    {0x2010106, "Host intrusion prevention"},
    {0x2010108, "Host intrusion prevention"},
    {0x2010109, "Host intrusion prevention"},
    {0x201010B, "Host intrusion prevention"},
    {0x201010C, "Host intrusion prevention"},
    {0x2020101, "Network attack protection"},
    {0x2020102, "Network attack protection"},
    {0x2020103, "Network attack protection"},
    {0x2020104, "Network attack protection"},
    {0x2020105, "Network attack protection"},
    {0x2020106, "Network attack protection"},
    {0x2020107, "Network attack protection"},
    {0x2020108, "Network attack protection"},
    {0x202010A, "Network attack protection"},
    {0x202010B, "Network attack protection"},
    {0x2024101, "Network attack protection"},
    {0x2030100, "Blocked file filter"},
    {0x2030101, "Blocked file filter"},
    {0x2030102, "Blocked file filter"},
}};

// The scanner's name, or the identifier in decimal when the table has none.
std::string detectingScannerName(std::uint32_t id) {
    // The binary search depends on the table's ascending order; an entry inserted out of place
    // could be missed, and its alarms would show a number instead of a name.
    const auto* found = std::lower_bound(
        kDetectingScannerNames.begin(), kDetectingScannerNames.end(), id,
        [](const ScannerName& entry, std::uint32_t key) { return entry.id < key; });
    // lower_bound gives the first entry not below the identifier, which need not be a match.
    // 0x11100 lands on the entry of 0x11200, fails the comparison and is returned as "69888". An
    // identifier above 0x2030102 gives end(), so that test has to come before the dereference.
    if (found == kDetectingScannerNames.end() || found->id != id) {
        return std::to_string(id);
    }
    return std::string(found->text);
}

// Keeps event.action and event.type together, so that one decision sets both and they cannot
// contradict each other. Both views refer to literals and can be returned freely.
struct MalwareActionAndType {
    std::string_view action;
    std::string_view type;
};

MalwareActionAndType malwareActionAndType(std::int32_t detectionType, std::int32_t scannerAction) {
    // The detection type outranks the scanner's action: type 5 with action 1 gives "file-blocked"
    // and "denied", not "file-cleaned".
    if (isMalwareType5Or6(detectionType)) {
        return {"file-blocked", "denied"};
    }
    switch (scannerAction) {
        case 1:
        case 4:
            return {"file-cleaned", "deletion"};
        case 2:
        case 5:
            return {"file-deleted", "deletion"};
        case 3:
            return {"connection-terminated", "denied"};
        case 6:
            return {"file-marked-for-deletion", "deletion"};
        // Any other code, 0 and negative ones included, is reported as retained and allowed. A new
        // code that means something else needs a case of its own above.
        default:
            return {"retained", "allowed"};
    }
}

struct BlockReasonText {
    std::uint32_t status;
    std::string_view text;
};

// Sorted by status.
constexpr std::array<BlockReasonText, 9> kBlockReasonTexts{{
    {256, "Blocked by internal blacklist"},
    {257, "Blocked by PUA blacklist"},
    {258, "Blocked by Anti-Phishing blacklist"},
    {259, "Blocked by DNS spoofing blacklist"},
    {260, "Blocked by internal IP blacklist"},
    {261, "Internal certificate blacklist"},
    {512, "Blocked by user's blacklist"},
    {768, "Blocked by Parental control"},
    {769, "Blocked by Web control"},
}};

// An empty result means that the status has no text, which lets the caller leave out the prefix
// instead of printing an empty one.
std::optional<std::string_view> blockReasonText(std::uint32_t status) {
    const auto* found = std::lower_bound(
        kBlockReasonTexts.begin(), kBlockReasonTexts.end(), status,
        [](const BlockReasonText& entry, std::uint32_t key) { return entry.status < key; });
    // The same search pattern as for the scanner names: status 300 lands on the entry of 512,
    // differs from it and gives no text, while 770 runs past the last entry.
    if (found == kBlockReasonTexts.end() || found->status != status) {
        return std::nullopt;
    }
    return found->text;
}

}  // namespace

template <>
IncidentIndicatorLog norvIncidentIndicatorLogFrom<RuleActivatedAlarmEvent>(
    const RuleActivatedAlarmEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    IndicatorKindParts parts;
    // Each call sends the event through a fresh visitor, so one field set cannot leave state
    // behind for the next. The shared part is `related`, which the visitors that receive it can
    // add to; the registry visitor does not receive it.
    parts.destination = triggeredFieldSet(*event, MaybeEcsDestinationFromVisitor(related));
    parts.dll = triggeredFieldSet(*event, MaybeEcsDllFrom(ctx.moduleInfoCache, related));
    parts.file = triggeredFieldSet(*event, MaybeEcsFileFrom(ctx.moduleInfoCache, related));
    parts.network = triggeredFieldSet(*event, MaybeEcsNetworkFrom(related));
    parts.registry = triggeredFieldSet(*event, MaybeEcsRegistryFrom());
    parts.source = triggeredFieldSet(*event, MaybeEcsSourceFromVisitor(related));
    parts.url = triggeredFieldSet(*event, MaybeEcsUrlFrom(related));

    parts.action = "rule-triggered";
    // Driven by hand instead of through triggeredFieldSet, because this visitor hands out its
    // outcome through take() and not through a `result` member.
    MaybeEcsEventCategoriesFrom categories;
    TriggeringEventVisitor categorySelector(categories);
    event->accept(categorySelector);
    if (std::optional<EcsTextList> triggered = categories.take()) {
        parts.categories = std::move(*triggered);
    }
    // Once, also when the triggering event gives no categories of its own.
    parts.categories.emplace_back("intrusion_detection");
    parts.dataset = "norv.rule";
    parts.provider = "EDR rule engine";
    parts.types = {"info"};

    ecs::v8::Rule rule;
    // Stands in when the event carries no description, so that the code below can read the fields
    // without null checks.
    static const rules::RuleDescription kNoRuleDescription;
    const rules::RuleDescription& description =
        event->description ? *event->description : kNoRuleDescription;
    // Author, licence and uuid are written together, and only for a rule with a real guid.
    // Category, description and name are set either way.
    if (!description.guid.is_nil()) {
        rule.add_author("NORV");
        rule.set_license("NORV_EULA");
        rule.set_uuid(boost::uuids::to_string(description.guid));
    }
    rule.set_category(utils::wideToUtf8(description.category));
    rule.set_description(utils::wideToUtf8(description.explanation));
    rule.set_name(utils::wideToUtf8(description.name));
    // The id is the alarm's uuid, while the rule's own guid goes into rule.uuid. The same alarm
    // uuid is the key for the recorded actions below.
    rule.set_id(boost::uuids::to_string(event->TriggeredAlarmContext::alarmUuid));
    parts.rule = std::move(rule);

    // The only kind that passes cloud data on to the frame.
    IncidentIndicatorLog record =
        indicatorRecordFrom(*event, ctx, related, std::move(parts), event->cloudData);
    // The test comes first because mutable_norv would create the block if it were absent.
    if (record.has_norv()) {
        ecs::norv::v1::IncidentIndicatorLog_NorvExtension* norv = record.mutable_norv();
        norv->set_test_only(description.isSilent);
        // Both the statistics and the alarm's entry in them are optional; without either, the
        // record simply has no remediation actions.
        if (ctx.localStatistics != nullptr) {
            if (const AlarmActions* actions =
                    ctx.localStatistics->alarmActions(event->TriggeredAlarmContext::alarmUuid)) {
                appendRemediationActions(*actions, *norv);
            }
        }
    }
    return record;
}

template <>
IncidentIndicatorLog norvIncidentIndicatorLogFrom<MalwareAlarmEvent>(const MalwareAlarmEvent* event,
                                                                     EventLogAdapterCtx ctx) {
    RelatedValues related;
    IndicatorKindParts parts;
    // A view without a copy. The same text is read three times below, for the destination, the
    // source and the url.
    const std::wstring_view objectText(event->uri);
    parts.destination = maybeEcsDestinationFrom(std::nullopt, std::nullopt, objectText, related);
    // Decides the extra category and the dataset, and malwareActionAndType makes the same test, so
    // they agree. Type 6 gives the categories "malware" and "file", the dataset "norv.blockedfile"
    // and the action "file-blocked".
    const bool blockedByHash = isMalwareType5Or6(event->malwareType);
    const MalwareActionAndType actionAndType =
        malwareActionAndType(event->malwareType, event->action);
    parts.action = std::string(actionAndType.action);
    parts.categories = {"malware"};
    if (blockedByHash) {
        parts.categories.emplace_back("file");
    }
    parts.dataset = blockedByHash ? "norv.blockedfile" : "norv.antivirus";
    // The provider is set for unknown scanners too, as their decimal identifier.
    parts.provider = detectingScannerName(static_cast<std::uint32_t>(event->scannerId));
    const std::string threatName = utils::wideToUtf8(event->malwareName);
    parts.reason = threatName;
    parts.types = {std::string(actionAndType.type)};
    // A path alone says too little of the object to describe it as a file.
    if (event->umid.isValid()) {
        parts.file = ecsFileFrom(ctx.moduleInfoCache, event->umid, event->imagePath, related);
    }
    parts.source = maybeEcsSourceFrom(std::nullopt, std::nullopt, objectText, related);
    ecs::v8::Rule rule = ruleNamed(threatName);
    // Only types 7 and 3 get a category; for the others rule.category stays unset.
    if (event->malwareType == 7) {
        rule.set_category("Potentially unsafe application");
    } else if (event->malwareType == 3) {
        rule.set_category("Potentially unwanted application");
    }
    parts.rule = std::move(rule);
    parts.url = ecsUrlFromText(objectText, std::nullopt, related);
    return indicatorRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
IncidentIndicatorLog norvIncidentIndicatorLogFrom<ExploitDetectedAlarmEvent>(
    const ExploitDetectedAlarmEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    IndicatorKindParts parts;
    // The kind's parts are fixed texts; what is particular to the alarm enters through the frame.
    // No provider is set.
    parts.action = "exploit-blocked";
    parts.categories = {"intrusion_detection"};
    parts.dataset = "norv.hips";
    parts.reason = "detection";
    parts.types = {"info"};
    parts.rule = ruleNamed("Attempt to run a suspicious application");
    return indicatorRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
IncidentIndicatorLog norvIncidentIndicatorLogFrom<CryptoBlockerDetectionAlarmEvent>(
    const CryptoBlockerDetectionAlarmEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    IndicatorKindParts parts;
    parts.action = "ransomware-blocked";
    parts.categories = {"intrusion_detection"};
    parts.dataset = "norv.hips";
    parts.provider = "Anti-Ransomware scanner";
    parts.reason = utils::wideToUtf8(event->threatName);
    parts.types = {"info"};
    // Reads back the reason set above, so the order matters: dereferencing the optional before it
    // has a value would be undefined.
    parts.rule = ruleNamed(*parts.reason);
    return indicatorRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
IncidentIndicatorLog norvIncidentIndicatorLogFrom<FirewallDetectionAlarmEvent>(
    const FirewallDetectionAlarmEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    IndicatorKindParts parts;
    parts.destination =
        maybeEcsDestinationFrom(event->destination, event->destinationMac, std::nullopt, related);
    parts.action = "connection-terminated";
    parts.categories = {"network", "intrusion_detection"};
    parts.dataset = "norv.firewall";
    parts.provider = "Firewall";
    const std::optional<std::string> threatName = utils::toUtf8Optional(event->threatName);
    // A missing and an empty threat name both give "detection" as the reason, whereas the rule
    // below depends only on whether the name is present.
    parts.reason = threatName && !threatName->empty() ? *threatName : "detection";
    // Bit value 2: the connection was denied.
    parts.types = {(event->flags & 2u) != 0 ? "denied" : "allowed"};
    parts.source = maybeEcsSourceFrom(event->source, event->sourceMac, std::nullopt, related);
    if (threatName) {
        parts.rule = ruleNamed(*threatName);
    }
    return indicatorRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
IncidentIndicatorLog norvIncidentIndicatorLogFrom<BlockedAddressAlarmEvent>(
    const BlockedAddressAlarmEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    IndicatorKindParts parts;
    // Built from pointer and size, so the text need not end in a null character.
    const std::wstring_view url(event->url.data(), event->url.size());
    parts.destination =
        maybeEcsDestinationFrom(event->address, std::nullopt, std::nullopt, related);
    parts.action = "connection-terminated";
    parts.categories = {"web", "intrusion_detection"};
    parts.dataset = "norv.blockedurl";
    parts.provider = "HTTP filter";
    std::string urlText = utils::wideToUtf8(url);
    parts.reason = urlText;
    // Statuses 0 and 1 count as allowed, and those from 2 up as denied, whether or not
    // blockReasonText knows them.
    parts.types = {event->status < 2 ? "allowed" : "denied"};
    std::string ruleName;
    // Status 512 gives the name "Blocked by user's blacklist: " followed by the url; status 5 has
    // no text, so the name is the url alone.
    if (const std::optional<std::string_view> reason = blockReasonText(event->status)) {
        ruleName = fmt::format("{}: ", *reason);
    }
    ruleName += urlText;
    parts.rule = ruleNamed(std::move(ruleName));
    // The port comes from the blocked address, not from the text.
    parts.url = ecsUrlFromText(url, event->address.port, related);
    return indicatorRecordFrom(*event, ctx, related, std::move(parts));
}

}  // namespace ecs_management::adapters
