#pragma once
// Exceptions that carry an HTTP status: `HttpError` with the text "HTTP error <status>", and
// `HttpErrorLocalized`, which also carries a JSON object with a translated "message" and
// "description" for the reply body.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "localisation/Language.h"

class HttpError : public std::runtime_error {
public:
    explicit HttpError(std::int32_t status);
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

// How the JSON of a localised error is written: the language of its texts (none: the default
// language), compact or laid out with `indent`.
struct JsonWriterOptions {
    std::optional<Language> language;
    bool compact = true;
    std::string indent;
};

class HttpErrorLocalized : public HttpError {
public:
    // Both ids are numbers of the message catalogue whose texts take no values.
    HttpErrorLocalized(const JsonWriterOptions& options, std::int32_t status,
                       std::int32_t messageId, std::int32_t descriptionId);
    const std::string& json() const { return json_; }

private:
    std::string json_;
};
