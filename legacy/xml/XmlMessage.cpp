#include "legacy/xml/XmlMessage.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "legacy/xml/XmlNodes.h"

namespace {

constexpr const wchar_t* kXmlValueTypeNames[] = {L"EMPTY",   L"DWORD", L"STRING", L"BINARY",
                                                 L"SUBNODE", L"PASS",  L"XML",    L"ULONGLONG"};
constexpr std::size_t kXmlMessageNameCapacity = 64;
constexpr std::size_t kXmlMessageTypeCapacity = 32;
constexpr std::size_t kXmlCopyNameCapacity = 51;
constexpr std::size_t kXmlCopyFirstValue = 1024;

bool messageNodeName(XmlDocument* document, _XML_NODE* node, wchar_t* name, std::size_t capacity) {
    std::uint64_t size = capacity;
    return XmlGetAttribute(document, node, L"NAME", name, &size) == 0;
}

// The first NODE child whose NAME equals the name.
_XML_NODE* messageFirstNamed(XmlDocument* document, _XML_NODE* parent, const wchar_t* name) {
    if (document == nullptr || parent == nullptr || name == nullptr) {
        return nullptr;
    }
    std::uint64_t cursor = 0;
    wchar_t stored[kXmlMessageNameCapacity];
    while (_XML_NODE* node = XmlFindChildElement(parent, L"NODE", &cursor, 0)) {
        if (messageNodeName(document, node, stored, kXmlMessageNameCapacity) &&
            XmlNamesEqual(stored, name)) {
            return node;
        }
    }
    return nullptr;
}

wchar_t messageLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool messagePatternMatches(const wchar_t* pattern, const wchar_t* name) {
    const wchar_t* star = std::wcschr(pattern, L'*');
    if (star == nullptr) {
        return XmlNamesEqual(pattern, name);
    }
    for (const wchar_t* p = pattern; p != star; ++p, ++name) {
        if (*name == 0 || messageLower(*p) != messageLower(*name)) {
            return false;
        }
    }
    return true;
}

_XML_NODE* messageNewNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int type) {
    _XML_NODE* node = XmlAddChildElement(document, parent, L"NODE");
    if (node == nullptr || XmlSetAttribute(document, node, L"NAME", name) != 0 ||
        XmlSetAttribute(document, node, L"TYPE", kXmlValueTypeNames[type]) != 0) {
        return nullptr;
    }
    return node;
}

_XML_NODE* messageGetOrAdd(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int mode,
                           int type) {
    if (document == nullptr || parent == nullptr || name == nullptr || mode < 1 || mode > 4) {
        return nullptr;
    }
    _XML_NODE* found = messageFirstNamed(document, parent, name);
    if (found != nullptr && XmlMessageNodeType(document, found) != type) {
        found = nullptr;
    }
    switch (mode) {
        case 1:
            return found != nullptr ? nullptr : messageNewNode(document, parent, name, type);
        case 2:
            return messageNewNode(document, parent, name, type);
        case 3:
            return found;
        default:
            return found != nullptr ? found : messageNewNode(document, parent, name, type);
    }
}

// The first NODE with the name, created with NAME when missing.
_XML_NODE* messageValueNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name) {
    _XML_NODE* node = messageFirstNamed(document, parent, name);
    if (node == nullptr && document != nullptr && parent != nullptr && name != nullptr) {
        node = XmlAddChildElement(document, parent, L"NODE");
        if (node != nullptr && XmlSetAttribute(document, node, L"NAME", name) != 0) {
            return nullptr;
        }
    }
    return node;
}

// The first NODE with the name, when it has the type.
_XML_NODE* messageTypedNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                            int type) {
    _XML_NODE* node = messageFirstNamed(document, parent, name);
    return node != nullptr && XmlMessageNodeType(document, node) == type ? node : nullptr;
}

XmlMessage* messageOver(XmlDocument* document, _XML_NODE* data) {
    auto* message = static_cast<XmlMessage*>(std::malloc(sizeof(XmlMessage)));
    if (message == nullptr) {
        XmlClose(document);
        return nullptr;
    }
    message->document = document;
    message->data = data;
    return message;
}

}  // namespace

