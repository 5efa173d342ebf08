// The group "RegistryItem": key, value size and the text or integer written by a registry
// operation. The provider refers into the bound event rather than copying it; only the text
// is kept, lower-cased, since the group's text patterns are lower-cased.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

// Each pointer field is null when the bound event has nothing for it, and getProperty then returns
// false without touching the caller's value. That keeps "no value" apart from an empty text or a
// zero.
class RegistryItemProvider : public PropertiesProviderCRT<RegistryItemProvider> {
public:
    using IPropertiesProvider::getProperty;
    // The SQL translator below switches on the same ids. A new property therefore needs a row in
    // kProperties, a branch in the getProperty of its type and a case in both
    // getPropertyTableJoinStatement and columnOf.
    enum : std::uint32_t {
        Key = 0,
        ValueLength = 1,
        StringValue = 2,
        IntValue = 3,
    };
    static constexpr std::array<PropertyRow, 4> kProperties{{
        {Key, L"Key", PT_Path},
        {ValueLength, L"ValueLength", PT_UnsignedInteger},
        {StringValue, L"StringValue", PT_CaseInsensitiveString},
        {IntValue, L"IntValue", PT_UnsignedInteger},
    }};
    static constexpr std::wstring_view kGroupName = L"RegistryItem";
    static constexpr std::array<std::uint8_t, 4> kOperations{RegSetValue, RegDeleteKey,
                                                             RegDeleteValue, RegRenameKey};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        // The copy takes the pointers along, so a clone of a bound provider reads from the same
        // event until it is bound again.
        return std::make_unique<RegistryItemProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Path>& value) override {
        if (id != Key || key_ == nullptr) {
            return false;
        }
        value = PathView(*key_);
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        // The size and the integer have the same property type and share this overload, so the id
        // is tested together with the pointer that belongs to it.
        if (id == ValueLength && valueLength_ != nullptr) {
            value = *valueLength_;
            return true;
        }
        // A held -1 is handed out as 18446744073709551615, so it compares as larger than any
        // positive value.
        if (id == IntValue && intValue_ != nullptr) {
            // The bits as held: a negative number reads as its two's complement.
            value = static_cast<std::uint64_t>(*intValue_);
            return true;
        }
        return false;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id != StringValue || stringValue_ == nullptr) {
            return false;
        }
        // The callback hands over the text as the event holds it and leaves the lower-casing to
        // the cache. Slot 0 is the only one, since StringValue is the group's only text property.
        return lowered_.get(
            0,
            [this](std::wstring* text) {
                *text = *stringValue_;
                return true;
            },
            value, false);
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        // The group describes what an event did to the registry, so a scope that is about a
        // process gives it nothing to bind.
        if (context.isProcessScope()) {
            return false;
        }
        class GetRegKeyVisitor : public ConstVisitor {
        public:
            bool visitRegistryEvent(const RegistryEvent* event) override {
                key = &event->keyPath;
                // An event without a value leaves the three value pointers null; its key can still
                // be read.
                if (event->value) {
                    valueLength = &event->value->valueSize;
                    // get_if returns null for a type the value does not hold, so at most one of
                    // StringValue and IntValue can be read. With a text held, IntValue has no
                    // value while ValueLength is still answered.
                    stringValue = std::get_if<std::wstring>(&event->value->data);
                    intValue = std::get_if<std::int64_t>(&event->value->data);
                }
                return true;
            }
            const Path* key = nullptr;
            const std::uint32_t* valueLength = nullptr;
            const std::wstring* stringValue = nullptr;
            const std::int64_t* intValue = nullptr;
        };
        GetRegKeyVisitor visitor;
        // The result of accept is not used. Only visitRegistryEvent sets the visitor's key, so a
        // key that is still null stands for a missing event as well as for one that never reached
        // that method.
        if (const BaseEvent* event = context.getEvent()) {
            event->accept(visitor);
        }
        // Every call rebinds: the same address may hold another event's text by now.
        lowered_.clear();
        // All four pointers are overwritten, with null where the visitor found nothing, so no part
        // of the previous event stays behind next to the new one.
        key_ = visitor.key;
        valueLength_ = visitor.valueLength;
        stringValue_ = visitor.stringValue;
        intValue_ = visitor.intValue;
        return key_ != nullptr;
    }
    // Clears the pointers and the kept text together, so that nothing can be read through a
    // pointer whose event is no longer bound.
    void resetContextImpl() override {
        key_ = nullptr;
        valueLength_ = nullptr;
        stringValue_ = nullptr;
        intValue_ = nullptr;
        lowered_.clear();
    }

