#include "ETWMonitorCommon/Utility/XmlDocument.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace utils::xml {

namespace {

// Message numbers of pugixml's status texts, indexed by pugi::xml_parse_status.
constexpr std::array<std::int32_t, 17> kStatusMessages = {
    343,  // status_ok
    339,  // status_file_not_found
    341,  // status_io_error
    344,  // status_out_of_memory
    340,  // status_internal_error
    345,  // status_unrecognized_tag
    336,  // status_bad_pi
    332,  // status_bad_comment
    331,  // status_bad_cdata
    333,  // status_bad_doctype
    335,  // status_bad_pcdata
    337,  // status_bad_start_element
    330,  // status_bad_attribute
    334,  // status_bad_end_element
    338,  // status_end_element_mismatch
    329,  // status_append_invalid_root
    342,  // status_no_document_element
};
constexpr std::int32_t kUnknownStatusMessage = 346;
constexpr std::int32_t kNoXmlMessage = 164;
constexpr std::int32_t kParseErrorMessage = 327;

std::int32_t statusMessage(pugi::xml_parse_status status) {
    const auto index = static_cast<std::size_t>(status);
    return index < kStatusMessages.size() ? kStatusMessages[index] : kUnknownStatusMessage;
}

// Nodes only know their document's root, so each loaded Document is found through
// the root it owns; an entry lives exactly as long as its Document.
class DocumentRegistry {
public:
    void add(const Document& document) {
        std::unique_lock lock(mutex_);
        documents_[document.internal_object()] = &document;
    }
    void remove(const Document& document) {
        std::unique_lock lock(mutex_);
        const auto found = documents_.find(document.internal_object());
        if (found != documents_.end() && found->second == &document) {
            documents_.erase(found);
        }
    }
    // Runs `use` with the Document owning `root` (null when it is not one of ours)
    // while the registry is locked, so the Document cannot be unregistered meanwhile.
    template <class Use>
    auto withDocument(const void* root, Use&& use) const {
        std::shared_lock lock(mutex_);
        const auto found = documents_.find(root);
        return use(found != documents_.end() ? found->second : nullptr);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<const void*, const Document*> documents_;
};

DocumentRegistry& registry() {
    static DocumentRegistry instance;
    return instance;
}

// UTF-8 length of one code point, as pugixml writes it.
std::size_t utf8Length(std::uint32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

std::uint32_t readUnit(const unsigned char* bytes, std::size_t width, bool bigEndian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = bigEndian ? i : width - 1 - i;
        value = (value << 8) | bytes[at];
    }
    return value;
}

// pugixml parses a UTF-8 copy of the text and reports byte offsets into that copy.
// Walking the original text the way pugixml converted it turns such an offset into
// a count of code points: UTF-16 pairs count once, and unpaired surrogates, which
// pugixml drops, count not at all.
std::int64_t countCharacters(const std::string& source, pugi::xml_encoding encoding,
                             std::size_t byteOffset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(source.data());
    const std::size_t size = source.size();
    std::size_t utf8Bytes = 0;
    std::int64_t characters = 0;
    switch (encoding) {
        case pugi::encoding_utf16_le:
        case pugi::encoding_utf16_be: {
            const bool bigEndian = encoding == pugi::encoding_utf16_be;
            std::size_t at = 0;
            while (utf8Bytes < byteOffset && at + 2 <= size) {
                const std::uint32_t unit = readUnit(bytes + at, 2, bigEndian);
                at += 2;
                if (unit >= 0xD800 && unit < 0xDC00 && at + 2 <= size) {
                    const std::uint32_t next = readUnit(bytes + at, 2, bigEndian);
                    if (next >= 0xDC00 && next < 0xE000) {
                        at += 2;
                        utf8Bytes += 4;
                        ++characters;
                    }
                } else if (unit < 0xD800 || unit >= 0xE000) {
                    utf8Bytes += utf8Length(unit);
                    ++characters;
                }
            }
            return characters;
        }
        case pugi::encoding_utf32_le:
        case pugi::encoding_utf32_be: {
            const bool bigEndian = encoding == pugi::encoding_utf32_be;
            for (std::size_t at = 0; utf8Bytes < byteOffset && at + 4 <= size; at += 4) {
                utf8Bytes += utf8Length(readUnit(bytes + at, 4, bigEndian));
                ++characters;
            }
            return characters;
        }
        case pugi::encoding_latin1:
            for (std::size_t at = 0; utf8Bytes < byteOffset && at < size; ++at) {
                utf8Bytes += bytes[at] < 0x80 ? 1 : 2;
                ++characters;
            }
            return characters;
        default:
            // UTF-8 is parsed as given: count the bytes that start a character.
            for (std::size_t at = 0; at < byteOffset && at < size; ++at) {
                characters += (bytes[at] & 0xC0) != 0x80 ? 1 : 0;
            }
            return characters;
    }
}

}  // namespace

Document::Document() = default;

Document::~Document() {
    registry().remove(*this);
}

std::int64_t Document::characterOffset(std::ptrdiff_t byteOffset) const {
    if (byteOffset < 0) {
        return -1;
    }
    return countCharacters(source_, encoding_, static_cast<std::size_t>(byteOffset));
}

std::unique_ptr<Document> loadDocument(const void* text, std::size_t size, unsigned int options) {
    if (text == nullptr) {
        throw ParsingError(kNoXmlMessage);
    }
    auto document = std::make_unique<Document>();
    const pugi::xml_parse_result result =
        document->load_buffer(text, size, options, pugi::encoding_auto);
    document->source_.assign(static_cast<const char*>(text), size);
    document->encoding_ = result.encoding;
    if (result.status != pugi::status_ok) {
        LocalizedString status;
        addLocalizedMessage(status, statusMessage(result.status));
        LocalizedString message;
        addLocalizedMessage(message, kParseErrorMessage, std::move(status),
                            static_cast<long>(document->characterOffset(result.offset)));
        throw ParsingError(std::move(message));
    }
    registry().add(*document);
    return document;
}

bool isComment(const pugi::xml_node& node) {
    return node.type() == pugi::node_comment;
}

std::int64_t nodeOffset(const pugi::xml_node& node) {
    if (!node) {
        return 0;
    }
    const std::ptrdiff_t byteOffset = node.offset_debug();
    return registry().withDocument(node.root().internal_object(),
                                   [byteOffset](const Document* document) -> std::int64_t {
                                       if (document == nullptr || byteOffset < 0) {
                                           return byteOffset < 0 ? -1 : byteOffset;
                                       }
                                       return document->characterOffset(byteOffset);
                                   });
}

std::wstring nodeText(const pugi::xml_node& node) {
    return utils::utf8ToWide(node.text().get());
}

bool hasText(const pugi::xml_node& node) {
    return !nodeText(node).empty();
}

pugi::xml_node skipComments(const pugi::xml_node& node) {
    pugi::xml_node current = node;
    while (current && isComment(current)) {
        current = current.next_sibling();
    }
    return current;
}

}  // namespace utils::xml