XmlMessage* XmlMessageCreate(const wchar_t* name, std::uint32_t pluginId) {
    if (name == nullptr) {
        return nullptr;
    }
    XmlDocument* document = XmlCreateDocument(0);
    _XML_NODE* root = XmlCreateRoot(document, L"TALV_COMM");
    _XML_NODE* item = XmlAddChildElement(document, root, L"ITEM");
    bool ok = item != nullptr && XmlSetAttribute(document, item, L"NAME", name) == 0 &&
              (pluginId == 0 || XmlSetAttributeHex(document, item, L"PLUGIN", pluginId) == 0);
    _XML_NODE* data = ok ? XmlAddChildElement(document, item, L"DATA") : nullptr;
    if (data == nullptr) {
        XmlClose(document);
        return nullptr;
    }
    return messageOver(document, data);
}

XmlMessage* XmlMessageParse(const char* text, std::int64_t length, wchar_t* nameBuffer,
                            std::uint64_t nameCapacity, int copy) {
    if (text == nullptr) {
        return nullptr;
    }
    XmlDocument* parsed = XmlCreateDocument(0);
    if (parsed == nullptr) {
        return nullptr;
    }
    XmlDocument* document = parsed;
    _XML_NODE* item = nullptr;
    if (XmlParseBuffer(parsed, text, length, kXmlDepthLimit) == 0) {
        item = XmlFindChildElement(XmlGetRoot(parsed), L"ITEM", nullptr, 0);
    }
    if (item != nullptr && copy != 0) {
        document = XmlCreateDocument(0);
        _XML_NODE* root = XmlCreateRoot(document, L"TALV_COMM");
        _XML_NODE* copied = XmlAddChildElement(document, root, L"ITEM");
        if (copied == nullptr || XmlCopyChildren(document, copied, parsed, item) != 0) {
            copied = nullptr;
        }
        XmlClose(parsed);
        item = copied;
    }
    bool ok = item != nullptr;
    if (ok && nameBuffer != nullptr) {
        std::uint64_t size = nameCapacity;
        ok = XmlGetAttribute(document, item, L"NAME", nameBuffer, &size) == 0;
    }
    _XML_NODE* data = ok ? XmlFindChildElement(item, L"DATA", nullptr, 0) : nullptr;
    if (data == nullptr) {
        XmlClose(document);
        return nullptr;
    }
    return messageOver(document, data);
}

bool XmlMessageSerialize(XmlMessage* message, char* buffer, std::uint64_t* size) {
    if (size == nullptr) {
        return false;
    }
    if (message == nullptr) {
        *size = 0;
        return false;
    }
    const int result = XmlSerialize(message->document, XmlGetRoot(message->document), buffer, size);
    if (result == 1) {
        *size = 0;
    }
    return result == 0;
}

void XmlMessageFree(XmlMessage* message) {
    if (message != nullptr) {
        XmlClose(message->document);
        std::free(message);
    }
}

int XmlMessageNodeType(XmlDocument* document, _XML_NODE* node) {
    wchar_t type[kXmlMessageTypeCapacity];
    std::uint64_t size = kXmlMessageTypeCapacity;
    if (XmlGetAttribute(document, node, L"TYPE", type, &size) != 0) {
        return kXmlValueEmpty;
    }
    for (int index = 0; index < 8; ++index) {
        if (XmlNamesEqual(type, kXmlValueTypeNames[index])) {
            return index;
        }
    }
    return kXmlValueEmpty;
}

bool XmlMessageFindNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* pattern,
                        std::uint64_t* cursor, wchar_t* name, std::size_t nameCapacity, int* type,
                        _XML_NODE** node) {
    if (document == nullptr || parent == nullptr) {
        return false;
    }
    wchar_t stored[kXmlMessageNameCapacity];
    while (_XML_NODE* found = XmlFindChildElement(parent, L"NODE", cursor, 0)) {
        if (!messageNodeName(document, found, stored, kXmlMessageNameCapacity)) {
            continue;
        }
        if (pattern != nullptr && !messagePatternMatches(pattern, stored) &&
            !messagePatternMatches(stored, pattern)) {
            continue;
        }
        if (name != nullptr && nameCapacity != 0) {
            std::wcsncpy(name, stored, nameCapacity - 1);
            name[nameCapacity - 1] = 0;
        }
        if (type != nullptr) {
            *type = XmlMessageNodeType(document, found);
        }
        if (node != nullptr) {
            *node = found;
        }
        return true;
    }
    return false;
}

bool XmlMessageHasNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* pattern) {
    std::uint64_t cursor = 0;
    return XmlMessageFindNode(document, parent, pattern, &cursor, nullptr, 0, nullptr, nullptr);
}

_XML_NODE* XmlMessageFindNamedNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name) {
    return messageFirstNamed(document, parent, name);
}

