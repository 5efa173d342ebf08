#include "update/engine/XmlStructDescriptors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/xml/XmlMessage.h"
#include "legacy/xml/XmlNodes.h"
#include "legacy/xml/XmlStore.h"
#include "libwardhook/tutils/Macros.h"

namespace {

constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kNameUnits = 256;
constexpr std::int32_t kXmlStructLockWaitMs = 5000;

unsigned char* fieldAt(void* structure, const XML_STRUCT_FIELD& entry) {
    return static_cast<unsigned char*>(structure) + entry.offset;
}
const unsigned char* fieldAt(const void* structure, const XML_STRUCT_FIELD& entry) {
    return static_cast<const unsigned char*>(structure) + entry.offset;
}

const char* defaultBytes(const XML_STRUCT_FIELD& entry) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(entry.defaultValue));
}

// The entry's name as the lookups take it: narrowed, its variables replaced (256 bytes), and
// widened again (256 characters). Empty for an entry without a name.
std::wstring preparedName(const XML_STRUCT_FIELD& entry, const char* variables) {
    if (entry.name == nullptr)
        return {};
    std::string narrow;
    if (entry.kind == XSF_KEY) {
        for (const wchar_t* at = static_cast<const wchar_t*>(entry.name); *at != 0; ++at)
            utils::appendUtf8(narrow, static_cast<std::uint32_t>(*at));
    } else {
        narrow = static_cast<const char*>(entry.name);
    }
    char buffer[kNameBytes] = {};
    std::strncpy(buffer, narrow.c_str(), kNameBytes - 1);
    if (variables != nullptr)
        tutils::ExpandMacroA(buffer, kNameBytes, variables);
    wchar_t* wide = XmlUtf8ToWide(buffer);
    if (wide == nullptr)
        return {};
    std::wstring result(wide, std::min(std::wcslen(wide), kNameUnits));
    std::free(wide);
    return result;
}

// The deleted-keys rule.
bool keyAccepted(XmlDocument* document, _XML_NODE* key, const std::wstring& path) {
    wchar_t mark[2] = {};
    std::uint64_t size = 2;
    if (XmlGetAttribute(document, key, L"DELETE", mark, &size) != 0)
        mark[0] = L'0';
    const bool deleted = mark[0] != L'0';
    const bool wantsDeleted = path.find(L"DELETE=1") != std::wstring::npos;
    return deleted == wantsDeleted;
}

_XML_NODE* startKey(XmlDocument* document, _XML_NODE* start) {
    return start != nullptr ? start : XmlGetRoot(document);
}

// A sized text value read whole into a scratch buffer first, so that a failed read leaves the
// field as it was.
template <typename Read>
void readSized(unsigned char* field, std::size_t size, Read read) {
    std::vector<unsigned char> scratch(size == 0 ? 1 : size);
    std::uint64_t got = size;
    if (size != 0 && read(scratch.data(), &got))
        std::memcpy(field, scratch.data(), size);
}

bool readEntries(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                 XmlDocument* document, _XML_NODE* key) {
    bool result = true;
    for (const XML_STRUCT_FIELD* entry = table; entry->kind != XSF_END; ++entry) {
        const std::wstring name = preparedName(*entry, variables);
        unsigned char* field = fieldAt(structure, *entry);
        switch (entry->kind) {
            case XSF_KEY: {
                if (name.empty())
                    break;
                _XML_NODE* found =
                    XmlFindNodeByPath(document, nullptr, name.c_str(), kXmlSelectFind, 0);
                if (found == nullptr || !keyAccepted(document, found, name))
                    return false;
                key = found;
                break;
            }
            case XSF_STRUCT:
                if (entry->nested != nullptr &&
                    !readEntries(entry->nested, field, variables, document, key)) {
                    result = false;
                }
                break;
            case XSF_DWORD: {
                std::uint32_t value = 0;
                if (!name.empty() && XmlMessageGetDword(document, key, name.c_str(), &value))
                    std::memcpy(field, &value, sizeof(value));
                break;
            }
            case XSF_BINARY:
                if (!name.empty()) {
                    readSized(field, entry->size, [&](unsigned char* out, std::uint64_t* size) {
                        std::memset(out, 0, entry->size);
                        return XmlMessageGetBinary(document, key, name.c_str(), out, size);
                    });
                }
                break;
            case XSF_STRING:
            case XSF_PASS:
                if (!name.empty()) {
                    readSized(field, entry->size, [&](unsigned char* out, std::uint64_t* size) {
                        char* text = reinterpret_cast<char*>(out);
                        return entry->kind == XSF_STRING
                                   ? XmlMessageGetString(document, key, name.c_str(), text, size)
                                   : XmlMessageGetPass(document, key, name.c_str(), text, size);
                    });
                }
                break;
            case XSF_ALLOC_STRING: {
                if (name.empty())
                    break;
                char probe[1];
                std::uint64_t size = sizeof(probe);
                XmlMessageGetString(document, key, name.c_str(), probe, &size);
                if (size <= 1)
                    break;
                auto* text = static_cast<char*>(std::malloc(size));
                std::uint64_t room = size;
                if (text == nullptr)
                    break;
                if (!XmlMessageGetString(document, key, name.c_str(), text, &room)) {
                    std::free(text);
                    break;
                }
                char** slot = reinterpret_cast<char**>(field);
                std::free(*slot);
                *slot = text;
                break;
            }
            default:
                break;
        }
    }
    return result;
}

