#pragma once
// One problem found while reading a document: where it is and what it is, as a message
// that is rendered later in the reader's language. Readers collect these instead of
// throwing, so that one pass reports every problem.

#include <cstdint>

#include "localisation/LocalizedString.h"

namespace utils {

struct ErrorInfo {
    // Character offset of the offending node in the parsed text; -1 when the XML library
    // cannot tell, 0 when no node applies.
    std::int64_t position = 0;
    LocalizedString message;
};

}  // namespace utils
