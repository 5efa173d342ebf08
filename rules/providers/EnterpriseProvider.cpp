// The groups "Enterprise" and "ClientEnterprise": whether the module of the event is marked
// safe, and, in the legacy form, which computer the rules run for and in which groups it
// sits. The agent's safe flags come with the module information; the server's are assigned
// to computer groups and hold for every computer below such a group. Every answer is kept
// while the module and the computer node stay the same.

#include <algorithm>
#include <array>
#include <cstdint>
#include <locale>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "rules/providers/EvaluatedOnVisitors.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "server/groups/INode.h"

namespace rules {
namespace {

// The group every computer sits in, named or not.
constexpr std::wstring_view kRootGroupName = L"All";

enum : std::uint32_t {
    EnterpriseSafe = 0,
    EnterpriseComputerName = 1,
    EnterpriseComputerGroup = 2,
    EnterpriseComputerGroupHierarchy = 3,
};

constexpr std::array<PropertyRow, 1> kPlainEnterpriseProperties{{
    {EnterpriseSafe, L"Safe", PT_Bool},
}};
constexpr std::array<PropertyRow, 4> kLegacyEnterpriseProperties{{
    {EnterpriseSafe, L"Safe", PT_Bool},
    {EnterpriseComputerName, L"ComputerName", PT_CaseInsensitiveString},
    {EnterpriseComputerGroup, L"ComputerGroup", PT_CaseInsensitiveString},
    {EnterpriseComputerGroupHierarchy, L"ComputerGroupHierarchy", PT_StringsSet},
}};

// The agent: the safe flag the server sent with the module's information.
struct RozerededSafeFlag {};
// The server: the module is safe when its flag is assigned to the computer's node or to a
// group above it.
struct ServerSafeFlag {};

template <template <class> class P, class Flag, class Visitor>
class EnterpriseProviderBase : public PropertiesProviderCRT<P<Flag>> {
public:
    using IPropertiesProvider::getProperty;
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // `cache` is borrowed and may be null (the safe flag then reads false or unknown).
    explicit EnterpriseProviderBase(IModuleInfoCache* cache) : cache_(cache) {}

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<P<Flag>>(static_cast<const P<Flag>&>(*this));
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != EnterpriseSafe || !moduleBound_) {
            return false;
        }
        if (!safeComputed_ && !computeSafe()) {
            return false;
        }
        value = safe_;
        return true;
    }

protected:
    // Every event applies: whether Safe has a value depends on the module found. An event
    // without a module keeps the module bound before, but Safe answers nothing for it.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        moduleBound_ = false;
        Visitor visitor(context, false);
        if (const BaseEvent* event = context.getEvent()) {
            event->accept(visitor);
        }
        const UniqueModuleIdentifier& found = visitor.moduleIdentifier();
        if (found.isValid()) {
            moduleBound_ = true;
            if (!found.matches(moduleId_)) {
                moduleId_ = found;
                safeComputed_ = false;
            }
        }
        const std::shared_ptr<INode>& computer = context.getComputer();
        if (computer != computer_) {
            computer_ = computer;
            groupIds_.reset();
            safeComputed_ = false;
        }
        return true;
    }

    const std::shared_ptr<INode>& computer() const { return computer_; }

private:
    // False leaves Safe unknown and uncached, so the next read asks again.
    bool computeSafe() {
        if constexpr (std::is_same_v<Flag, RozerededSafeFlag>) {
            const std::shared_ptr<const ModuleMetadata> record =
                cache_ != nullptr ? cache_->getMetadata(moduleId_) : nullptr;
            safe_ = record && record->safeFlag.value_or(false);
        } else {
            const std::set<int>& ids = groupIds();
            std::vector<int> targets;
            if (cache_ == nullptr || !cache_->getSafeFlagTargets(moduleId_, &targets)) {
                return false;
            }
            safe_ =
                std::ranges::any_of(targets, [&ids](int target) { return ids.contains(target); });
        }
        safeComputed_ = true;
        return true;
    }

    // The ids of the computer's node and of every group above it; empty without a node.
    const std::set<int>& groupIds() {
        if (!groupIds_) {
            std::set<int>& ids = groupIds_.emplace();
            forEachAncestor(computer_,
                            [&ids](std::shared_ptr<INode> node) { ids.insert(node->getId()); });
        }
        return *groupIds_;
    }

    IModuleInfoCache* cache_;
    UniqueModuleIdentifier moduleId_;
    bool safeComputed_ = false;
    bool safe_ = false;
    bool moduleBound_ = false;
    std::shared_ptr<INode> computer_;
    std::optional<std::set<int>> groupIds_;
};