bool writeEntries(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                  XmlDocument* document, _XML_NODE* key, bool writeOptional) {
    bool result = true;
    for (const XML_STRUCT_FIELD* entry = table; entry->kind != XSF_END; ++entry) {
        if (!writeOptional && (entry->flags & XSF_FLAG_OPTIONAL) != 0)
            continue;
        const std::wstring name = preparedName(*entry, variables);
        const unsigned char* field = fieldAt(structure, *entry);
        if (entry->kind == XSF_KEY) {
            if (name.empty())
                continue;
            _XML_NODE* found =
                XmlFindNodeByPath(document, nullptr, name.c_str(), kXmlSelectFindOrAdd, 0);
            if (found == nullptr || !keyAccepted(document, found, name))
                return false;
            key = found;
            continue;
        }
        if (entry->kind == XSF_STRUCT) {
            if (entry->nested != nullptr &&
                !writeEntries(entry->nested, field, variables, document, key, writeOptional)) {
                result = false;
            }
            continue;
        }
        if (name.empty())
            continue;
        bool written = true;
        switch (entry->kind) {
            case XSF_DWORD:
                written = XmlMessagePutValue(document, key, name.c_str(), kXmlValueDword, field, 4);
                break;
            case XSF_BINARY:
                written = XmlMessagePutValue(document, key, name.c_str(), kXmlValueBinary, field,
                                             entry->size);
                break;
            case XSF_STRING:
            case XSF_PASS: {
                const std::string text(reinterpret_cast<const char*>(field),
                                       strnlen(reinterpret_cast<const char*>(field), entry->size));
                written =
                    XmlMessagePutValue(document, key, name.c_str(),
                                       entry->kind == XSF_STRING ? kXmlValueString : kXmlValuePass,
                                       text.c_str(), text.size() + 1);
                break;
            }
            case XSF_ALLOC_STRING: {
                const char* text = *reinterpret_cast<char* const*>(field);
                const char* value = text != nullptr ? text : "";
                written = XmlMessagePutValue(document, key, name.c_str(), kXmlValueString, value,
                                             std::strlen(value) + 1);
                break;
            }
            default:
                break;
        }
        result = result && written;
    }
    return result;
}

}  // namespace

void XmlStructApplyDefaults(const XML_STRUCT_FIELD* table, void* structure) {
    if (table == nullptr || structure == nullptr)
        return;
    for (const XML_STRUCT_FIELD* entry = table; entry->kind != XSF_END; ++entry) {
        unsigned char* field = fieldAt(structure, *entry);
        const char* bytes = defaultBytes(*entry);
        switch (entry->kind) {
            case XSF_STRUCT:
                XmlStructApplyDefaults(entry->nested, field);
                break;
            case XSF_DWORD: {
                const auto value = static_cast<std::uint32_t>(entry->defaultValue);
                std::memcpy(field, &value, sizeof(value));
                break;
            }
            case XSF_BINARY:
                if (bytes != nullptr)
                    std::memcpy(field, bytes, entry->size);
                else
                    std::memset(field, 0, entry->size);
                break;
            case XSF_STRING:
            case XSF_PASS:
                if (entry->size == 0)
                    break;
                std::memset(field, 0, entry->size);
                if (bytes != nullptr)
                    std::strncpy(reinterpret_cast<char*>(field), bytes, entry->size - 1);
                break;
            case XSF_ALLOC_STRING: {
                char* copy = bytes != nullptr && bytes[0] != '\0' ? strdup(bytes) : nullptr;
                std::memcpy(field, &copy, sizeof(copy));
                break;
            }
            default:
                break;
        }
    }
}

