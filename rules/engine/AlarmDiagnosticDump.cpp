#include "rules/engine/AlarmDiagnosticDump.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextForms.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/events/path/PathTextForm.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "rules/engine/Rule.h"
#include "server/groups/INode.h"

namespace rules {

namespace {

constexpr std::string_view kDumpRule = "----------------------";

// The module an event is about, for each use: loads and drops for all of them, a reference
// only when marking, a driver when marking or submitting.
class ExtractEventModule final : public ConstVisitor {
public:
    explicit ExtractEventModule(EventModuleUse use) : use_(use) {}

    std::optional<UniqueModuleIdentifier> umid;

    bool visitDllLoadEvent(const DllLoadEvent* e) override { return take(e->umid); }
    bool visitModuleDropEvent(const ModuleDropEvent* e) override { return take(e->umid); }
    bool visitReferencedModuleEvent(const ReferencedModuleEvent* e) override {
        return use_ == EventModuleUse::MarkSuspicious && take(e->umid);
    }
    bool visitDriverEvent(const DriverEvent* e) override {
        return use_ != EventModuleUse::Block && take(e->umid);
    }

private:
    bool take(const UniqueModuleIdentifier& value) {
        umid = value;
        return true;
    }
    EventModuleUse use_;
};

// Up to three further processes of the event, in the order target, client, service.
class ExtractEnclosedProcess final : public ConstVisitor {
public:
    std::shared_ptr<ProcessInfo> target;
    std::shared_ptr<ProcessInfo> client;
    std::shared_ptr<ProcessInfo> service;

