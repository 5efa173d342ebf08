#pragma once
// Whether bytes hold a whole stored event-log batch, judged before any of it is replayed: a
// reader that replays records as it goes would otherwise hand on the records before a cut
// and only then fail. The batch's own fields are walked in their wire form, so that a cut
// is told apart from bytes that were never an event log; a batch that passes is then read
// whole by the replay's own reader, with nothing handed on.

#include <optional>
#include <string>
#include <string_view>

namespace server_tools {

// Empty for a batch whose fields are all complete and which holds at least one event
// record; else why not, as a clause ("it ends inside record 7, 20 of its 31 bytes missing").
std::optional<std::string> eventLogDefect(std::string_view bytes);

}  // namespace server_tools
