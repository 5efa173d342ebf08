// The group "Endpoint": what a detection said about a threat, for the alarms the endpoint
// security product reports and those the agent's own rules raise. It applies at process
// scope too, so a rule on a process can test the detection being evaluated.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/providers/EndpointScanners.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// Placeholder names stand in for the products' own vocabulary, which this tree does not carry.
constexpr EnumNameEntry kScannerNames[] = {
    {0x1010101, "WinComponent01"},
    {0x1010102, "WinComponent02"},
    {0x1010103, "WinComponent03"},
    {0x1010104, "WinComponent04"},
    {0x1010105, "WinComponent05"},
    {0x1010106, "WinComponent06"},
    {0x1010107, "WinComponent07"},
    {0x1010108, "WinComponent08"},
    {0x1010109, "WinComponent09"},
    {0x101010A, "WinComponent10"},
    {0x101010B, "WinComponent11"},
    {0x101010C, "WinComponent12"},
    {0x101010D, "WinComponent13"},
    {0x101010E, "WinComponent14"},
    {0x101010F, "WinComponent15"},
    {0x1010110, "WinComponent16"},
    {0x1010111, "WinComponent17"},
    {0x1010112, "WinComponent18"},
    {0x1010113, "WinComponent19"},
    {0x1010114, "WinComponent20"},
    {0x1010115, "WinComponent21"},
    {0x1010116, "WinComponent22"},
    {0x1010117, "WinComponent23"},
    {0x1010118, "WinComponent24"},
    {0x1010119, "WinComponent25"},
    {0x101011A, "WinComponent26"},
    {0x101011B, "WinComponent27"},
    {0x101011C, "WinComponent28"},
    {0x101011D, "WinComponent29"},
    {0x101011E, "WinComponent30"},
    {0x101011F, "WinComponent31"},
    {0x1010120, "WinComponent32"},
    {0x1010121, "WinComponent33"},
    {0x1010122, "WinComponent34"},
    {0x1010123, "WinComponent35"},
    {0x1010124, "WinComponent36"},
    {0x1010125, "WinComponent37"},
    {0x1010126, "WinComponent38"},
    {0x1010127, "WinComponent39"},
    {0x1010128, "WinComponent40"},
    {0x1010129, "WinComponent41"},
    {0x101012A, "WinComponent42"},
    {0x2010101, "UnixComponent01"},
    {0x2010102, "UnixComponent02"},
    {0x2010103, "UnixComponent03"},
    {0x2010104, "UnixComponent04"},
    {0x2010105, "UnixComponent05"},
    {0x2010106, "UnixComponent06"},
    {0x2010107, "UnixComponent07"},
    {0x2010108, "UnixComponent08"},
    {0x2010109, "UnixComponent09"},
    {0x201010A, "UnixComponent10"},
    {0x201010B, "UnixComponent11"},
    {0x201010C, "UnixComponent12"},
    {0x201010D, "UnixComponent13"},
    {0x201010E, "UnixComponent14"},
    {0x201010F, "UnixComponent15"},
    {0x2010110, "UnixComponent16"},
    {0x2010111, "UnixComponent17"},
    {0x2010112, "UC18"},
    {0x2010113, "UC19"},
    {0x2010114, "UC20"},
    {0x2010115, "UC21"},
    {0x2010116, "UC22"},
    {0x2010117, "UC23"},
    {0x2010118, "UC24"},
    {0x2010119, "UC25"},
    {0x201011A, "UC26"},
    {0x11000, "ResponseAgent"},
    {0x11200, "CloudSandbox"},
    {0x1010101, "WC01"},
    {0x1010102, "WC02"},
    {0x1010103, "WC03"},
    {0x1010104, "WC04"},
    {0x1010105, "WC05"},
    {0x1010106, "WC06"},
    {0x1010107, "WC07"},
    {0x1010108, "WC08"},
    {0x1010109, "WC09"},
    {0x101010A, "WC10"},
    {0x101010B, "WC11"},
    {0x101010C, "WC12"},
    {0x101010D, "WC13"},
    {0x101010E, "WC14"},
    {0x101010F, "WC15"},
    {0x1010110, "WC16"},
    {0x1010111, "WC17"},
    {0x1010112, "WC18"},
    {0x1010113, "WC19"},
    {0x1010114, "WC20"},
    {0x1010115, "WC21"},
    {0x1010116, "WC22"},
    {0x1010117, "WC23"},
    {0x1010118, "WC24"},
    {0x1010119, "WC25"},
    {0x101011A, "WC26"},
    {0x101011B, "WC27"},
    {0x101011C, "WC28"},
    {0x101011D, "WC29"},
    {0x101011E, "WC30"},
    {0x101011F, "WC31"},
    {0x1010120, "WC32"},
    {0x1010121, "WC33"},
    {0x1010122, "WC34"},
    {0x1010123, "WC35"},
    {0x1010124, "WC36"},
    {0x1010125, "WC37"},
    {0x1010126, "WC38"},
    {0x1010127, "WC39"},
    {0x1010128, "WC40"},
    {0x1010129, "WC41"},
    {0x101012A, "WC42"},
    {0x2010101, "UC01"},
    {0x2010102, "UC02"},
    {0x2010103, "UC03"},
    {0x2010104, "UC04"},
    {0x2010105, "UC05"},
    {0x2010106, "UC06"},
    {0x2010107, "UC07"},
    {0x2010108, "UC08"},
    {0x2010109, "UC09"},
    {0x201010A, "UC10"},
    {0x201010B, "UC11"},
    {0x201010C, "UC12"},
    {0x201010D, "UC13"},
    {0x201010E, "UC14"},
    {0x201010F, "UC15"},
    {0x2010110, "UC16"},
    {0x2010111, "UC17"},
    {0x2010112, "UC18"},
    {0x2010113, "UC19"},
    {0x2010114, "UC20"},
    {0x2010115, "UC21"},
    {0x2010116, "UC22"},
    {0x2010117, "UC23"},
    {0x2010118, "UC24"},
    {0x2010119, "UC25"},
    {0x201011A, "UC26"},
    {0x11000, "RA"},
    {0x11200, "CS"},
};
// Seventy components with two names each make 140 rows: 42 with highest byte 1, 26 with highest
// byte 2, and the two ids 0x11000 and 0x11200. Adding a component therefore takes two rows and
// raises this number by two. The check counts rows only; it does not notice a pair whose ids
// differ.
static_assert(std::size(kScannerNames) == 140);

