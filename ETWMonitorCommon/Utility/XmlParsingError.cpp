#include "ETWMonitorCommon/Utility/XmlParsingError.h"

#include <utility>

namespace utils::xml {

namespace {

LocalizedString messageOf(std::int32_t messageNumber) {
    LocalizedString message;
    addLocalizedMessage(message, messageNumber);
    return message;
}

}  // namespace

ParsingError::ParsingError(std::int32_t messageNumber)
    : LocalizedExceptionBase(messageOf(messageNumber)) {}

ParsingError::ParsingError(LocalizedString message) : LocalizedExceptionBase(std::move(message)) {}

ParsingError::ParsingError(LocalizedString message, std::uint64_t data)
    : LocalizedExceptionBase(std::move(message)), data_(data) {}

NotForThisStructError::NotForThisStructError(LocalizedString message)
    : ParsingError(std::move(message)) {}

}  // namespace utils::xml
