#include "endpoint/LegacyXmlMessages.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace {

const std::string& legacyProductElement() {
    static const std::string element = fmt::format(
        "<PRODUCT VERSION=\"{}\" DXCODE=\"{:x}\" TYPE=\"{}\" CODE=\"{:x}\" "
        "RESERVED=\"{}\"></PRODUCT>",
        build_info::versionString(), build_info::productDxCode(), build_info::productType(),
        build_info::productCode(), 0);
    return element;
}

std::string joinLegacyPieces(const std::vector<std::string>& pieces) {
    std::string joined;
    for (const std::string& piece : pieces) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += piece;
    }
    return joined;
}

pugi::xml_attribute legacyAttribute(const pugi::xml_node& node, std::string_view name) {
    return node.attribute(std::string(name).c_str());
}

}  // namespace

LegacyRequestMessage& LegacyRequestMessage::addHexAttribute(std::string_view name,
                                                            std::uint64_t value) {
    attributes.push_back(fmt::format("{}=\"{:x}\"", name, value));
    return *this;
}

LegacyRequestMessage& LegacyRequestMessage::addTextAttribute(std::string_view name,
                                                             const std::string& text) {
    attributes.push_back(fmt::format("{}=\"{}\"", name, utils::xmlEscape(text)));
    return *this;
}

LegacyRequestMessage& LegacyRequestMessage::addHashAttribute(std::string_view name,
                                                             const std::uint8_t* bytes,
                                                             std::size_t length) {
    attributes.push_back(fmt::format("{}=\"{}\"", name, utils::toHex(bytes, length, false, 0)));
    return *this;
}

LegacyRequestMessage& LegacyRequestMessage::addModuleIdentifier(
    const UniqueModuleIdentifier& identifier) {
    const bool hasSha1 = identifier.sha1().isValid();
    if (hasSha1) {
        addHashAttribute("VALUE", identifier.sha1().buffer().data(), 20);
    }
    if (identifier.sha256().isValid()) {
        addHashAttribute(hasSha1 ? "VALUEX" : "VALUE", identifier.sha256().buffer().data(), 32);
    }
    return *this;
}

LegacyRequestMessage& LegacyRequestMessage::addVersionId(std::uint64_t value) {
    return addHexAttribute("VERSIONID", value);
}

LegacyRequestMessage& LegacyRequestMessage::addFunction(const std::string& name) {
    return addTextAttribute("FUNCTION", name);
}

LegacyRequestMessage& LegacyRequestMessage::addBodyDocument(const pugi::xml_document& document) {
    std::ostringstream printed;
    document.save(printed, "", pugi::format_raw | pugi::format_no_declaration);
    body.push_back(printed.str());
    return *this;
}

LegacyRequestMessage newLegacyCommand(std::uint32_t commandId) {
    LegacyRequestMessage message;
    message.addHexAttribute("HVCMDID", commandId);
    return message;
}

std::string toRequestText(const LegacyRequestMessage& message, bool withProduct) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><NORV><MESSAGE VERSION=\"1\"><REQUEST "
        "PLUGIN=\"{:04x}\"{}{}>{}</REQUEST>{}</MESSAGE></NORV>",
        message.plugin, message.attributes.empty() ? "" : " ", joinLegacyPieces(message.attributes),
        joinLegacyPieces(message.body), withProduct ? legacyProductElement() : std::string());
}

std::unique_ptr<pugi::xml_document> parseLegacyReply(std::string_view text) {
    auto document = std::make_unique<pugi::xml_document>();
    if (!document->load_buffer(text.data(), text.size(), pugi::parse_default,
                               pugi::encoding_auto)) {
        document->reset();
    }
    return document;
}

pugi::xml_node selectNode(const pugi::xml_document& document, const char* path) {
    try {
        return document.select_node(path).node();
    } catch (const pugi::xpath_exception&) {
        return {};
    }
}

std::optional<std::wstring> nodeText(const pugi::xml_node& node, std::string_view name) {
    const std::optional<std::string> text = nodeTextUtf8(node, name);
    if (!text) {
        return std::nullopt;
    }
    return pugi::as_wide(*text);
}

std::optional<std::string> nodeTextUtf8(const pugi::xml_node& node, std::string_view name) {
    // pugixml keeps its texts in UTF-8 (not built for wide characters): these are its bytes.
    if (!node) {
        return std::nullopt;
    }
    if (name.empty()) {
        return std::string(node.text().get());
    }
    const pugi::xml_attribute attribute = legacyAttribute(node, name);
    if (!attribute) {
        return std::nullopt;
    }
    return std::string(attribute.value());
}

std::optional<std::string> selectNodeTextUtf8(const pugi::xml_document& document, const char* path,
                                              std::string_view name) {
    return nodeTextUtf8(selectNode(document, path), name);
}

std::optional<std::uint32_t> readHex32(const pugi::xml_node& node, std::string_view name) {
    const std::optional<std::string> text = nodeTextUtf8(node, name);
    if (!text) {
        return std::nullopt;
    }
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 16);
    if (end == begin || *end != '\0' || errno == ERANGE || value > 0xFFFFFFFFUL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> readHex64(const pugi::xml_node& node, std::string_view name) {
    const std::optional<std::string> text = nodeTextUtf8(node, name);
    if (!text) {
        return std::nullopt;
    }
    std::size_t used = 0;
    const unsigned long long value = std::stoull(*text, &used, 16);
    if (used != text->size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> readStatus(const pugi::xml_document& document) {
    return readHex32(selectNode(document, "NORV"), "STATUS");
}

UniqueModuleIdentifier moduleIdentifierFromBase64(std::string_view text) {
    std::string bytes;
    try {
        bytes = base64::decode(text.data(), text.size());
    } catch (const base64::decode_error&) {
        return {};
    }
    if (bytes.size() == 20) {
        std::array<std::uint8_t, 20> sha1{};
        std::memcpy(sha1.data(), bytes.data(), sha1.size());
        return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)), Sha256Hash());
    }
    if (bytes.size() == 32) {
        std::array<std::uint8_t, 32> sha256{};
        std::memcpy(sha256.data(), bytes.data(), sha256.size());
        return UniqueModuleIdentifier(Sha1Hash(), Sha256Hash(StaticBufferHash<32>(sha256)));
    }
    return {};
}