    bool visitOpenProcessEvent(const OpenProcessEvent* e) override {
        target = e->targetProcess;
        return true;
    }
    bool visitCodeInjectionEvent(const CodeInjectionEvent* e) override {
        target = e->targetProcess;
        return true;
    }
    bool visitWmiExecutionEvent(const WmiExecutionEvent* e) override {
        target = e->targetProcess;
        client = e->clientProcess;
        return true;
    }
    bool visitWmiQueryEvent(const WmiQueryEvent* e) override {
        client = e->clientProcess;
        return true;
    }
    bool visitWinServicesActivityEvent(const WinServicesActivityEvent* e) override {
        service = e->serviceProcess;
        return true;
    }
};

}  // namespace

std::optional<UniqueModuleIdentifier> eventModule(const BaseEvent& event, EventModuleUse use) {
    ExtractEventModule extract(use);
    event.accept(extract);
    return extract.umid;
}

AlarmDiagnosticsWriter::AlarmDiagnosticsWriter(IReporting* reporting,
                                               IModuleInfoCache* moduleInfoCache, Clock clock)
    : reporting_(reporting), moduleInfoCache_(moduleInfoCache), clock_(std::move(clock)) {
    text_.reserve(500);
}

void AlarmDiagnosticsWriter::writeModuleFacts(const UniqueModuleIdentifier& umid,
                                              const std::string& metadataTitle,
                                              const std::string& cloudTitle) {
    const auto metadata =
        moduleInfoCache_ != nullptr ? moduleInfoCache_->getMetadata(umid) : nullptr;
    if (metadata) {
        text_ += fmt::format("{}:\n{}", metadataTitle, *metadata);
    } else {
        text_ += fmt::format("{} - no MetaData", metadataTitle);
    }
    text_ += "\n\n";
    const auto cloud =
        moduleInfoCache_ != nullptr ? moduleInfoCache_->getModuleNimbra(umid, nullptr) : nullptr;
    if (cloud) {
        text_ += fmt::format("{}:\n{}", cloudTitle, *cloud);
    } else {
        text_ += fmt::format("{} - no Nimbra", cloudTitle);
    }
}

void AlarmDiagnosticsWriter::writeProcess(const ProcessInfo* process, const std::string& title) {
    if (process == nullptr) {
        text_ += fmt::format("{} - NONE", title);
        return;
    }
    text_ += fmt::format(
        "{}:\nprocessID = {}, sha1 = {}, sha256 = {}, fakeHash = {}, systemProcess = {}, "
        "integrityLevel = {}, sid = {}, username = {}, userprincipalname = {}, sidNameUse = {}, "
        "imagePath = {}, currentDirPath = {}, commandLine = {}, lnkPath = {}",
        title, process->pid, process->umid.sha1(), process->umid.sha256(), process->fakeHash,
        process->systemProcess, process->integrityLevel, process->owner.sid,
        process->owner.userName, process->owner.userPrincipalName, process->owner.sidNameUse,
        process->imagePath, process->currentDirPath, process->commandLineText(), process->lnkPath);
    text_ += "\n\n";
    writeModuleFacts(process->umid, fmt::format("{} executable MetaData", title),
                     fmt::format("{} executable Nimbra", title));
}

std::string AlarmDiagnosticsWriter::write(const Rule& rule, const ConditionList& conditions,
                                          const TriggeredRuleContext& match,
                                          const std::string& explanation, const BaseEvent& event,
                                          const std::shared_ptr<INode>& computer) {
    text_.clear();
    const utils::TimePoint now = clock_ ? clock_() : utils::systemNow();
    text_ += std::string(kDumpRule) + "\n";
    text_ += fmt::format("Time: {}", utils::time::SixDigitSubsecondPrecision{now});
    text_ += "\n\n";
    // Without a node the computer's name is left empty.
    text_ += fmt::format("Alarm [{}] diagnostic information, computer: {}", match.alarmUuid,
                         computer ? utils::wideToUtf8(computer->getNodeInfo().name) : "");
    text_ += "\n\n";
    text_ += fmt::format("{}:\n{}", "Explain results", explanation);
    text_ += "\n\n";

    // The event section.
    std::ostringstream line;
    SequenceStreamWriter writer(reporting_, false, true, false, false);
    writer.setOutputStream(&line);
    writer.consume(const_cast<BaseEvent*>(&event));
    text_ += fmt::format("Event:\n{}", line.str());
    if (const auto module = eventModule(event, EventModuleUse::Block)) {
        text_ += "\n";
        writeModuleFacts(*module, "Event module metadata", "Event module Nimbra");
        text_ += "\n";
    }
    ExtractEnclosedProcess enclosed;
    event.accept(enclosed);
    const std::pair<const std::shared_ptr<ProcessInfo>*, const char*> further[] = {
        {&enclosed.target, "Event target process"},
        {&enclosed.client, "Event client process"},
        {&enclosed.service, "Event service process"},
    };
    for (const auto& [process, title] : further) {
        if (*process) {
            text_ += "\n";
            writeProcess(process->get(), title);
            text_ += "\n";
        }
    }
    text_ += "\n";

    writeProcess(event.process.get(), "Process");
    text_ += "\n\n";

    const ProcessInfo* ancestor = event.process ? event.process->parent().get() : nullptr;
    if (ancestor == nullptr) {
        text_ += "No parent processes";
    }
    for (std::uint32_t number = 0; ancestor != nullptr; ++number) {
        writeProcess(ancestor, fmt::format("Parent process - {}", number));
        text_ += "\n\n";
        ancestor = ancestor->parent().get();
    }
    text_ += "\n";

    text_ += fmt::format("{}: {}\n{}", "Rule definition", rule.id(),
                         ruleDefinitionText(rule, conditions));
    text_ += "\n";
    text_ += std::string(kDumpRule) + "\n";
    return text_;
}

std::string ruleDefinitionText(const Rule& rule, const ConditionList& conditions) {
    std::wstring text;
    if (rule.hasProcessCondition()) {
        text += L"Process {\n";
        conditions.at(static_cast<std::size_t>(rule.processCondition()))
            ->explain(conditions, 0, text);
        text += L"}\n";
    }
    std::uint32_t count = 0;
    for (const AncestorCondition& ancestor : rule.ancestorConditions()) {
        if (ancestor.condition == -1) {
            continue;
        }
        text += L"Ancestor#" + std::to_wstring(count++) + L" " +
                (ancestor.distance > 0 ? L"distance=" + std::to_wstring(ancestor.distance) + L" "
                                       : std::wstring()) +
                (ancestor.unique ? L"unique " : L"") + L"{\n";
        conditions.at(static_cast<std::size_t>(ancestor.condition))->explain(conditions, 0, text);
        text += L"}\n";
    }
    for (std::uint32_t type = 0; type < kNamedOperationCount; ++type) {
        const auto operation = static_cast<EOperationType>(type);
        const std::vector<OperationCondition>& listed = rule.operationConditions(operation);
        if (listed.empty()) {
            continue;
        }
        text += std::wstring(operationTypeName(operation)) + L" {\n";
        for (const OperationCondition& condition : listed) {
            if (condition.condition != -1) {
                conditions.at(static_cast<std::size_t>(condition.condition))
                    ->explain(conditions, 0, text);
            }
        }
        text += L"}\n";
    }
    return utils::wideToUtf8(text);
}

}  // namespace rules
