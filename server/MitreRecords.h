#pragma once
// MITRE ATT&CK techniques as rules and detections carry them. Plain values, light enough for
// the data-access interface to hand them out by value; their JSON writers are in
// server/records/ProcessRecords.h.

#include <cstdint>
#include <string>

namespace da {

// A MITRE ATT&CK technique or tactic.
struct MitreField {
    std::string id;
    std::string name;

    friend bool operator==(const MitreField&, const MitreField&) = default;
};

// A technique with the number of detections that carry it; JSON "mitreId", "name", "count".
struct MitreFieldCount {
    std::int64_t count = 0;
    std::string mitreId;
    std::string name;
};
// The same record where the rule operations count techniques behind detections.
using MitreTechniqueCount = MitreFieldCount;

}  // namespace da
