// The groups "WmiExecutionInfo", "WmiPersistenceInfo" and "WmiQueryInfo": a WMI method
// execution, a permanent WMI event subscription and a WMI query, each as its own event
// carries it. Every text is lower-cased when bound, as the patterns it meets are.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// Four texts and one flag are copied from the event on binding. Reads are split by type: the text
// overload and the flag overload each refuse the other's ids.
class WmiExecutionProvider : public PropertiesProviderCRT<WmiExecutionProvider> {
public:
    using IPropertiesProvider::getProperty;
    // These ids are matched by name in the switch and are not array indexes. They still have to
    // agree with kProperties, which pairs each id with the type whose getProperty overload answers
    // it.
    enum : std::uint32_t {
        ClassName = 0,
        MethodName = 1,
        CommandLine = 2,
        IsLocal = 3,
        ClientMachineFQDN = 4,
    };
    static constexpr std::array<PropertyRow, 5> kProperties{{
        {ClassName, L"ClassName", PT_CaseInsensitiveString},
        {MethodName, L"MethodName", PT_CaseInsensitiveString},
        {CommandLine, L"CommandLine", PT_CaseInsensitiveString},
        {IsLocal, L"IsLocal", PT_Bool},
        {ClientMachineFQDN, L"ClientMachineFQDN", PT_CaseInsensitiveString},
    }};
    static constexpr std::wstring_view kGroupName = L"WmiExecutionInfo";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // Copies the stored values together with bound_, so the clone shares no state with its source.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<WmiExecutionProvider>(*this);
    }

    // IsLocal lands in the default branch and yields false, because it is declared PT_Bool and
    // answered by the other overload. An empty command line still returns true: the property
    // exists and its text is empty.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            case ClassName:
                value = className_;
                return true;
            case MethodName:
                value = methodName_;
                return true;
            case CommandLine:
                value = commandLine_;
                return true;
            case ClientMachineFQDN:
                value = clientMachineFqdn_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != IsLocal) {
            return false;
        }
        value = isLocal_;
        return true;
    }

protected:
    // The visitor is a local class of a member function, which is what lets it write the
    // provider's private fields directly. It holds a reference to this provider and ends with the
    // call.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetWmiExecutionVisitor : public ConstVisitor {
        public:
            explicit GetWmiExecutionVisitor(WmiExecutionProvider& provider) : provider_(provider) {}
            // The client and target processes are other groups' matter.
            bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override {
                // All five fields are assigned unconditionally, so nothing of an earlier event
                // survives a new one. A field added to the class must be assigned here too, or it
                // would keep its old value.
                provider_.className_ = utils::toLower(event->className);
                provider_.methodName_ = utils::toLower(event->methodName);
                provider_.commandLine_ = utils::toLower(event->commandLine);
                provider_.clientMachineFqdn_ = utils::toLower(event->clientMachineFqdn);
                provider_.isLocal_ = event->isLocal;
                return true;
            }

        private:
            WmiExecutionProvider& provider_;
        };
        GetWmiExecutionVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    // The values stay until the next event replaces them; nothing is read unbound.
    void resetContextImpl() override { bound_ = false; }

private:
    // Handed to bindToEvent when a context is set and cleared on reset; the getters do not test
    // it.
    bool bound_ = false;
    bool isLocal_ = false;
    std::wstring className_;
    std::wstring methodName_;
    std::wstring commandLine_;
    std::wstring clientMachineFqdn_;
};

// Unlike the other two WMI groups, this one has a part that can be absent: the triggering user.
// Its three properties report false when the event names no user, while the filter, query,
// consumer and handler texts are answered for any event, even when empty.
class WmiPersistenceProvider : public PropertiesProviderCRT<WmiPersistenceProvider> {
public:
    using IPropertiesProvider::getProperty;
    // The ids count within this group alone: Query is 4 here and 0 in WmiQueryProvider.
    enum : std::uint32_t {
        TriggeringUserSid = 0,
        TriggeringUserName = 1,
        TriggeringUserSidNameUse = 2,
        EventFilterName = 3,
        Query = 4,
        EventConsumerName = 5,
        Handler = 6,
    };
    static constexpr std::array<PropertyRow, 7> kProperties{{
        {TriggeringUserSid, L"TriggeringUserSid", PT_CaseInsensitiveString},
        {TriggeringUserName, L"TriggeringUserName", PT_CaseInsensitiveString},
        {TriggeringUserSidNameUse, L"TriggeringUserSidNameUse", PT_Integer},
        {EventFilterName, L"EventFilterName", PT_CaseInsensitiveString},
        {Query, L"Query", PT_CaseInsensitiveString},
        {EventConsumerName, L"EventConsumerName", PT_CaseInsensitiveString},
        {Handler, L"Handler", PT_CaseInsensitiveString},
    }};
    static constexpr std::wstring_view kGroupName = L"WmiPersistenceInfo";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<WmiPersistenceProvider>(*this);
    }

    // A missing user gives false rather than an empty text, so the caller can tell "no user" from
    // "a user with an empty name". TriggeringUserSidNameUse falls to the default branch, since it
    // is an integer.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            case TriggeringUserSid:
                // Must precede the access below: dereferencing an empty optional is undefined
                // behavior.
                if (!triggeringUser_) {
                    return false;
                }
                value = triggeringUser_->sid;
                return true;
            case TriggeringUserName:
                if (!triggeringUser_) {
                    return false;
                }
                value = triggeringUser_->name;
                return true;
            case EventFilterName:
                value = eventFilterName_;
                return true;
            case Query:
                value = query_;
                return true;
            case EventConsumerName:
                value = eventConsumerName_;
                return true;
            case Handler:
                value = handler_;
                return true;
            default:
                return false;
        }
    }
    // Numbers only: unlike the user groups, this account kind has no symbolic names.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        // A foreign id and a missing user give the same answer, and the test of the optional
        // guards the dereference that follows.
        if (id != TriggeringUserSidNameUse || !triggeringUser_) {
            return false;
        }
        // Widening from 32 unsigned to 64 signed bits keeps each value as it is: 4294967295 stays
        // positive instead of turning into -1.
        value = static_cast<std::int64_t>(triggeringUser_->sidNameUse);
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetWmiPersistenceVisitor : public ConstVisitor {
        public:
            explicit GetWmiPersistenceVisitor(WmiPersistenceProvider& provider)
                : provider_(provider) {}
            // The user is rebuilt from nothing and the four texts are overwritten, so the provider
            // ends up describing this event alone.
            bool visitWmiPersistenceEvent(const WmiPersistenceEvent* event) override {
                // An event without a user leaves none of the previous one's behind.
                provider_.triggeringUser_.reset();
                if (event->triggeringUser) {
                    // The initializers follow the member order of TriggeringUser: name, sid,
                    // sidNameUse. Property ids start with the SID instead. Both texts have the
                    // same type, so swapping them would compile and silently exchange the two
                    // properties.
                    provider_.triggeringUser_ =
                        TriggeringUser{utils::toLower(event->triggeringUser->userName),
                                       utils::toLower(event->triggeringUser->sid),
                                       event->triggeringUser->sidNameUse};
                }
                provider_.eventFilterName_ = utils::toLower(event->eventFilterName);
                provider_.query_ = utils::toLower(event->query);
                provider_.eventConsumerName_ = utils::toLower(event->eventConsumerName);
                provider_.handler_ = utils::toLower(event->handler);
                return true;
            }

        private:
            WmiPersistenceProvider& provider_;
        };
        GetWmiPersistenceVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    // The values stay until the next event replaces them; nothing is read unbound.
    void resetContextImpl() override { bound_ = false; }

