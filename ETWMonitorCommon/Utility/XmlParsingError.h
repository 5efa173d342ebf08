#pragma once
// The exceptions of XML reading: a document that cannot be parsed, or an element that
// a reader cannot accept. Thrown by value, caught by reference as
// utils::xml::ParsingError (or std::logic_error / std::exception).

#include <cstdint>
#include <stdexcept>

#include "ETWMonitorCommon/Utility/LocalizedException.h"

namespace utils::xml {

class ParsingError : public LocalizedExceptionBase<std::logic_error, void> {
public:
    // Message `messageNumber` without values.
    explicit ParsingError(std::int32_t messageNumber);
    explicit ParsingError(LocalizedString message);
    // `data`: the character offset of the offending node in the XML text, all bits set
    // when the XML library cannot tell.
    ParsingError(LocalizedString message, std::uint64_t data);

    // 0 when no position was given.
    std::uint64_t getData() const { return data_; }

private:
    std::uint64_t data_ = 0;
};

// An element that belongs to a different structure than the reader expected.
class NotForThisStructError : public ParsingError {
public:
    explicit NotForThisStructError(LocalizedString message);
};

}  // namespace utils::xml
