// The groups "ProcessInfo", "ClientProcessInfo" and "ServiceProcessInfo": command line,
// owner, integrity, place in the ancestry, marks and sent bytes of one process of the event.
// The three differ only in which process they pick; the record is read in place, and the
// texts are built on first read and kept while the same process stays bound.

#include <array>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/providers/EvaluatedOnVisitors.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

// Every run of white space shrinks to its first character; nothing is trimmed.
std::wstring collapseWhitespaceRuns(std::wstring_view text) {
    std::wstring collapsed;
    collapsed.reserve(text.size());
    bool inRun = false;
    for (const wchar_t c : text) {
        // ASCII answered inline: the library call per character doubled the cost of a
        // rebuilt command line.
        const bool space = c < 0x80 ? c == L' ' || (c >= L'\t' && c <= L'\r')
                                    : std::iswspace(static_cast<std::wint_t>(c)) != 0;
        if (!space || !inRun) {
            collapsed += c;
        }
        inRun = space;
    }
    return collapsed;
}

struct IntegrityLevelName {
    std::wstring_view name;
    ProcessInfo::IntegrityLevel level;
};

constexpr std::array<IntegrityLevelName, 6> kIntegrityLevelNames{{
    {L"Untrusted", ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_UNTRUSTED},
    {L"Low", ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_LOW},
    {L"Medium", ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_MEDIUM},
    {L"High", ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH},
    {L"System", ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_SYSTEM},
    {L"Protected process", ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_PROTECTED_PROCESS},
}};

template <class P, class Visitor>
class ProcessInfoProviderBase : public PropertiesProviderCRT<P> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    using IPropertiesProvider::parsePattern;
    enum : std::uint32_t {
        CommandLine = 0,
        CaseSensitiveCommandLine = 1,
        CommandLineLength = 2,
        ProcessOwner = 3,
        IntegrityLevel = 4,
        ProcessLevel = 5,
        ProcessDistance = 6,
        Compromised = 7,
        LnkPath = 8,
        RiskScore = 9,
        SentBytes = 10,
    };
    static constexpr std::array<PropertyRow, 11> kProperties{{
        {CommandLine, L"CommandLine", PT_CaseInsensitiveString},
        {CaseSensitiveCommandLine, L"CaseSensitiveCommandLine", PT_CaseSensitiveString},
        {CommandLineLength, L"CommandLineLength", PT_Integer},
        {ProcessOwner, L"ProcessOwner", PT_CaseInsensitiveString},
        {IntegrityLevel, L"IntegrityLevel", PT_Integer},
        {ProcessLevel, L"ProcessLevel", PT_Integer},
        {ProcessDistance, L"ProcessDistance", PT_Integer},
        {Compromised, L"Compromised", PT_Bool},
        {LnkPath, L"LnkPath", PT_Path},
        {RiskScore, L"RiskScore", PT_UnsignedInteger},
        {SentBytes, L"SentBytes", PT_UnsignedInteger},
    }};
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<P>(static_cast<const P&>(*this));
    }

    // Level, distance and the marks change while a process is being evaluated, so results
    // on them are not kept per process.
    bool isCacheable(std::uint32_t id) const override {
        switch (id) {
            case ProcessLevel:
            case ProcessDistance:
            case Compromised:
            case RiskScore:
            case SentBytes:
                return false;
            default:
                return true;
        }
    }
    // The other two groups pick their process from the event.
    bool readsOwnProcessTextsOnly(std::uint32_t id) const override {
        return std::is_same_v<Visitor, GetEvaluatedOnProcessVisitor> &&
               (id == CommandLine || id == CaseSensitiveCommandLine || id == CommandLineLength ||
                id == ProcessOwner);
    }
    // A rule that raises a risk score must not be able to trigger on the score it raises.
    std::uint32_t getPropertyRestrictions(std::uint32_t id) const override {
        return id == RiskScore ? action::IncreaseRiskScore | action::IncreaseParentRiskScore : 0;
    }

    // The two string types share their view type, so this one getter serves both; the id
    // says which: only the case-sensitive command line keeps its case.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id != CommandLine && id != CaseSensitiveCommandLine && id != ProcessOwner) {
            return false;
        }
        return cache_.get(
            id, [this, id](std::wstring* text) { return produce(id, text); }, value,
            id == CaseSensitiveCommandLine);
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        switch (id) {
            case CommandLineLength:
                value = static_cast<std::int64_t>(process_->commandLineText().size());
                return true;
            case IntegrityLevel:
                if (!process_->integrityLevel) {
                    return false;
                }
                value = static_cast<std::uint32_t>(*process_->integrityLevel);
                return true;
            case ProcessLevel:
                value = processLevel_;
                return true;
            case ProcessDistance:
                value = processDistance_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        switch (id) {
            case RiskScore:
                value = process_->riskScore();
                return true;
            case SentBytes:
                value = sentBytes_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != Compromised) {
            return false;
        }
        value = process_->compromiseState() != 0;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Path>& value) override {
        if (id != LnkPath) {
            return false;
        }
        value = PathView(process_->lnkPath);
        return true;
    }

    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != IntegrityLevel) {
            return false;
        }
        for (const IntegrityLevelName& row : kIntegrityLevelNames) {
            if (boost::algorithm::iequals(text, row.name)) {
                value = static_cast<std::uint32_t>(row.level);
                return true;
            }
        }
        return false;
    }
    // The values collapse white space, so the command-line patterns do too; the owner is
    // taken as written. As with the getter, one parser serves both string types.
    bool parsePattern(std::uint32_t id, std::wstring_view text,
                      PropertyTypePattern<PT_CaseInsensitiveString>& pattern,
                      std::uint32_t targetOs) override {
        switch (id) {
            case CommandLine:
                return parseDefaultPattern<PT_CaseInsensitiveString>(collapseWhitespaceRuns(text),
                                                                     pattern, targetOs);
            case CaseSensitiveCommandLine:
                return parseDefaultPattern<PT_CaseSensitiveString>(collapseWhitespaceRuns(text),
                                                                   pattern, targetOs);
            default:
                return parseDefaultPattern<PT_CaseInsensitiveString>(text, pattern, targetOs);
        }
    }