bool XmlMessageGetValueText(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                            int* type, wchar_t* buffer, std::uint64_t* size) {
    _XML_NODE* node = messageFirstNamed(document, parent, name);
    if (node == nullptr || size == nullptr) {
        return false;
    }
    if (type != nullptr) {
        *type = XmlMessageNodeType(document, node);
    }
    if (buffer == nullptr && XmlFindAttribute(node, L"VALUE", nullptr, nullptr) == nullptr) {
        *size = 0;
        return true;
    }
    return XmlGetAttribute(document, node, L"VALUE", buffer, size) == 0;
}

bool XmlMessageGetValue(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int* type,
                        void* output, std::uint64_t* size) {
    if (size == nullptr) {
        return false;
    }
    _XML_NODE* node = messageFirstNamed(document, parent, name);
    const int kind = node != nullptr ? XmlMessageNodeType(document, node) : kXmlValueEmpty;
    if (type != nullptr) {
        *type = kind;
    }
    bool ok = false;
    if (node != nullptr && output != nullptr) {
        switch (kind) {
            case kXmlValueDword: {
                if (*size < 4) {
                    *size = 4;
                    return false;
                }
                std::uint32_t value = 0;
                ok = XmlGetAttributeHex(document, node, L"VALUE", &value) == 0;
                if (ok) {
                    std::memcpy(output, &value, 4);
                    *size = 4;
                }
                break;
            }
            case kXmlValueString:
                ok = XmlGetAttributeString(document, node, L"VALUE", static_cast<char*>(output),
                                           size) == 0;
                break;
            case kXmlValuePass:
                ok = XmlGetAttributePass(document, node, L"VALUE", static_cast<char*>(output),
                                         size) == 0;
                break;
            case kXmlValueBinary:
                ok = XmlGetAttributeBinary(document, node, L"VALUE",
                                           static_cast<std::uint8_t*>(output), size) == 0;
                break;
            default:
                break;
        }
    }
    if (!ok) {
        *size = 0;
    }
    return ok;
}

namespace {

bool messageGetTyped(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int wanted,
                     void* output, std::uint64_t* size) {
    if (size == nullptr) {
        return false;
    }
    if (messageTypedNode(document, parent, name, wanted) == nullptr) {
        *size = 0;
        return false;
    }
    return XmlMessageGetValue(document, parent, name, nullptr, output, size);
}

}  // namespace

bool XmlMessageGetString(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                         char* output, std::uint64_t* size) {
    return messageGetTyped(document, parent, name, kXmlValueString, output, size);
}

bool XmlMessageGetPass(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, char* output,
                       std::uint64_t* size) {
    return messageGetTyped(document, parent, name, kXmlValuePass, output, size);
}

bool XmlMessageGetBinary(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                         std::uint8_t* output, std::uint64_t* size) {
    return messageGetTyped(document, parent, name, kXmlValueBinary, output, size);
}

bool XmlMessageGetDword(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                        std::uint32_t* value) {
    _XML_NODE* node = messageTypedNode(document, parent, name, kXmlValueDword);
    return node != nullptr && XmlGetAttributeHex(document, node, L"VALUE", value) == 0;
}

bool XmlMessageGetUInt64(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                         std::uint64_t* value) {
    _XML_NODE* node = messageTypedNode(document, parent, name, kXmlValueUInt64);
    return node != nullptr && XmlGetAttributeHex64(document, node, L"VALUE", value) == 0;
}

_XML_NODE* XmlMessageGetOrAddSubnode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                                     int mode) {
    return messageGetOrAdd(document, parent, name, mode, kXmlValueSubnode);
}

_XML_NODE* XmlMessageGetOrAddXmlNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                                     int mode) {
    return messageGetOrAdd(document, parent, name, mode, kXmlValueXml);
}

_XML_NODE* XmlMessageAddSubnode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name) {
    return messageGetOrAdd(document, parent, name, 2, kXmlValueSubnode);
}

_XML_NODE* XmlMessageAddXmlNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name) {
    return messageGetOrAdd(document, parent, name, 2, kXmlValueXml);
}

bool XmlMessagePutValueText(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int type,
                            const wchar_t* text) {
    if (type < 0 || type > 7) {
        return false;
    }
    _XML_NODE* node = messageValueNode(document, parent, name);
    if (node == nullptr) {
        return false;
    }
    if (type != kXmlValueEmpty && type != kXmlValueSubnode && type != kXmlValueXml &&
        (text == nullptr || XmlSetAttribute(document, node, L"VALUE", text) != 0)) {
        return false;
    }
    return XmlSetAttribute(document, node, L"TYPE", kXmlValueTypeNames[type]) == 0;
}

