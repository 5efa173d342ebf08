#pragma once
// Events the agent lost on their way for want of room (a full queue dropped them), counted for
// the whole process: whoever learns of a loss adds it (the raw-packet parser, from the status
// packets in which the event-collection library reports what its queue dropped), and the
// server output takes what was added since it last looked into the events statistics it logs
// for each batch. Any thread may call.

#include <cstdint>

namespace utils {

void addLostEvents(std::uint64_t count);
// The events added since the last call; the count starts again from 0.
std::uint64_t takeLostEvents();

}  // namespace utils
