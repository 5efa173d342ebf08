#pragma once
// The XML texts of the legacy path to the endpoint product's main daemon: building request
// texts and reading replies.
//
// A request is one element REQUEST with a PLUGIN attribute and the command's attributes,
// inside <NORV><MESSAGE VERSION="1">, optionally followed by the agent's PRODUCT element;
// no line breaks, no indentation. Text attribute values are XML-escaped; numbers are written
// in lower-case hexadecimal, hashes and bytes in upper-case hexadecimal.
//
// A reply is an XML document whose root NORV carries the product's result code in STATUS
// (hexadecimal); what a command returns sits in further attributes of the root or in
// elements reached by XPath. Reading never throws, except readHex64 on a text that is not a
// number or out of range. The reply documents are pugixml's: include <pugixml.hpp> to use
// them (kept out of here, this header is included widely enough).
//
// Plain functions; the only shared state is the product element, built once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UniqueModuleIdentifier;

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

// The plug-in number of the endpoint commands, and of the self-protection function call.
inline constexpr std::uint32_t kLegacyCommandPlugin = 0x1000004;
inline constexpr std::uint32_t kLegacyFunctionPlugin = 0x1000001;

struct LegacyRequestMessage {
    // Each a complete attribute: name="value".
    std::vector<std::string> attributes;
    // XML fragments placed inside REQUEST.
    std::vector<std::string> body;
    std::uint32_t plugin = kLegacyCommandPlugin;

    LegacyRequestMessage& addHexAttribute(std::string_view name, std::uint64_t value);
    LegacyRequestMessage& addTextAttribute(std::string_view name, const std::string& text);
    // 20 or 32 bytes as upper-case hexadecimal.
    LegacyRequestMessage& addHashAttribute(std::string_view name, const std::uint8_t* bytes,
                                           std::size_t length);
    // VALUE = the SHA-1 when present; the SHA-256 as VALUEX after a SHA-1, else as VALUE.
    LegacyRequestMessage& addModuleIdentifier(const UniqueModuleIdentifier& identifier);
    LegacyRequestMessage& addVersionId(std::uint64_t value);
    LegacyRequestMessage& addFunction(const std::string& name);
    // The document printed without declaration, indentation or line breaks.
    LegacyRequestMessage& addBodyDocument(const pugi::xml_document& document);
};

// A message for plug-in 0x1000004 whose only attribute is HVCMDID.
LegacyRequestMessage newLegacyCommand(std::uint32_t commandId);

// The request text, with the agent's PRODUCT element after REQUEST when asked.
std::string toRequestText(const LegacyRequestMessage& message, bool withProduct);

// The reply parsed with pugixml's defaults and automatic encoding detection; a text that does
// not parse gives an empty document.
std::unique_ptr<pugi::xml_document> parseLegacyReply(std::string_view text);
// The first node the XPath expression selects; an empty node when none (or a bad expression).
pugi::xml_node selectNode(const pugi::xml_document& document, const char* path);
// The named attribute's value (none when the node or the attribute is missing); with an
// empty name the node's first text or CDATA child (empty when there is none).
std::optional<std::wstring> nodeText(const pugi::xml_node& node, std::string_view name);
std::optional<std::string> nodeTextUtf8(const pugi::xml_node& node, std::string_view name);
std::optional<std::string> selectNodeTextUtf8(const pugi::xml_document& document, const char* path,
                                              std::string_view name);
// The attribute read by strtoul in base 16: present only when the whole text was used and
// the value fits in 32 bits.
std::optional<std::uint32_t> readHex32(const pugi::xml_node& node, std::string_view name);
// The same in 64 bits; none for a missing attribute; a text that is no number or out of
// range throws std::invalid_argument or std::out_of_range.
std::optional<std::uint64_t> readHex64(const pugi::xml_node& node, std::string_view name);
// readHex32 of STATUS on the root NORV.
std::optional<std::uint32_t> readStatus(const pugi::xml_document& document);

// 20 decoded bytes: that SHA-1 only; 32: that SHA-256 only; anything else, or no base64:
// neither hash.
UniqueModuleIdentifier moduleIdentifierFromBase64(std::string_view text);