bool XmlMessagePutValue(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int type,
                        const void* data, std::uint64_t size) {
    if (type < 0 || type > 7) {
        return false;
    }
    _XML_NODE* node = messageValueNode(document, parent, name);
    if (node == nullptr) {
        return false;
    }
    if (type == kXmlValueEmpty) {
        return true;
    }
    bool ok = false;
    switch (type) {
        case kXmlValueDword:
            if (data != nullptr && size >= 4) {
                std::uint32_t value;
                std::memcpy(&value, data, 4);
                ok = XmlSetAttributeHex(document, node, L"VALUE", value) == 0;
            }
            break;
        case kXmlValueUInt64:
            if (data != nullptr && size >= 8) {
                std::uint64_t value;
                std::memcpy(&value, data, 8);
                ok = XmlSetAttributeHex64(document, node, L"VALUE", value) == 0;
            }
            break;
        case kXmlValueString:
            ok = data != nullptr && XmlSetAttributeString(document, node, L"VALUE",
                                                          static_cast<const char*>(data)) == 0;
            break;
        case kXmlValueBinary:
            ok = XmlSetAttributeBinary(document, node, L"VALUE", data,
                                       static_cast<std::size_t>(size)) == 0;
            break;
        case kXmlValuePass:
            ok = data != nullptr &&
                 XmlSetAttributePass(document, node, L"VALUE", static_cast<const char*>(data)) == 0;
            break;
        default:
            break;
    }
    // TYPE is written even when the value step failed, as the peer's layout does.
    const bool typed = XmlSetAttribute(document, node, L"TYPE", kXmlValueTypeNames[type]) == 0;
    return ok && typed;
}

bool XmlMessageCopyNodes(XmlDocument* destination, _XML_NODE* destinationParent,
                         XmlDocument* source, _XML_NODE* sourceParent, int overwrite, int recurse,
                         int copyOtherElements, int newSubnode) {
    if (destination == nullptr || destinationParent == nullptr || source == nullptr ||
        sourceParent == nullptr) {
        return false;
    }
    try {
        std::vector<wchar_t> value(kXmlCopyFirstValue);
        wchar_t name[kXmlCopyNameCapacity];
        std::uint64_t cursor = 0;
        while (_XML_NODE* node = XmlFindChildElement(sourceParent, L"NODE", &cursor, 0)) {
            if (!messageNodeName(source, node, name, kXmlCopyNameCapacity)) {
                continue;
            }
            if (overwrite == 0 && messageFirstNamed(destination, destinationParent, name)) {
                continue;
            }
            const int type = XmlMessageNodeType(source, node);
            if (type == kXmlValueXml) {
                _XML_NODE* target =
                    XmlMessageGetOrAddXmlNode(destination, destinationParent, name, 4);
                if (target == nullptr || XmlCopyChildren(destination, target, source, node) != 0) {
                    return false;
                }
                continue;
            }
            if (type == kXmlValueSubnode) {
                if (recurse == 0) {
                    continue;
                }
                _XML_NODE* target = XmlMessageGetOrAddSubnode(destination, destinationParent, name,
                                                              newSubnode != 0 ? 2 : 4);
                if (target == nullptr ||
                    !XmlMessageCopyNodes(destination, target, source, node, overwrite, recurse,
                                         copyOtherElements, 0)) {
                    return false;
                }
                continue;
            }
            std::uint64_t size = value.size();
            if (type != kXmlValueEmpty &&
                XmlGetAttribute(source, node, L"VALUE", value.data(), &size) != 0) {
                if (size <= value.size()) {
                    return false;
                }
                value.resize(size);
                if (XmlGetAttribute(source, node, L"VALUE", value.data(), &size) != 0) {
                    return false;
                }
            }
            if (!XmlMessagePutValueText(destination, destinationParent, name, type, value.data())) {
                return false;
            }
        }
        if (copyOtherElements != 0) {
            std::uint64_t others = 0;
            while (_XML_NODE* child = XmlNextChildElement(sourceParent, &others)) {
                if (!XmlNamesEqual(child->name, L"NODE")) {
                    XmlMergeChild(destination, destinationParent, child->name, source, child,
                                  kXmlSelectAdd);
                }
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
