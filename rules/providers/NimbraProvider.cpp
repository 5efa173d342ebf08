// The groups "Nimbra" and "ClientNimbra": the cloud reputation of the module an event is
// evaluated on (verdict-derived reputation, prevalence, age). A module whose hash the packet
// parser made up is never looked up: the cloud knows nothing by such a hash. The cloud data
// is read once per bound module, an absent answer included, because the lookup may block on
// the cloud service.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "rules/providers/EvaluatedOnVisitors.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

template <class P, class Visitor>
class NimbraProviderBase : public PropertiesProviderCRT<P> {
public:
    using IPropertiesProvider::getProperty;
    enum : std::uint32_t {
        Reputation = 0,
        Popularity = 1,
        Age = 2,
    };
    static constexpr std::array<PropertyRow, 3> kProperties{{
        {Reputation, L"Reputation", PT_Integer},
        {Popularity, L"Popularity", PT_Integer},
        {Age, L"Age", PT_Integer},
    }};
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // `cache` is borrowed and may be null (a translator's provider part reads nothing).
    explicit NimbraProviderBase(IModuleInfoCache* cache) : cache_(cache) {}

    // The clone is unbound: its first binding starts afresh and reads the cloud data again,
    // so an evaluator never answers from data another evaluator loaded long ago.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        auto copy = std::make_unique<P>(cache_);
        copy->cloudDataLoaded_ = cloudDataLoaded_;
        copy->cloudData_ = cloudData_;
        return copy;
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (!cloudDataLoaded_) {
            cloudData_ = cloudutils::CloudData();
            if (cache_ != nullptr && moduleId_.isValid()) {
                cache_->getCloudData(moduleId_, &cloudData_);
            }
            cloudDataLoaded_ = true;
        }
        switch (id) {
            case Reputation:
                if (const auto reputation = cloudData_.hvReputation()) {
                    value = *reputation;
                    return true;
                }
                return false;
            case Popularity:
                // The whole volume, as the server compares it; no count reaches the cap.
                if (!cloudData_.volume) {
                    return false;
                }
                value = static_cast<std::int64_t>(std::min<std::uint64_t>(
                    *cloudData_.volume, std::numeric_limits<std::int64_t>::max()));
                return true;
            case Age:
                if (!cloudData_.age) {
                    return false;
                }
                value = *cloudData_.age;
                return true;
            default:
                return false;
        }
    }

protected:
    // Process scope is not refused: the visitor then describes the image of the process
    // being evaluated. A module already bound keeps its binding and its loaded data.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        Visitor visitor(context, true);
        if (const BaseEvent* event = context.getEvent()) {
            event->accept(visitor);
        }
        const UniqueModuleIdentifier& found = visitor.moduleIdentifier();
        if (!found.isValid()) {
            return false;
        }
        if (!found.matches(moduleId_)) {
            moduleId_ = found;
            cloudDataLoaded_ = false;
        }
        return true;
    }

private:
    IModuleInfoCache* cache_;
    UniqueModuleIdentifier moduleId_;
    bool cloudDataLoaded_ = false;
    cloudutils::CloudData cloudData_;
};

class NimbraProvider : public NimbraProviderBase<NimbraProvider, GetEvaluatedOnModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"Nimbra";

    using NimbraProviderBase::NimbraProviderBase;

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;
};

class ClientNimbraProvider
    : public NimbraProviderBase<ClientNimbraProvider, GetEvaluatedOnClientModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ClientNimbra";

    using NimbraProviderBase::NimbraProviderBase;
};

// The server keeps what the cloud service said of a module in its metadata row, as the
// service said it: the reputation on the agent's scale is made from the stored rating and
// status by a server function, the popularity is the whole volume and the age as it came.
constexpr std::array<std::string_view, 3> kNimbraColumns{
    "#FUNCTION.CALL{fnCloudReputation}({0}_modules_metadata.cloudRating, "
    "{0}_modules_metadata.cloudStatus)",
    "{0}_modules_metadata.cloudVolume",
    "{0}_modules_metadata.cloudAge",
};

class NimbraProviderSQLTranslator : public NimbraProvider,
                                    public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit NimbraProviderSQLTranslator(const ISqlTranslationContext* context)
        : NimbraProvider(nullptr), IRulesPropertiesProvidersSQLTranslator(context) {}

    // Every id gets its clauses; an id the group lacks is refused by the condition.
    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t,
                                                             EOperationType operation) override {
        switch (context()->conditionTarget()) {
            case SqlConditionTarget::Process:
                aliasPrefix_ = "event";
                return {metadataJoin(fmt::format("{}_processes.moduleId", aliasPrefix_))};
            case SqlConditionTarget::ParentProcess:
                aliasPrefix_ = "parent_event";
                return {metadataJoin(fmt::format("{}_processes.moduleId", aliasPrefix_))};
            default:
                break;
        }
        OperationModuleSource source = operationModuleSource(operation);
        aliasPrefix_ = std::move(source.aliasPrefix);
        return {std::move(source.join), metadataJoin(source.moduleColumn)};
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        if (id >= kNimbraColumns.size()) {
            throw UnsupportedRuleSyntax(
                "NimbraProviderSQLTranslator::getPropertyConditionStatement unsupported "
                "translation");
        }
        return toComparison(SQLPropertyAccessStatement(
            SqlNumberColumn{expandWithPrefix(*context(), kNimbraColumns[id], aliasPrefix_)},
            context()));
    }

private:
    JoinStatement metadataJoin(std::string_view moduleColumn) const {
        return JoinStatementBuilder("modules_metadata", LeftJoin)
            .as(fmt::format("{}_modules_metadata", aliasPrefix_))
            .on("moduleId", moduleColumn)
            .build();
    }

    std::string aliasPrefix_;
};

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> NimbraProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    return std::make_unique<NimbraProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createNimbraProvider(IModuleInfoCache* cache) {
    return std::make_unique<NimbraProvider>(cache);
}

std::unique_ptr<IPropertiesProvider> createClientNimbraProvider(IModuleInfoCache* cache) {
    return std::make_unique<ClientNimbraProvider>(cache);
}

}  // namespace rules