template <template <class> class P, class Flag, class Visitor>
class LegacyEnterpriseProviderBase : public EnterpriseProviderBase<P, Flag, Visitor> {
    using Base = EnterpriseProviderBase<P, Flag, Visitor>;

public:
    using Base::Base;
    using Base::getProperty;
    using IPropertiesProvider::parsePattern;

    // Without a computer node the computer properties have no value.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        const std::shared_ptr<INode>& node = this->computer();
        if (!node) {
            return false;
        }
        switch (id) {
            case EnterpriseComputerName:
                if (!computerName_) {
                    computerName_ = utils::toLower(node->getNodeInfo().name);
                }
                value = *computerName_;
                return true;
            case EnterpriseComputerGroup:
                if (!computerGroup_) {
                    const std::shared_ptr<INode> parent = node->getParent();
                    computerGroup_ = utils::toLower(parent ? parent->getNodeInfo().name
                                                           : std::wstring(kRootGroupName));
                }
                value = *computerGroup_;
                return true;
            default:
                return false;
        }
    }

    // The computer's own name is not among them; the root group always is.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_StringsSet>& value) override {
        const std::shared_ptr<INode>& node = this->computer();
        if (id != EnterpriseComputerGroupHierarchy || !node) {
            return false;
        }
        if (!groupNames_) {
            std::set<std::wstring>& names = groupNames_.emplace();
            forEachAncestor(node->getParent(), [&names](std::shared_ptr<INode> group) {
                names.insert(utils::toLower(group->getNodeInfo().name));
            });
            names.insert(utils::toLower(std::wstring(kRootGroupName)));
        }
        value = SetView<std::wstring>(*groupNames_);
        return true;
    }

    // Every computer is in the root group, so a condition on it would hold everywhere.
    bool parsePattern(std::uint32_t id, std::wstring_view text,
                      PropertyTypePattern<PT_StringsSet>& pattern,
                      std::uint32_t targetOs) override {
        if (id != EnterpriseComputerGroupHierarchy) {
            return false;
        }
        if (text.size() == kRootGroupName.size()) {
            const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
            bool root = true;
            for (std::size_t i = 0; i < text.size() && root; ++i) {
                root = facet.toupper(text[i]) == facet.toupper(kRootGroupName[i]);
            }
            if (root) {
                return false;
            }
        }
        return parseDefaultPattern<PT_StringsSet>(text, pattern, targetOs);
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        if (context.getComputer() != this->computer()) {
            computerName_.reset();
            computerGroup_.reset();
            groupNames_.reset();
        }
        return Base::setContextImpl(context);
    }

private:
    std::optional<std::wstring> computerName_;
    std::optional<std::wstring> computerGroup_;
    std::optional<std::set<std::wstring>> groupNames_;
};

template <class Flag>
class EnterpriseProvider
    : public EnterpriseProviderBase<EnterpriseProvider, Flag, GetEvaluatedOnModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"Enterprise";
    static constexpr const auto& kProperties = kPlainEnterpriseProperties;

    using EnterpriseProviderBase<EnterpriseProvider, Flag,
                                 GetEvaluatedOnModuleHashVisitor>::EnterpriseProviderBase;

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;
};

template <class Flag>
class ClientEnterpriseProvider
    : public EnterpriseProviderBase<ClientEnterpriseProvider, Flag,
                                    GetEvaluatedOnClientModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ClientEnterprise";
    static constexpr const auto& kProperties = kPlainEnterpriseProperties;

    using EnterpriseProviderBase<ClientEnterpriseProvider, Flag,
                                 GetEvaluatedOnClientModuleHashVisitor>::EnterpriseProviderBase;
};

template <class Flag>
class LegacyEnterpriseProvider
    : public LegacyEnterpriseProviderBase<LegacyEnterpriseProvider, Flag,
                                          GetEvaluatedOnModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"Enterprise";
    static constexpr const auto& kProperties = kLegacyEnterpriseProperties;

    using LegacyEnterpriseProviderBase<
        LegacyEnterpriseProvider, Flag,
        GetEvaluatedOnModuleHashVisitor>::LegacyEnterpriseProviderBase;

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;
};

template <class Flag>
class LegacyClientEnterpriseProvider
    : public LegacyEnterpriseProviderBase<LegacyClientEnterpriseProvider, Flag,
                                          GetEvaluatedOnClientModuleHashVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ClientEnterprise";
    static constexpr const auto& kProperties = kLegacyEnterpriseProperties;

    using LegacyEnterpriseProviderBase<
        LegacyClientEnterpriseProvider, Flag,
        GetEvaluatedOnClientModuleHashVisitor>::LegacyEnterpriseProviderBase;
};

// The object type of a module's safe flag among the server's assignment targets.
constexpr int kModuleSafeFlagObjectType = 16;