// Threat type 6 has no name.
constexpr EnumNameEntry kThreatTypeNames[] = {{1, "Malware"},     {2, "Nearmiss"},
                                              {3, "PUA"},         {4, "DangerousApp"},
                                              {5, "BlockedFile"}, {7, "UnsafeApp"}};

// The threat type an exploit or crypto-blocker detection stands for.
constexpr std::uint64_t kMalwareThreatType = 1;
// The value 4 is the row "DangerousApp" of the table above, so a rule that tests ThreatType for
// that name also matches exploit alarms.
constexpr std::uint64_t kExploitThreatType = 4;
// The firewall flag that says the product dealt with the traffic.
constexpr std::uint32_t kFirewallThreatHandledFlag = 4;

// What one alarm event says, in the form the properties read it. EndpointVisitor fills it and the
// getProperty overloads answer from it. The optional fields tell "the event does not say" apart
// from a zero, while the plain fields always have a value, such as an empty name or an unhandled
// threat.
struct EndpointDetection {
    std::uint64_t severity = 0;
    std::uint64_t detectionType = 0;
    std::optional<std::uint64_t> threatType;
    std::optional<std::uint32_t> scanner;
    bool threatHandled = false;
    // Borrowed from the bound event, which the evaluation keeps alive while bound.
    std::wstring_view threatName;
    // Like the scanner, set by a malware alarm alone; for the other alarms it stays empty and the
    // property has no value.
    std::optional<std::uint32_t> scannerObjectType;
};

