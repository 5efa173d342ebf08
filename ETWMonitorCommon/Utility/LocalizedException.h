#pragma once
// Exceptions whose message may be shown to users. They carry the message as a
// LocalizedString, so a catcher can render it in the user's language through
// LocalizedException::localizedMessage, and they are ordinary standard exceptions
// whose what() holds the English text for logs.

#include <utility>

#include "localisation/LocalizedString.h"

class LocalizedException {
public:
    virtual ~LocalizedException() = default;
    virtual const LocalizedString& localizedMessage() const { return message_; }

protected:
    explicit LocalizedException(LocalizedString message) : message_(std::move(message)) {}
    LocalizedException(const LocalizedException&) = default;
    LocalizedException& operator=(const LocalizedException&) = default;

private:
    LocalizedString message_;
};

// A standard exception (first base) that is also a LocalizedException. The message is
// rendered in the default language once, at construction, for what(); a message whose
// fields do not match its values throws fmt::format_error from here.
template <class StandardException, class Tag = void>
class LocalizedExceptionBase : public StandardException, public LocalizedException {
public:
    explicit LocalizedExceptionBase(LocalizedString message)
        : StandardException(message.defaultText()), LocalizedException(std::move(message)) {}
};