protected:
    // A visit without a process (an opening of a process not known, an event without one)
    // unbinds: a process bound by an earlier evaluation must not answer for a position on
    // none, or the result would depend on what the caches spared from being evaluated.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        if constexpr (std::is_same_v<Visitor, GetEvaluatedOnProcessVisitor>) {
            // This visitor picks the context's positioned process whatever the event, so a
            // process already bound stays bound and nothing need be visited: a process's first
            // evaluations of its conditions bind it again for each (callgrind,
            // BM_AgentEventPath/ecs:1 over 400 processes: the 8,000 bindings 0.58 M
            // instructions to 0.28 M, the rules host 14.49 M to 14.12 M).
            // Its level and distance are the position's, which an ancestor walk changes
            // while the process stays: only the texts kept for the process hold.
            if (process_ != nullptr) {
                const ProcessPosition position = context.getProcessPosition();
                if (position.event != nullptr && position.process == process_) {
                    processLevel_ = position.level;
                    processDistance_ = position.distance;
                    return true;
                }
            }
        }
        Visitor visitor(context);
        if (const BaseEvent* event = context.getEvent()) {
            event->accept(visitor);
        }
        const ProcessInfo* process = visitor.process();
        if (process != process_) {
            process_ = process;
            cache_.clear();
        }
        if (process == nullptr) {
            return false;
        }
        processLevel_ = visitor.processLevel();
        processDistance_ = visitor.processDistance();
        sentBytes_ = visitor.sentBytes();
        return true;
    }
    void resetContextImpl() override {
        process_ = nullptr;
        cache_.clear();
    }

private:
    bool produce(std::uint32_t id, std::wstring* text) const {
        switch (id) {
            case CommandLine:
            case CaseSensitiveCommandLine:
                *text = collapseWhitespaceRuns(process_->commandLineText());
                return true;
            case ProcessOwner:
                *text = process_->owner.userName;
                return true;
            default:
                return false;
        }
    }

    ProviderPropertyCache<4> cache_;
    const ProcessInfo* process_ = nullptr;
    std::uint32_t processLevel_ = 0;
    std::uint32_t processDistance_ = 0;
    std::uint64_t sentBytes_ = 0;
};

class ProcessInfoProvider
    : public ProcessInfoProviderBase<ProcessInfoProvider, GetEvaluatedOnProcessVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ProcessInfo";

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;
};

class ClientProcessInfoProvider
    : public ProcessInfoProviderBase<ClientProcessInfoProvider,
                                     GetEvaluatedOnClientProcessVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ClientProcessInfo";
};