// Answers the group from a copy of the detection taken when the event is bound. setContextImpl
// sends EndpointVisitor over the event to fill detection_, the getProperty overloads read that and
// never the event object itself, and resetContextImpl empties it again. parseEnumValue uses no
// bound state, so names in rule text can be resolved without an event.
class EndpointProvider : public PropertiesProviderCRT<EndpointProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    // The ids tie the rows of kProperties to the tests and switches in getProperty and
    // parseEnumValue, so a new property needs an id here, a row there and a case in the overload
    // of its type.
    enum : std::uint32_t {
        ThreatName = 0,
        Severity = 1,
        DetectionType = 2,
        ThreatType = 3,
        ThreatHandled = 4,
        Scanner = 5,
        ScannerObjectType = 6,
    };
    // Each id is answered by the getProperty overload of its row's type and refused by the other
    // two: the one string, the one boolean and the five integers.
    static constexpr std::array<PropertyRow, 7> kProperties{{
        {ThreatName, L"ThreatName", PT_CaseInsensitiveString},
        {Severity, L"Severity", PT_Integer},
        {DetectionType, L"DetectionType", PT_Integer},
        {ThreatType, L"ThreatType", PT_Integer},
        {ThreatHandled, L"ThreatHandled", PT_Bool},
        {Scanner, L"Scanner", PT_Integer},
        {ScannerObjectType, L"ScannerObjectType", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"Endpoint";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // The copy takes bound_ and detection_ along, so a clone made while bound also borrows the
    // threat name and needs the event alive until its own reset.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<EndpointProvider>(*this);
    }

    // The detection is the event's: a result on it, also inside a process condition, holds
    // for that event alone, never for the process's later events.
    bool isCacheable(std::uint32_t) const override { return false; }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id != ThreatName) {
            return false;
        }
        // The name is the provider's one string property, so it has slot 0 of a one-slot cache.
        // The text is produced by the lambda from the bound detection, which is why the cache has
        // to be cleared whenever the detection changes.
        return threatNameCache_.get(
            0,
            [this](std::wstring* text) {
                text->assign(detection_.threatName);
                // True also for an empty name: an alarm that names no threat reads as an empty
                // string here, not as a property without a value.
                return true;
            },
            value, false);
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        // Stays empty for an unknown id and for a field the event did not fill. Assigning an empty
        // optional field keeps it empty, also where a 32-bit one is widened to 64 bits.
        std::optional<std::uint64_t> number;
        switch (id) {
            case Severity:
                number = detection_.severity;
                break;
            case DetectionType:
                number = detection_.detectionType;
                break;
            case ThreatType:
                number = detection_.threatType;
                break;
            case Scanner:
                number = detection_.scanner;
                break;
            case ScannerObjectType:
                number = detection_.scannerObjectType;
                break;
            default:
                break;
        }
        // A blocked-address alarm, for example, has a severity and a detection type but ends here
        // with false for ThreatType, Scanner and ScannerObjectType, instead of passing off a zero
        // as their value.
        if (!number) {
            return false;
        }
        value = static_cast<std::int64_t>(*number);
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != ThreatHandled) {
            return false;
        }
        // False covers two cases: the event says the threat was not handled, or it is an alarm
        // whose visit sets no such flag, as for a rule's own alarm or a blocked address.
        value = detection_.threatHandled;
        return true;
    }
    // Names match whole, without regard to case.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        std::optional<std::int32_t> number;
        switch (id) {
            case Severity:
                // A severity name goes through its score and then through severityFromScore, the
                // same conversion alarm() applies to the event, so both sides of the comparison
                // are on one scale. An unknown name leaves the number empty.
                if (const auto score = severityScoreFromName(text)) {
                    number = severityFromScore(*score);
                }
                break;
            case DetectionType:
                number = enumValueFromName(alarmTypeNames(), utils::wideToUtf8(text), false);
                break;
            case ThreatType:
                number = enumValueFromName(kThreatTypeNames, utils::wideToUtf8(text), false);
                break;
            case Scanner:
                // The long and the short name give the same number: "WinComponent05" and "wc05"
                // both become 0x1010105, which is what a malware alarm's scanner id is compared
                // with. The table is narrow text, hence the conversion to UTF-8.
                number = enumValueFromName(scannerNameTable(), utils::wideToUtf8(text), false);
                break;
            case ScannerObjectType:
                number =
                    enumValueFromName(scannerObjectTypeNames(), utils::wideToUtf8(text), false);
                break;
            default:
                break;
        }
        // Reached for an unknown name and for a property that takes no names, such as
        // ThreatHandled; the pattern is then left untouched.
        if (!number) {
            return false;
        }
        value = *number;
        return true;
    }

