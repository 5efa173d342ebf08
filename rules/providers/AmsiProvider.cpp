// The group "Scripts": a script handed to the security product for scanning, as its scan
// event carries it. Valid only in rules of the operation "Scripts".

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

class AmsiProvider : public PropertiesProviderCRT<AmsiProvider> {
public:
    using IPropertiesProvider::getProperty;
    enum : std::uint32_t {
        Script = 0,
        ScriptLength = 1,
        ScriptSha1 = 2,
        ScriptSha256 = 3,
        ScriptApplication = 4,
        ScriptName = 5,
    };
    static constexpr std::array<PropertyRow, 6> kProperties{{
        {Script, L"Script", PT_CaseInsensitiveString},
        {ScriptLength, L"ScriptLength", PT_UnsignedInteger},
        {ScriptSha1, L"ScriptSha1", PT_Hash},
        {ScriptSha256, L"ScriptSha256", PT_Hash},
        {ScriptApplication, L"ScriptApplication", PT_CaseInsensitiveString},
        {ScriptName, L"ScriptName", PT_CaseInsensitiveString},
    }};
    static constexpr std::wstring_view kGroupName = L"Scripts";
    static constexpr std::array<std::uint8_t, 1> kOperations{rules::Scripts};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<AmsiProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            case Script:
                // The content may be large: it is lower-cased only when a rule reads it, once
                // per event.
                return cache_.get(
                    0,
                    [this](std::wstring* text) {
                        text->assign(scriptText_);
                        return true;
                    },
                    value, false);
            case ScriptApplication:
                value = scriptApplication_;
                return true;
            case ScriptName:
                value = scriptName_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Hash>& value) override {
        const auto& sha1 = scriptId_.sha1();
        const auto& sha256 = scriptId_.sha256();
        if (id == ScriptSha1 && sha1.isValid()) {
            value = {sha1.buffer().data(), sha1.buffer().size()};
            return true;
        }
        if (id == ScriptSha256 && sha256.isValid()) {
            value = {sha256.buffer().data(), sha256.buffer().size()};
            return true;
        }
        return false;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        if (id != ScriptLength) {
            return false;
        }
        value = scriptText_.size();
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class AmsiVisitor : public ConstVisitor {
        public:
            explicit AmsiVisitor(AmsiProvider& provider) : provider_(provider) {}
            bool visitAmsiTriggerEvent(const AmsiTriggerEvent* event) override {
                provider_.scriptApplication_ = utils::toLower(event->scriptAppName);
                provider_.scriptName_ = utils::toLower(event->scriptName);
                provider_.scriptText_ = event->scriptContentText();
                // Copied whole, absent parts included, so that one event's hashes never
                // answer for the next.
                provider_.scriptId_ = event->umid;
                return true;
            }

        private:
            AmsiProvider& provider_;
        };
        AmsiVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    void resetContextImpl() override {
        bound_ = false;
        cache_.clear();
        // The event may be gone once the evaluator is done with it; a read before the next
        // binding must not reach into it.
        scriptText_ = {};
    }

private:
    bool bound_ = false;
    // Borrowed from the bound event, which the evaluation keeps alive while bound.
    std::wstring_view scriptText_;
    UniqueModuleIdentifier scriptId_;
    ProviderPropertyCache<1> cache_;
    std::wstring scriptApplication_;
    std::wstring scriptName_;
};

// Reads the script-scan rows of the server, always those of the event row: a condition on the
// event's own process has no script to read and is refused. The writer stores a script in
// fragments (amsi_script_fragments), each carrying the script's hashes, application and name;
// the first fragment answers for those, the server functions join the fragments' text.
class AmsiProviderSQLTranslator : public AmsiProvider,
                                  public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit AmsiProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType) override {
        switch (id) {
            case Script:
            case ScriptLength:
                // Read through server functions from the event id alone.
                return {};
            case ScriptSha1:
            case ScriptSha256:
            case ScriptApplication:
            case ScriptName:
                return {firstFragmentJoin()};
            default:
                throw UnsupportedRuleSyntax(
                    "AmsiProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                    "property");
        }
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        return toComparison(SQLPropertyAccessStatement(columnOf(id), context()));
    }

private:
    // The script tables are always those joined for the event row itself.
    static constexpr std::string_view kAmsiSqlPrefix = "event";

    static JoinStatement firstFragmentJoin() {
        return JoinStatementBuilder("amsi_script_fragments", LeftJoin)
            .as(fmt::format("{}_amsi_script", kAmsiSqlPrefix))
            .on("eventId", "events.eventId")
            .on("fragment", "0")
            .build();
    }

    SQLPropertyAccessStatement::Access columnOf(std::uint32_t id) const {
        switch (id) {
            case Script:
                return SqlLowerCaseStringColumn{
                    expandWithPrefix(*context(), "#FUNCTION.CALL{fnGetAmsiScript}(events.eventId)",
                                     kAmsiSqlPrefix),
                    {}};
            case ScriptLength:
                return SqlNumberColumn{expandWithPrefix(
                    *context(), "#FUNCTION.CALL{fnGetAmsiScriptLength}(events.eventId)",
                    kAmsiSqlPrefix)};
            case ScriptSha1:
                return SqlHashColumn{fmt::format("{0}_amsi_script.sha1", kAmsiSqlPrefix)};
            case ScriptSha256:
                return SqlHashColumn{fmt::format("{0}_amsi_script.sha256", kAmsiSqlPrefix)};
            case ScriptApplication:
                return SqlLowerCaseStringColumn{
                    fmt::format("{0}_amsi_script.applicationName", kAmsiSqlPrefix), {}};
            case ScriptName:
                return SqlLowerCaseStringColumn{
                    fmt::format("{0}_amsi_script.scriptName", kAmsiSqlPrefix), {}};
            default:
                throw UnsupportedRuleSyntax(
                    "AmsiProviderSQLTranslator::getPropertyConditionStatement unsupported "
                    "property");
        }
    }
};

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> AmsiProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "AmsiProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<AmsiProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createAmsiProvider() {
    return std::make_unique<AmsiProvider>();
}

}  // namespace rules
