#include "ETWMonitorCommon/transport/HttpError.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "localisation/LocalizedString.h"

namespace {

std::string httpErrorCatalogueText(std::int32_t id, const Language* language) {
    LocalizedString text;
    addLocalizedMessage(text, id);
    return text.textFor(language);
}

}  // namespace

HttpError::HttpError(std::int32_t status)
    : std::runtime_error(fmt::format("HTTP error {}", status)), status_(status) {}

HttpErrorLocalized::HttpErrorLocalized(const JsonWriterOptions& options, std::int32_t status,
                                       std::int32_t messageId, std::int32_t descriptionId)
    : HttpError(status) {
    auto serializer = options.language
                          ? JsonSerializer(*options.language, options.compact, options.indent)
                          : JsonSerializer(options.compact, options.indent);
    const Language* language = serializer.language();
    serializer << ISerializer::beginObject << ISerializer::key("message")
               << httpErrorCatalogueText(messageId, language) << ISerializer::key("description")
               << httpErrorCatalogueText(descriptionId, language) << ISerializer::endObject;
    json_ = serializer.str();
}