private:
    // Filled by position in the visitor, so reordering these members means reordering the
    // initializers there.
    struct TriggeringUser {
        std::wstring name;
        std::wstring sid;
        std::uint32_t sidNameUse = 0;
    };

    bool bound_ = false;
    // Empty before the first event and after an event without a user. Grouping the three values in
    // one optional keeps them present or absent together.
    std::optional<TriggeringUser> triggeringUser_;
    std::wstring eventFilterName_;
    std::wstring query_;
    std::wstring eventConsumerName_;
    std::wstring handler_;
};

// Follows the same pattern as the execution group with fewer fields: the visitor copies two texts
// and a flag, and two getProperty overloads serve them by type.
class WmiQueryProvider : public PropertiesProviderCRT<WmiQueryProvider> {
public:
    using IPropertiesProvider::getProperty;
    // IsLocal and ClientMachineFQDN also exist in WmiExecutionProvider, but with the numbers 3 and
    // 4; an id has meaning only together with its group.
    enum : std::uint32_t {
        Query = 0,
        IsLocal = 1,
        ClientMachineFQDN = 2,
    };
    static constexpr std::array<PropertyRow, 3> kProperties{{
        {Query, L"Query", PT_CaseInsensitiveString},
        {IsLocal, L"IsLocal", PT_Bool},
        {ClientMachineFQDN, L"ClientMachineFQDN", PT_CaseInsensitiveString},
    }};
    static constexpr std::wstring_view kGroupName = L"WmiQueryInfo";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<WmiQueryProvider>(*this);
    }

    // Id 1 is refused here although it is a valid id of the group, because the flag is read
    // through the PT_Bool overload.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            case Query:
                value = query_;
                return true;
            case ClientMachineFQDN:
                value = clientMachineFqdn_;
                return true;
            default:
                return false;
        }
    }
    // Answers the single id 1; ids 0 and 2 are texts and give false.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != IsLocal) {
            return false;
        }
        value = isLocal_;
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetWmiQueryVisitor : public ConstVisitor {
        public:
            explicit GetWmiQueryVisitor(WmiQueryProvider& provider) : provider_(provider) {}
            // Overwrites all three stored values, so the flag and texts always stem from the same
            // event.
            bool visitWmiQueryEvent(const WmiQueryEvent* event) override {
                provider_.query_ = utils::toLower(event->query);
                provider_.clientMachineFqdn_ = utils::toLower(event->clientMachineFqdn);
                provider_.isLocal_ = event->isLocal;
                return true;
            }

        private:
            WmiQueryProvider& provider_;
        };
        GetWmiQueryVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    // The values stay until the next event replaces them; nothing is read unbound.
    void resetContextImpl() override { bound_ = false; }

private:
    // Starts false, and resetting clears this flag alone, leaving the stored query in place.
    bool bound_ = false;
    bool isLocal_ = false;
    std::wstring query_;
    std::wstring clientMachineFqdn_;
};

}  // namespace

// The three providers sit in an unnamed namespace, so these functions are how other code creates
// them. Each call returns a new, unbound instance owned by the caller.
std::unique_ptr<IPropertiesProvider> createWmiExecutionProvider() {
    return std::make_unique<WmiExecutionProvider>();
}

std::unique_ptr<IPropertiesProvider> createWmiPersistenceProvider() {
    return std::make_unique<WmiPersistenceProvider>();
}

std::unique_ptr<IPropertiesProvider> createWmiQueryProvider() {
    return std::make_unique<WmiQueryProvider>();
}

}  // namespace rules
