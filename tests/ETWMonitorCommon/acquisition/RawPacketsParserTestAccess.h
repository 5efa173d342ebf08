#pragma once
// What the parser's tests reach inside it: the snapshot gate's state, which only later
// handlers reach, and the queue's timer, which they wake and wait for instead of sleeping
// through real stall times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"

class RawPacketsParserTestAccess {
public:
    static void setSnapshotState(RawPacketsParser& parser, int state) {
        parser.snapshotState_ = state;
    }

    // How many sets the kept path readings fall into, by their hash.
    static constexpr std::size_t pathReadingSets() { return RawPacketsParser::kPathReadingSets; }
    // The set that an attribute's reading falls into.
    static std::size_t pathReadingSetOf(const RawPacketAttribute& attribute, bool appendSeparator) {
        return RawPacketsParser::pathReadingSet(RawPacketsParser::pathReadingHash(
            attribute, RawPacketsParser::pathReadingFlags(attribute, appendSeparator)));
    }
    // How many readings are kept in all.
    static constexpr std::size_t keptPathReadings() {
        return RawPacketsParser::kPathReadingSets * RawPacketsParser::kPathReadingWays;
    }

    // The timer reads the parser's clock at once, whenever its next look was due.
    static void wakeQueueTimer(RawPacketsParser& parser) {
        {
            const std::lock_guard lock(parser.mutex_);
            parser.queueTimerPoked_ = true;
        }
        parser.queueTimerWake_.notify_all();
    }

    // The handler a packet of the event id is dispatched to; null for the no-op handler.
    static RawPacketsParser::Handler handlerOf(const RawPacketsParser& parser,
                                               std::uint32_t eventId) {
        const RawPacketsParser::Handler handler = parser.handlerOf(eventId);
        return handler == &RawPacketsParser::onUnhandled ? nullptr : handler;
    }

    // Whether the queue's timer has a time to wake at.
    static bool queueTimerSet(RawPacketsParser& parser) {
        const std::lock_guard lock(parser.mutex_);
        return parser.queueTimerDue_.has_value();
    }

    // True once the timer has replayed from the queue `drains` times in all; false when it
    // has not within `bound`.
    static bool awaitQueueTimerDrains(RawPacketsParser& parser, std::uint64_t drains,
                                      std::chrono::milliseconds bound) {
        std::unique_lock lock(parser.mutex_);
        return parser.queueTimerRan_.wait_for(lock, bound,
                                              [&] { return parser.queueTimerDrains_ >= drains; });
    }
};
