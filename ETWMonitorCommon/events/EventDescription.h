#pragma once
// Human-readable descriptions of events. A description is not one string but a list of items
// read in order: UTF-8 text, a link to a process or a link to a module. A link shows its
// label and carries the identifier of what it names, so a console can turn it into a link;
// a plain-text reader joins the items, taking each link's label.
//
// The builders here are what the description of every event class goes through:
// wide event texts become UTF-8 text items, processes become links (or the text "Unknown"),
// modules become links labelled with their path. A wide text that is not valid UTF-32
// becomes one empty text item, not a shortened one.
//
// Nothing here keeps state; several threads may describe events at once, each into its own
// description.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class ISerializer;
class Path;
class ProcessInfo;

struct ProcessLink {
    // "<image file name>(<pid>)" as processLinkOf builds it.
    std::string label;
    // The process's start key.
    std::int64_t processId = 0;

    friend bool operator==(const ProcessLink&, const ProcessLink&) = default;
};

struct ModuleLink {
    // Origin bit 0 marks a download from a URL, bit 1 an e-mail attachment, bit 2 a paste
    // through the remote-desktop clipboard; higher bits are ignored.
    ModuleLink(std::int64_t moduleId, std::uint32_t originFlags, std::string label);
    // Labelled with the path's full text.
    ModuleLink(std::int64_t moduleId, std::uint32_t originFlags, const Path& path);

    std::int64_t moduleId;
    bool hasUrlOrigin;
    bool hasEmailOrigin;
    bool hasRdpclipOrigin;
    std::string label;

    friend bool operator==(const ModuleLink&, const ModuleLink&) = default;
};

// Text, a process link or a module link, in this order. Items are equal when they hold the
// same alternative with equal contents; a text never equals a link.
using DescriptionItem = std::variant<std::string, ProcessLink, ModuleLink>;
using EventDescription = std::vector<DescriptionItem>;

// Appends the UTF-8 form of the wide text as one text item.
void appendDescriptionText(EventDescription& description, const wchar_t* text, std::size_t length);
inline void appendDescriptionText(EventDescription& description, std::wstring_view text) {
    appendDescriptionText(description, text.data(), text.size());
}
// Appends UTF-8 text as one text item.
inline void appendDescriptionText(EventDescription& description, std::string_view utf8) {
    description.emplace_back(std::string(utf8));
}

// The text "Unknown" for no process, else a link labelled "<image file name>(<pid>)".
DescriptionItem processLinkOf(const ProcessInfo* process);

// "Unknown" for no process, else the image path's full text followed, when the command line
// is not empty, by one space and the command line.
std::wstring processDescriptionText(const ProcessInfo* process);

// One item as JSON: a text is a string; a process link {"label", "processId"}; a module link
// {"label", "moduleId", "hasUrlOrigin", "hasEmailOrigin", "hasRdpclipOrigin"}, the marks as
// bare true or false.
void serializeDescriptionItem(ISerializer& serializer, const DescriptionItem& item);

// Enumerated members (process access rights, service type, service start type, SID name
// use) as the signed 32-bit number that texts and records show; an unsigned member keeps
// its bit pattern.
template <class T>
requires std::is_integral_v<T> || std::is_enum_v<T>
constexpr std::int32_t enumValue(T value) {
    return static_cast<std::int32_t>(value);
}