class ServiceProcessInfoProvider
    : public ProcessInfoProviderBase<ServiceProcessInfoProvider,
                                     GetEvaluatedOnServiceProcessVisitor> {
public:
    static constexpr std::wstring_view kGroupName = L"ServiceProcessInfo";
};

// Reads the process row the rule's query joins for the event's process or its parent, and
// the tables hanging off it. The server keeps neither the evaluation's position in the
// ancestry, the risk score nor the sent bytes.
class ProcessInfoProviderSQLTranslator : public ProcessInfoProvider,
                                         public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit ProcessInfoProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType) override {
        prefix_ =
            context()->conditionTarget() == SqlConditionTarget::Process ? "event" : "parent_event";
        switch (id) {
            case CommandLine:
            case CaseSensitiveCommandLine:
            case CommandLineLength:
                return {hangingOff("processes_command_lines", "{}_processes_command_lines",
                                   "cmdLineId", "{}_processes.cmdLineId")};
            case ProcessOwner:
                return {hangingOff("process_owners", "{}_process_owners", "ownerId",
                                   "{}_processes.ownerId")};
            case IntegrityLevel:
            case Compromised:
                return {};
            case LnkPath:
                return {hangingOff("modules_directory", "{}_modules_directory", "mdId",
                                   "{}_processes.lnkDirId"),
                        hangingOff("modules_file", "{}_modules_file", "mfId",
                                   "{}_processes.lnkFileId")};
            default:
                throw UnsupportedRuleSyntax(
                    "ProcessInfoProviderSQLTranslator::getPropertyTableJoinStatement not "
                    "implemented");
        }
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        return toComparison(SQLPropertyAccessStatement(columnOf(id), context()));
    }

private:
    // The server's flag of a compromised process in its row's flags.
    static constexpr unsigned kCompromisedFlag = 2;

    std::string prefixed(std::string_view pattern) const {
        return expandWithPrefix(*context(), pattern, prefix_);
    }
    JoinStatement hangingOff(std::string_view table, std::string_view alias,
                             std::string_view column, std::string_view processColumn) const {
        return JoinStatementBuilder(std::string(table), LeftJoin)
            .as(prefixed(alias))
            .on(column, prefixed(processColumn))
            .build();
    }

    SQLPropertyAccessStatement::Access columnOf(std::uint32_t id) const {
        switch (id) {
            case CommandLine:
                return SqlLowerCaseStringColumn{prefixed("{0}_processes_command_lines.cmdLineData"),
                                                {}};
            case CaseSensitiveCommandLine:
                return SqlStringColumn{prefixed("{0}_processes_command_lines.cmdLineData"), {}};
            case CommandLineLength:
                return SqlNumberColumn{
                    prefixed("#STRLEN({0}_processes_command_lines.cmdLineData)")};
            case ProcessOwner:
                return SqlLowerCaseStringColumn{prefixed("{0}_process_owners.username"), {}};
            case IntegrityLevel:
                return SqlNumberColumn{prefixed("{0}_processes.integrityLevel")};
            case Compromised:
                return SqlBooleanExpression{
                    fmt::format("({}_processes.flags & {}) > 0", prefix_, kCompromisedFlag)};
            case LnkPath:
                return SqlPathColumns{prefixed("{}_processes.lnkMountPoint"),
                                      prefixed("{}_modules_directory.mdName"),
                                      prefixed("{}_modules_file.mfName")};
            default:
                throw UnsupportedRuleSyntax(
                    "ProcessInfoProviderSQLTranslator::getPropertyConditionStatement not "
                    "implemented");
        }
    }

    std::string prefix_;
};

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> ProcessInfoProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    if (context->conditionTarget() == SqlConditionTarget::Operation) {
        throw UnsupportedRuleSyntax(
            "ProcessInfoProviderSQLTranslator can not provide statements for operations!");
    }
    return std::make_unique<ProcessInfoProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createProcessInfoProvider() {
    return std::make_unique<ProcessInfoProvider>();
}

std::unique_ptr<IPropertiesProvider> createClientProcessInfoProvider() {
    return std::make_unique<ClientProcessInfoProvider>();
}

std::unique_ptr<IPropertiesProvider> createServiceProcessInfoProvider() {
    return std::make_unique<ServiceProcessInfoProvider>();
}

}  // namespace rules
