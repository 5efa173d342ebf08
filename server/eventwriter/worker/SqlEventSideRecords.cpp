#include "server/eventwriter/worker/SqlEventSideRecords.h"

#include <algorithm>

std::vector<ScriptContentPiece> splitScriptContent(const std::wstring& content) {
    std::vector<ScriptContentPiece> pieces;
    pieces.reserve((content.size() + kScriptContentPieceLength - 1) / kScriptContentPieceLength);
    for (std::size_t start = 0; start < content.size(); start += kScriptContentPieceLength) {
        const std::size_t length = std::min(kScriptContentPieceLength, content.size() - start);
        pieces.push_back({content.data() + start, static_cast<std::uint16_t>(length)});
    }
    return pieces;
}

AmsiScriptRecord::AmsiScriptRecord(std::uint64_t eventIndex, const AmsiTriggerEvent& event)
    : eventIndex(eventIndex),
      scriptAppName(event.scriptAppName),
      scriptName(event.scriptName),
      content(event.scriptContent),
      // The handle is shared with the event, so the interned text outlives the event's copy.
      pieces(splitScriptContent(content.get().get())),
      sha1(event.umid.sha1()),
      sha256(event.umid.sha256()) {}