private:
    // Into the bound event, which outlives the evaluation of its rules.
    const Path* key_ = nullptr;
    // Set whenever the event carries a value, whatever the type of its data.
    const std::uint32_t* valueLength_ = nullptr;
    const std::wstring* stringValue_ = nullptr;
    const std::int64_t* intValue_ = nullptr;
    ProviderPropertyCache<1> lowered_;
};

// Reads the event row: the key as its file and directory rows, the value size from the row's
// small value (stored one above the size, 0 for no value), the value from registry_values,
// where the writer keeps the data a value was set to.
class RegistryItemProviderSQLTranslator : public RegistryItemProvider,
                                          public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit RegistryItemProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    // The aliases created here must match those that columnOf reads. ValueLength is computed from
    // a column of events itself and needs no join; the text and the integer are two columns of one
    // registry_values row and share a join.
    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType) override {
        switch (id) {
            case Key:
                return {eventJoin("files", "{}_files", "fileId", "events.fileId"),
                        eventJoin("directories", "{}_directories", "dirId", "events.dirId")};
            case ValueLength:
                return {};
            case StringValue:
            case IntValue:
                return {eventJoin("registry_values", "{}_registry_values", "eventId",
                                  "events.eventId")};
            default:
                throw UnsupportedRuleSyntax(
                    "RegistryItemProviderSQLTranslator::getPropertyTableJoinStatement "
                    "unsupported property");
        }
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        // The access is built before the callback runs, so an unknown id throws before any
        // comparison text is made.
        return toComparison(SQLPropertyAccessStatement(columnOf(id), context()));
    }

private:
    static constexpr std::string_view kRegistrySqlPrefix = "event";

    static JoinStatement eventJoin(std::string_view table, std::string_view aliasPattern,
                                   std::string_view column, std::string_view other) {
        // The arguments for files yield a left join of files as event_files on fileId =
        // events.fileId. A left join keeps the events that have no matching row, with NULL in the
        // joined columns. The alias pattern is a parameter and no compile-time constant, which is
        // why fmt needs runtime to accept it.
        return JoinStatementBuilder(std::string(table), LeftJoin)
            .as(fmt::format(fmt::runtime(aliasPattern), kRegistrySqlPrefix))
            .on(column, other)
            .build();
    }

    static SQLPropertyAccessStatement::Access columnOf(std::uint32_t id) {
        switch (id) {
            case Key:
                // The mount point comes straight from the event row; only the directory and file
                // names need the two joins made for Key.
                return SqlPathColumns{"events.mountPoint",
                                      fmt::format("{0}_directories.dirName", kRegistrySqlPrefix),
                                      fmt::format("{0}_files.fileName", kRegistrySqlPrefix)};
            // A stored 5 gives the size 4, a stored 1 gives the size 0, and a stored 0 gives NULL,
            // which no ordinary comparison matches.
            case ValueLength:
                // No value has no size; the column is unsigned, so 0 must not reach the
                // subtraction.
                return SqlNumberColumn{"NULLIF(events.smallValue, 0) - 1"};
            case StringValue:
                return SqlLowerCaseStringColumn{
                    fmt::format("{0}_registry_values.textData", kRegistrySqlPrefix), {}};
            case IntValue:
                return SqlNumberColumn{
                    fmt::format("{0}_registry_values.integerData", kRegistrySqlPrefix)};
            default:
                throw UnsupportedRuleSyntax(
                    "RegistryItemProviderSQLTranslator::getPropertyConditionStatement "
                    "unsupported property");
        }
    }
};

// Defined after the translator because make_unique needs its complete type, while the translator
// itself derives from the provider.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> RegistryItemProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    // Every column and join of the translator starts from the events row, which a condition on
    // processes cannot offer. The context is dereferenced here and must not be null; the
    // translator keeps the pointer, so the context must outlive it.
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "RegistryItemProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<RegistryItemProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createRegistryItemProvider() {
    return std::make_unique<RegistryItemProvider>();
}

}  // namespace rules
