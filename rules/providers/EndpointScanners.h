#pragma once
// The detecting components of the endpoint security products, as the "Scanner" values of
// rules name them. Every component id is named twice: rows 0 to 69 with a descriptive name,
// rows 70 to 139, in the same order, with its short upper-case code (for a few components
// both names are the same). Ids with highest byte 1 belong to the desktop products, with
// highest byte 2 to the Unix products; 0x11000 is the response agent itself and 0x11200 the
// cloud sandbox. A name is looked up whole, without regard to case, first row first.
//
// Immutable; may be read from any thread.

#include "ETWMonitorCommon/events/NameTables.h"

namespace rules {

EnumNameTable scannerNameTable();

}  // namespace rules
