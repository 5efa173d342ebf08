#pragma once
// The interface every property group of the rule language is served by: its properties'
// names and types, the parsing of rule values into typed patterns, the binding to the event
// under evaluation and the typed reads from it, and the SQL translator of the server.
//
// One provider object holds at most one bound event; it serves one evaluation at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/conditions/PropertyTypes.h"
#include "rules/engine/OperationType.h"

namespace rules {

class IConditionEvaluationCtx;
class ISqlTranslationContext;
class IRulesPropertiesProvidersSQLTranslator;

template <EPropertyType T>
class IPropertiesProviderBase {
public:
    virtual ~IPropertiesProviderBase() = default;

    // False when the bound event has no value for the property.
    virtual bool getProperty(std::uint32_t, PropertyTypeView<T>&) { return false; }
    // The typed value a symbolic name of an enumerated property stands for.
    virtual bool parseEnumValue(std::uint32_t, std::wstring_view, PropertyTypePattern<T>&) {
        return false;
    }
    // `targetOs` is the rule's target operating system.
    virtual bool parsePattern(std::uint32_t, std::wstring_view text,
                              PropertyTypePattern<T>& pattern, std::uint32_t targetOs) {
        return parseDefaultPattern<T>(text, pattern, targetOs);
    }
};

// The typed forms of every property type, gathered into one scope. A provider that overrides
// some of them names the rest too (`using IPropertiesProvider::getProperty;`), or its own
// declarations would hide them.
template <EPropertyType... Types>
class IPropertiesProviderOf : public IPropertiesProviderBase<Types>... {
public:
    using IPropertiesProviderBase<Types>::getProperty...;
    using IPropertiesProviderBase<Types>::parseEnumValue...;
    using IPropertiesProviderBase<Types>::parsePattern...;
};

using IPropertiesProviderCombine =
    IPropertiesProviderOf<PT_CaseInsensitiveString, PT_CaseSensitiveString, PT_DualString,
                          PT_Integer, PT_UnsignedInteger, PT_Bool, PT_Path, PT_Hash, PT_Uuid,
                          PT_IpAddressV4, PT_IpAddressV6, PT_DateTime, PT_StringsSet,
                          PT_IpV4AddressesSet, PT_IpV6AddressesSet, PT_DnsResponseTypeSet>;

class IPropertiesProvider : public IPropertiesProviderCombine {
public:
    // The typed operations of one property type.
    template <EPropertyType T>
    IPropertiesProviderBase<T>& typed() {
        return *this;
    }

    virtual std::unique_ptr<IPropertiesProvider> clone() const = 0;
    // Providers without a translator refuse with UnsupportedRuleSyntax.
    virtual std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const;
    // The refusal of a provider that has no translator.
    std::string missingTranslatorMessage() const;
    // Names compare with only the ASCII letters folded.
    virtual bool findProperty(std::wstring_view name, std::uint32_t& id) const = 0;
    virtual EPropertyType getPropertyType(std::uint32_t id, std::uint32_t targetOs) const = 0;
    // Null for an id out of range.
    virtual const wchar_t* getPropertyName(std::uint32_t id) const = 0;
    virtual std::uint32_t getPropertiesCount() const = 0;
    virtual bool isCacheable(std::uint32_t) const { return true; }
    virtual std::wstring_view getName() const = 0;
    // Empty: the provider may stand inside every operation.
    virtual std::span<const std::uint8_t> getSupportedOperations() const = 0;
    // Rule actions (bits of the action set) the property cannot be combined with.
    virtual std::uint32_t getPropertyRestrictions(std::uint32_t) const { return 0; }
    // True when the value of property `id`, read with a process positioned, is made from that
    // process's command line and its owner's user name alone, whatever the event, the position's
    // level or the time: a comparison's result on it then holds for every process whose two
    // texts are the same.
    virtual bool readsOwnProcessTextsOnly(std::uint32_t) const { return false; }

    // Inline in every comparison: a process's first event binds its provider once for each
    // of its gate conditions (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
    // 8,400 openings of process gates 4.24 M instructions to 4.07 M, the rules host 8.27 M
    // to 8.09-8.18 M).
    [[gnu::always_inline]] bool setContext(IConditionEvaluationCtx& context) {
        if (!contextTouched_ && touched_.list != nullptr) {
            touched_.list->push_back(this);
        }
        contextTouched_ = true;
        contextSet_ = setContextImpl(context);
        return contextSet_;
    }
    void resetContext() {
        contextTouched_ = false;
        contextSet_ = false;
        resetContextImpl();
    }
    bool isContextSet() const { return contextSet_; }
    // Whether setContext ran since the last resetContext, also when it failed: only then has
    // the provider anything of an event to forget.
    bool isContextTouched() const { return contextTouched_; }
    // Where setContext lists the provider when it touches it first after a reset, so that
    // its owner resets only those; null lists nowhere. Borrowed; a copy lists nowhere.
    void listTouchesIn(std::vector<IPropertiesProvider*>* touched) { touched_.list = touched; }

    bool providerSupportsOperations() const { return !getSupportedOperations().empty(); }
    bool supportsOperation(std::uint8_t operation) const;
    std::vector<std::string> supportedOperationNames() const;

protected:
    // Whether the provider describes the context's event.
    virtual bool setContextImpl(IConditionEvaluationCtx& context) = 0;
    virtual void resetContextImpl() {}

private:
    struct TouchList {
        TouchList() = default;
        TouchList(const TouchList&) {}
        TouchList& operator=(const TouchList&) { return *this; }
        std::vector<IPropertiesProvider*>* list = nullptr;
    };

    bool contextSet_ = false;
    bool contextTouched_ = false;
    TouchList touched_;
};

}  // namespace rules
