#pragma once
// Side records: what an event kind stores in tables of its own beside its event row. Each
// starts with the position of its event's record in the batch's record queue, so that event
// saving can pair the two.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ModuleReference;
class ProcessReference;
class UserGroupReference;
class UserReference;

// A piece of a script's text as it is stored: the text column holds at most 16000 characters.
struct ScriptContentPiece {
    const wchar_t* first = nullptr;
    std::uint16_t length = 0;
};

inline constexpr std::size_t kScriptContentPieceLength = 16000;

// Consecutive pieces of `content` from its first character; none for an empty text.
std::vector<ScriptContentPiece> splitScriptContent(const std::wstring& content);

struct AmsiScriptRecord {
    // Holds the interned content alive; the pieces point into it.
    AmsiScriptRecord(std::uint64_t eventIndex, const AmsiTriggerEvent& event);

    std::uint64_t eventIndex;
    std::wstring scriptAppName;
    std::wstring scriptName;
    ScriptContent content;
    std::vector<ScriptContentPiece> pieces;
    Sha1Hash sha1;
    Sha256Hash sha256;
};

// A module that a load, drop, driver, service or scheduled-task event names beside its row.
struct AdditionalModuleEventRecord {
    std::uint64_t eventIndex = 0;
    std::shared_ptr<ModuleReference> module;
};

// The URL a module was downloaded from.
struct ModuleOriginUrl {
    std::shared_ptr<ModuleReference> module;
    std::wstring url;
};

// A file that a process dropped or loaded as a driver, with the process and its image.
struct ModuleDropRecord {
    std::shared_ptr<ModuleReference> module;
    std::shared_ptr<ModuleReference> processImage;
    std::shared_ptr<ProcessReference> process;
};

// One reply of a DNS resolution, at its place among the event's replies.
struct DnsReplyEventRecord {
    std::uint64_t eventIndex = 0;
    std::wstring text;
    std::uint32_t recordType = 0;
    std::uint16_t position = 0;
};

// The owners and group a user-management or logon event names. Logon type -1 for the
// management events, which carry none of the optional parts.
struct UserEventData {
    std::shared_ptr<UserReference> targetUser;
    std::shared_ptr<UserReference> doneBy;
    std::shared_ptr<UserGroupReference> group;
    std::int32_t logonType = -1;
    std::optional<std::wstring> authenticationPackage;
    std::optional<std::wstring> logonProcess;
    std::optional<std::uint8_t> elevatedToken;
};

struct UserEventDataRecord {
    std::uint64_t eventIndex = 0;
    UserEventData data;
};
