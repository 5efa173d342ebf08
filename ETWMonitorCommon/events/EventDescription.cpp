/*
 * Builds the items of a description and writes them as JSON. The builders turn wide texts, process
 * records and module paths into UTF-8 texts or links, and serializeDescriptionItem later picks the
 * writer by the alternative an item holds. Both link writers start with beginLink, which leaves
 * the JSON object open so that each can add its own members before closing it.
 */
#include "ETWMonitorCommon/events/EventDescription.h"

#include <utility>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/path/Path.h"

namespace {

void writeBool(ISerializer& serializer, const char* key, bool value) {
    serializer << ISerializer::key(key);
    serializer.raw(value ? std::string_view("true") : std::string_view("false"));
}

void writeItem(ISerializer& serializer, const std::string& text) {
    serializer.value(text.data(), text.size());
}

// Opens the link's object with its two leading members; the caller adds the rest and closes it.
void beginLink(ISerializer& serializer, const std::string& label, const char* idKey,
               std::int64_t id) {
    serializer.beginObject();
    serializer << ISerializer::key("label");
    serializer.value(label.data(), label.size());
    serializer << ISerializer::key(idKey);
    serializer.value(ISerializer::WrappedValue<std::int64_t>(id));
}

void writeItem(ISerializer& serializer, const ProcessLink& link) {
    beginLink(serializer, link.label, "processId", link.processId);
    serializer.endObject();
}

void writeItem(ISerializer& serializer, const ModuleLink& link) {
    beginLink(serializer, link.label, "moduleId", link.moduleId);
    writeBool(serializer, "hasUrlOrigin", link.hasUrlOrigin);
    writeBool(serializer, "hasEmailOrigin", link.hasEmailOrigin);
    writeBool(serializer, "hasRdpclipOrigin", link.hasRdpclipOrigin);
    serializer.endObject();
}

}  // namespace

// Each mark tests its own bit, so they combine freely: flags 5 (binary 101) set the URL and
// clipboard marks and leave the e-mail mark off.
ModuleLink::ModuleLink(std::int64_t moduleId, std::uint32_t originFlags, std::string label)
    : moduleId(moduleId),
      hasUrlOrigin((originFlags & 1u) != 0),
      hasEmailOrigin((originFlags & 2u) != 0),
      hasRdpclipOrigin((originFlags & 4u) != 0),
      label(std::move(label)) {}

ModuleLink::ModuleLink(std::int64_t moduleId, std::uint32_t originFlags, const Path& path)
    : ModuleLink(moduleId, originFlags, utils::wideToUtf8(path.toString(false))) {}

void appendDescriptionText(EventDescription& description, const wchar_t* text, std::size_t length) {
    description.emplace_back(utils::wideToUtf8(text, length));
}

DescriptionItem processLinkOf(const ProcessInfo* process) {
    if (process == nullptr) {
        return std::string("Unknown");
    }
    // Image a.exe with pid 12 gives the label "a.exe(12)". Windows reuses pids, so the pid serves
    // only for display and the link is identified by the start key.
    std::wstring label(process->imagePath.fileName());
    label += L'(';
    label += std::to_wstring(process->pid);
    label += L')';
    return ProcessLink{utils::wideToUtf8(label), static_cast<std::int64_t>(process->startKey)};
}

std::wstring processDescriptionText(const ProcessInfo* process) {
    if (process == nullptr) {
        return L"Unknown";
    }
    std::wstring text = process->imagePath.toString(false);
    const std::wstring& commandLine = process->commandLineText();
    if (!commandLine.empty()) {
        text += L' ';
        text += commandLine;
    }
    return text;
}

void serializeDescriptionItem(ISerializer& serializer, const DescriptionItem& item) {
    // Overload resolution on writeItem selects the JSON form at compile time, so a new alternative
    // in DescriptionItem needs an overload that accepts it.
    std::visit([&serializer](const auto& alternative) { writeItem(serializer, alternative); },
               item);
}
