#pragma once
// Loading XML text into a pugixml document, and the small node helpers the XML
// readers share.
//
// pugixml is used in its narrow (UTF-8) form. Texts leave these helpers as wide
// strings, and every offset they give is a character offset in the loaded text (a
// character being one Unicode code point, whatever the text's encoding), never a
// byte offset. For that the document keeps a copy of the text it was parsed from:
// nodes of a Document made by loadDocument have character offsets; nodes of any
// other pugixml document get pugixml's own byte offsets, which agree only for ASCII
// text. Reloading a Document through pugixml's own load functions leaves its offsets
// referring to the first text.
//
// Thread safety: as pugixml's; different documents may be used from different
// threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/XmlParsingError.h"

namespace utils::xml {

class Document : public pugi::xml_document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The character offset of pugixml's byte offset `byteOffset` into this document's
    // text; a negative offset (pugixml cannot tell) stays -1.
    std::int64_t characterOffset(std::ptrdiff_t byteOffset) const;

private:
    friend std::unique_ptr<Document> loadDocument(const void*, std::size_t, unsigned int);

    std::string source_;  // the bytes as given, in `encoding_`
    pugi::xml_encoding encoding_ = pugi::encoding_utf8;
};

// Parses `size` bytes at `text` with `options` (pugi::parse_*), detecting the
// encoding. A null `text` throws ParsingError with message 164 "No XML code found";
// text that does not parse throws ParsingError with message 327 "Parse error: "{0}",
// position: {1}" holding pugixml's status text and the character offset where parsing
// stopped (data 0). Nothing is kept of a document that failed.
std::unique_ptr<Document> loadDocument(const void* text, std::size_t size,
                                       unsigned int options = pugi::parse_default);

bool isComment(const pugi::xml_node& node);

// 0 for an empty node handle, -1 when pugixml cannot tell (a node added after
// loading), otherwise the node's character offset in the loaded text.
std::int64_t nodeOffset(const pugi::xml_node& node);

// The node's own value for a text or CDATA node, otherwise the value of its first
// text or CDATA child; empty when there is none or it is not valid UTF-8.
std::wstring nodeText(const pugi::xml_node& node);
bool hasText(const pugi::xml_node& node);

// The node itself, or the first following sibling that is not a comment (an empty
// handle when there is none).
pugi::xml_node skipComments(const pugi::xml_node& node);

}  // namespace utils::xml