protected:
    // Binds once and keeps the result until resetContextImpl runs. A second call while bound does
    // not look at the context at all, so a reset has to come between two events, or the second
    // would be answered with the first one's detection.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        if (bound_) {
            return true;
        }
        const BaseEvent* event = context.getEvent();
        // The visitor writes straight into detection_ and sets just the fields its event knows.
        // The others keep what was there, so it relies on detection_ being in its default state,
        // as it is after construction and after a reset.
        EndpointVisitor visitor(detection_);
        // Without an event, or when accept returns false, bound_ stays false and the next call
        // tries again.
        if (event == nullptr || !event->accept(visitor)) {
            return false;
        }
        // Drops any name text produced before this binding, so the next read takes it from the new
        // detection.
        threatNameCache_.clear();
        bound_ = true;
        return true;
    }
    void resetContextImpl() override {
        // Lets the next setContextImpl read its event afresh instead of returning early.
        bound_ = false;
        // The event may be gone once the evaluator is done with it.
        detection_ = {};
        // The cached text goes together with the detection it was made from.
        threatNameCache_.clear();
    }

private:
    // Turns each kind of alarm into the common EndpointDetection. A visit first sets what is
    // special to its event, then ends in alarm(), which adds severity and detection type and
    // returns true so that the event counts as applicable. A new alarm kind needs its own visit
    // that ends the same way.
    class EndpointVisitor : public ConstVisitor {
    public:
        explicit EndpointVisitor(EndpointDetection& detection) : detection_(detection) {}

        // A rule's own detection names no threat: the rule's name is the matter of the
        // rule detection group.
        bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override {
            return alarm(*event);
        }
        bool visitMalwareAlarmEvent(const MalwareAlarmEvent* event) override {
            detection_.threatName = event->malwareName;
            // The cast goes through 32 unsigned bits before the value is stored in 64, so a
            // negative input such as -1 would read as 4294967295 and not as a negative number. The
            // scanner fields below are cast alike.
            detection_.threatType = static_cast<std::uint32_t>(event->malwareType);
            // Any action other than 0 counts as handled; which action it was is not kept.
            detection_.threatHandled = event->action != 0;
            detection_.scanner = static_cast<std::uint32_t>(event->scannerId);
            detection_.scannerObjectType = static_cast<std::uint32_t>(event->scannerObjectType);
            return alarm(*event);
        }
        // The event's type alone settles the threat type and the handled flag. No name is set, so
        // ThreatName reads empty.
        bool visitExploitDetectedAlarmEvent(const ExploitDetectedAlarmEvent* event) override {
            detection_.threatType = kExploitThreatType;
            detection_.threatHandled = true;
            return alarm(*event);
        }
        bool visitFirewallDetectionAlarmEvent(const FirewallDetectionAlarmEvent* event) override {
            // The event may come without a name; the view then stays empty. Otherwise it points
            // into the event's own text, without a copy.
            if (event->threatName) {
                detection_.threatName = *event->threatName;
            }
            // For firewall alarms ThreatType carries the event's id.
            detection_.threatType = event->eventId;
            // A bit test, so other flags do not matter: flags 6 (4 + 2) give handled, flags 3 (2 +
            // 1) do not.
            detection_.threatHandled = (event->flags & kFirewallThreatHandledFlag) != 0;
            return alarm(*event);
        }
        bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) override {
            return alarm(*event);
        }
        // Type and handled flag are fixed, as for an exploit, but the threat has a name, and the
        // type is the one a rule writes as "Malware".
        bool visitCryptoBlockerDetectionAlarmEvent(
            const CryptoBlockerDetectionAlarmEvent* event) override {
            detection_.threatName = event->threatName;
            detection_.threatType = kMalwareThreatType;
            detection_.threatHandled = true;
            return alarm(*event);
        }

    private:
        bool alarm(const AlarmEvent& event) {
            // The event carries a score, while rules compare the severity level derived from it.
            detection_.severity =
                static_cast<std::uint64_t>(severityFromScore(event.severityScore));
            detection_.detectionType = event.alarmType;
            return true;
        }

        // Refers to the provider's detection_. The visitor is a local of setContextImpl and so
        // never outlives it.
        EndpointDetection& detection_;
    };

    EndpointDetection detection_;
    ProviderPropertyCache<1> threatNameCache_;
    // True from a successful setContextImpl until the reset; while true, detection_ may hold a
    // view into the event.
    bool bound_ = false;
};

}  // namespace

// The array is local to this source file, so this function is the way to it from elsewhere. It is
// a constant with static lifetime and stays valid for the whole run.
EnumNameTable scannerNameTable() {
    return kScannerNames;
}

// The class is hidden in the unnamed namespace, so callers get it through the interface. A new
// provider starts unbound, with an empty detection.
std::unique_ptr<IPropertiesProvider> createEndpointProvider() {
    return std::make_unique<EndpointProvider>();
}

}  // namespace rules