// All of the module's safe-flag assignments (its rows of object_targets) are tested in one
// EXISTS: tested on each joined assignment instead, a module assigned to several groups could
// be both safe and unsafe for one event, and the event would come back once for each
// assignment that matched.
constexpr std::string_view kSafeConditionTemplate =
    "EXISTS(SELECT 1 FROM object_targets AS {3}_targets WHERE {3}_targets.objectType = {0} AND "
    "{3}_targets.objectId = {1} AND ({3}_targets.targetId = {2} OR "
    "#FUNCTION.CALL{fnIsGroupInHierarchy}({4}, {3}_targets.targetId) = 1))";

// Each "{0}" to "{4}" of `text` replaced by its argument, in one pass: nothing else in the
// text, and nothing an argument brings, is read as a placeholder.
std::string fillPositional(std::string_view text, const std::array<std::string, 5>& arguments) {
    std::string filled;
    filled.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (at + 2 < text.size() && text[at] == '{' && text[at + 2] == '}' && text[at + 1] >= '0' &&
            text[at + 1] < '0' + static_cast<char>(arguments.size())) {
            filled += arguments[static_cast<std::size_t>(text[at + 1] - '0')];
            at += 3;
        } else {
            filled += text[at++];
        }
    }
    return filled;
}

// Safe is the only property the server can translate: true when one of the module's
// safe-flag assignments is for the context's group or for a group at or above the row's.
// The assignments are read in the condition, not joined, so every event stays one row.
class EnterpriseProviderSQLTranslator : public IRulesPropertiesProvidersSQLTranslator {
public:
    using IRulesPropertiesProvidersSQLTranslator::IRulesPropertiesProvidersSQLTranslator;

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        if (id != EnterpriseSafe) {
            throw UnsupportedRuleSyntax(
                "EnterpriseProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        std::vector<JoinStatement> joins;
        switch (context()->conditionTarget()) {
            case SqlConditionTarget::Operation: {
                OperationModuleSource source = operationModuleSource(operation);
                alias_ = std::move(source.aliasPrefix);
                moduleColumn_ = std::move(source.moduleColumn);
                joins.push_back(std::move(source.join));
                break;
            }
            case SqlConditionTarget::Process:
                alias_ = "event";
                moduleColumn_ = "event_processes.moduleId";
                break;
            default:
                alias_ = "parent_event";
                moduleColumn_ = "parent_event_processes.moduleId";
                break;
        }
        return joins;
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        if (id != EnterpriseSafe) {
            throw UnsupportedRuleSyntax(
                "EnterpriseProviderSQLTranslator::getPropertyConditionStatement unsupported "
                "property");
        }
        const std::string expanded = context()->prepareStatement(kSafeConditionTemplate);
        const int groupId = context()->getGroupId();
        const std::string groupExpression = context()->getGroupExpression();
        return toComparison(SQLPropertyAccessStatement(
            SqlBooleanExpression{
                fillPositional(expanded, {std::to_string(kModuleSafeFlagObjectType), moduleColumn_,
                                          std::to_string(groupId), alias_, groupExpression})},
            context()));
    }

private:
    std::string alias_;
    std::string moduleColumn_;
};

template <class Flag>
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator>
EnterpriseProvider<Flag>::createSQLTranslator(const ISqlTranslationContext* context) const {
    return std::make_unique<EnterpriseProviderSQLTranslator>(context);
}

template <class Flag>
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator>
LegacyEnterpriseProvider<Flag>::createSQLTranslator(const ISqlTranslationContext* context) const {
    return std::make_unique<EnterpriseProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createLegacyEnterpriseProvider(IModuleInfoCache* cache) {
    return std::make_unique<LegacyEnterpriseProvider<RozerededSafeFlag>>(cache);
}

std::unique_ptr<IPropertiesProvider> createLegacyClientEnterpriseProvider(IModuleInfoCache* cache) {
    return std::make_unique<LegacyClientEnterpriseProvider<RozerededSafeFlag>>(cache);
}

std::unique_ptr<IPropertiesProvider> createEnterpriseProvider(IModuleInfoCache* cache,
                                                              bool legacy) {
    if (legacy) {
        return std::make_unique<LegacyEnterpriseProvider<ServerSafeFlag>>(cache);
    }
    return std::make_unique<EnterpriseProvider<ServerSafeFlag>>(cache);
}

std::unique_ptr<IPropertiesProvider> createClientEnterpriseProvider(IModuleInfoCache* cache,
                                                                    bool legacy) {
    if (legacy) {
        return std::make_unique<LegacyClientEnterpriseProvider<ServerSafeFlag>>(cache);
    }
    return std::make_unique<ClientEnterpriseProvider<ServerSafeFlag>>(cache);
}

}  // namespace rules
