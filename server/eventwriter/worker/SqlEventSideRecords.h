#pragma once
// Side records: what an event kind stores in tables of its own beside its event row. Each
// starts with the position of its event's record in the batch's record queue, so that event
// saving can pair the two.

#include <cstdint>
#include <string>
#include <vector>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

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