void XmlStructFreeStrings(const XML_STRUCT_FIELD* table, void* structure) {
    if (table == nullptr || structure == nullptr)
        return;
    for (const XML_STRUCT_FIELD* entry = table; entry->kind != XSF_END; ++entry) {
        unsigned char* field = fieldAt(structure, *entry);
        if (entry->kind == XSF_STRUCT) {
            XmlStructFreeStrings(entry->nested, field);
        } else if (entry->kind == XSF_ALLOC_STRING) {
            char** slot = reinterpret_cast<char**>(field);
            std::free(*slot);
            *slot = nullptr;
        }
    }
}

std::size_t XmlStructCountFields(const XML_STRUCT_FIELD* table) {
    if (table == nullptr)
        return 0;
    std::size_t count = 0;
    for (const XML_STRUCT_FIELD* entry = table; entry->kind != XSF_END; ++entry)
        count += entry->kind == XSF_STRUCT ? XmlStructCountFields(entry->nested) : 1;
    return count;
}

std::size_t XmlStructSize(const XML_STRUCT_FIELD* table) {
    if (table == nullptr)
        return 0;
    std::size_t size = 0;
    for (const XML_STRUCT_FIELD* entry = table; entry->kind != XSF_END; ++entry) {
        std::size_t width = entry->size;
        if (entry->kind == XSF_STRUCT)
            width = XmlStructSize(entry->nested);
        else if (entry->kind == XSF_DWORD)
            width = sizeof(std::uint32_t);
        else if (entry->kind == XSF_ALLOC_STRING)
            width = sizeof(char*);
        else if (entry->kind == XSF_KEY)
            width = 0;
        size = std::max<std::size_t>(size, entry->offset + width);
    }
    return size;
}

bool XmlStructRead(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                   XmlDocument* document, _XML_NODE* start) {
    if (table == nullptr || structure == nullptr || document == nullptr)
        return false;
    _XML_NODE* key = startKey(document, start);
    return key != nullptr && readEntries(table, structure, variables, document, key);
}

bool XmlStructReadText(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                       const char* text, std::size_t length) {
    if (text == nullptr || length == 0)
        return false;
    XmlDocument* document = XmlCreateDocument(0);
    if (document == nullptr)
        return false;
    const bool result =
        XmlLoadBuffer(document, text, static_cast<std::int64_t>(length), 1, kXmlDepthLimit) == 0 &&
        XmlStructRead(table, structure, variables, document, nullptr);
    XmlClose(document);
    return result;
}

bool XmlStructReadFile(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                       const char* path) {
    XmlDocument* document = nullptr;
    const bool result = XmlLoadFile(&document, path, kXmlDepthLimit) == 0 &&
                        XmlStructRead(table, structure, variables, document, nullptr);
    if (document != nullptr)
        XmlClose(document);
    return result;
}

bool XmlStructWrite(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                    XmlDocument* document, _XML_NODE* start, bool writeOptional) {
    if (table == nullptr || structure == nullptr || document == nullptr)
        return false;
    _XML_NODE* key = startKey(document, start);
    if (key == nullptr)
        return false;
    return writeEntries(table, structure, variables, document, key, writeOptional);
}

bool XmlStructWriteText(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                        char* buffer, std::size_t* length) {
    if (buffer == nullptr || length == nullptr || *length == 0)
        return false;
    XmlDocument* document = XmlCreateDocument(0);
    if (document == nullptr)
        return false;
    bool result = false;
    const std::size_t textLength = strnlen(buffer, *length);
    if (textLength == 0 || XmlLoadBuffer(document, buffer, static_cast<std::int64_t>(textLength), 1,
                                         kXmlDepthLimit) != 0) {
        XmlFreeTree(document);
        XmlCreateRoot(document, L"NORV");
    }
    std::uint64_t size = *length;
    std::vector<char> text(*length);
    if (XmlStructWrite(table, structure, variables, document, nullptr, true) &&
        XmlSerialize(document, XmlGetRoot(document), text.data(), &size) == 0 && size <= *length) {
        std::memcpy(buffer, text.data(), size);
        *length = size;
        result = true;
    } else {
        *length = 0;
    }
    XmlClose(document);
    return result;
}

bool XmlStructWriteFile(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                        const char* path) {
    XmlDocument* document = XmlOpenFile(path, 1, 0, kXmlStructLockWaitMs, 0, nullptr);
    if (document == nullptr)
        return false;
    if (XmlParse(document, kXmlDepthLimit) != 0 || XmlGetRoot(document) == nullptr) {
        XmlFreeTree(document);
        XmlCreateRoot(document, L"NORV");
    }
    const bool result = XmlStructWrite(table, structure, variables, document, nullptr, true);
    return XmlSave(document) == 0 && result;
}
