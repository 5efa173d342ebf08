#pragma once
// The server's searches over the threshold hits and sequence steps it keeps per extended
// incident rule and aggregation key, in time order. Both take their records through
// iterators: a hit or step is any record whose time in microseconds `incidentRecordTime`
// gives (a signed 64-bit `time` member, or an overload beside the record's own type, found
// by argument-dependent lookup); a step also has a signed `stepIndex`. What a hit counts for
// each cardinality dimension is asked of the caller, who knows where the hit's alarm and its
// data live: the server data layer, which owns the alarm records, gives the search over its
// stored hits with that mapping.
//
// Neither search changes the records; each moves only the caller's cursor.

#include <array>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "rules/engine/ExtendedIncidentRules.h"

namespace hvr {

// A record's time in microseconds: its `time` member. A record that keeps its time otherwise
// gives it by an overload beside its own type.
template <class Record>
requires requires(const Record& record) {
    { record.time } -> std::convertible_to<std::int64_t>;
}
std::int64_t incidentRecordTime(const Record& record) {
    return record.time;
}

namespace incident_search_detail {

template <class Iterator>
bool withinSpan(const Iterator& first, const Iterator& later, std::uint64_t span) {
    const std::int64_t difference = incidentRecordTime(*later) - incidentRecordTime(*first);
    return difference <= 0 || static_cast<std::uint64_t>(difference) <= span;
}

}  // namespace incident_search_detail

namespace threshold {

// What gives the text a hit of `Iterator` counts for a dimension: `valueOf(hit, dimension)`.
template <class ValueOf, class Iterator>
concept DimensionValueOf = requires(ValueOf& valueOf, std::iter_reference_t<Iterator> hit) {
    { valueOf(hit, 0) } -> std::convertible_to<std::string>;
};

// Whether the hits [first, last) hold, for every dimension, as many distinct values as its
// limit. `valueOf(hit, dimension)` gives the text a hit counts for a dimension.
template <class Iterator, DimensionValueOf<Iterator> ValueOf>
bool passesCardinality(Iterator first, Iterator last, const Cardinality& cardinality,
                       ValueOf&& valueOf) {
    if (static_cast<std::uint64_t>(std::distance(first, last)) < cardinality.largestLimit()) {
        return false;
    }
    std::array<std::set<std::string>, kCardinalityDimensionCount> seen;
    std::array<bool, kCardinalityDimensionCount> reached{};
    for (Iterator hit = first; hit != last; ++hit) {
        for (int dimension = 0; dimension < kCardinalityDimensionCount; ++dimension) {
            const auto d = static_cast<std::size_t>(dimension);
            if (reached[d]) {
                continue;
            }
            seen[d].insert(valueOf(*hit, dimension));
            reached[d] = seen[d].size() == cardinality.limit(dimension);
        }
    }
    for (const bool r : reached) {
        if (!r) {
            return false;
        }
    }
    return true;
}

// The first window of at least `count` hits, each within `interval` microseconds of the
// window's first hit, that passes the cardinality test: (first hit, position after the last
// hit), with the cursor moved to the second position. (end, end) with the cursor at the end
// when none qualifies.
template <class Iterator, DimensionValueOf<Iterator> ValueOf>
std::pair<Iterator, Iterator> findThresholdWindow(Iterator& cursor, Iterator end,
                                                  const Cardinality& cardinality,
                                                  std::uint64_t interval, std::uint32_t count,
                                                  ValueOf&& valueOf) {
    using incident_search_detail::withinSpan;
    if (cursor == end) {
        return {end, end};
    }
    Iterator start = cursor;
    Iterator stop = start;
    while (stop != end && withinSpan(start, stop, interval)) {
        ++stop;
    }
    for (;;) {
        if (static_cast<std::uint64_t>(std::distance(start, stop)) >= count &&
            passesCardinality(start, stop, cardinality, valueOf)) {
            cursor = stop;
            return {start, stop};
        }
        if (stop == end) {
            // Every later window is a part of this one.
            cursor = end;
            return {end, end};
        }
        ++start;
        while (stop != end && withinSpan(start, stop, interval)) {
            ++stop;
        }
    }
}

}  // namespace threshold

namespace sequence {

// The first chain of `length` steps with indexes 0, 1, 2, ... in a row, all within `maxSpan`
// microseconds of the chain's first step: (first step, position after the last step). The
// cursor is left after the last chain examined; (end, end) with the cursor at the end when
// no chain is complete.
template <class Iterator>
std::pair<Iterator, Iterator> findSequenceChain(Iterator& cursor, Iterator end, std::size_t length,
                                                std::uint64_t maxSpan) {
    using incident_search_detail::withinSpan;
    for (;;) {
        while (cursor != end && cursor->stepIndex != 0) {
            ++cursor;
        }
        if (cursor == end) {
            return {end, end};
        }
        const Iterator start = cursor;
        Iterator last = start;
        Iterator next = std::next(start);
        std::size_t chainLength = 1;
        while (next != end && next->stepIndex == last->stepIndex + 1 &&
               withinSpan(start, next, maxSpan)) {
            last = next;
            ++next;
            ++chainLength;
        }
        cursor = next;
        if (chainLength == length) {
            return {start, next};
        }
    }
}

}  // namespace sequence
}  // namespace hvr
