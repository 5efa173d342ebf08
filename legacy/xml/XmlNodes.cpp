#include "legacy/xml/XmlNodes.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "legacy/CMemoryStoreManager.h"
#include "legacy/ModuleRecordScrambler.h"
#include "legacy/TextConversion.h"
#include "libwardhook/tutils/CloudBase64.h"

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t), "wide text is 32-bit");

namespace {

constexpr wchar_t kXmlNodeContentName[] = L"__content__";
// XmlWalk's value buffer: its first size and the size it may not reach, in bytes.
constexpr std::size_t kXmlWalkFirstCharacters = 25;
constexpr std::size_t kXmlWalkLimitBytes = 0xA00000;

wchar_t nodeLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool nodeTextsEqual(const wchar_t* a, std::size_t aLength, const wchar_t* b, std::size_t bLength) {
    if (aLength != bLength) {
        return false;
    }
    for (std::size_t i = 0; i < aLength; ++i) {
        if (nodeLower(a[i]) != nodeLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool nodeNameMatches(const _XML_NODE& node, const wchar_t* name, int ignorePrefix) {
    const wchar_t* own = node.name;
    if (ignorePrefix != 0) {
        if (const wchar_t* colon = std::wcschr(own, L':'); colon != nullptr) {
            own = colon + 1;
        }
    }
    return XmlNamesEqual(own, name);
}

_XML_NODE* nodeCursorStart(_XML_NODE* node, const std::uint64_t* cursor) {
    if (cursor == nullptr || *cursor == 0) {
        return node->firstChild;
    }
    if (*cursor == kXmlCursorEnd) {
        return nullptr;
    }
    return reinterpret_cast<_XML_NODE*>(static_cast<std::uintptr_t>(*cursor));
}

void nodeCursorPast(std::uint64_t* cursor, const _XML_NODE* found) {
    if (cursor != nullptr) {
        *cursor = found != nullptr && found->next != nullptr
                      ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(found->next))
                      : kXmlCursorEnd;
    }
}

_XML_NODE** nodeLastLink(_XML_NODE* node) {
    _XML_NODE** link = &node->firstChild;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    return link;
}

_XML_NODE* nodeFirstOfKind(_XML_NODE* node, std::uint32_t kind, const wchar_t* name) {
    for (_XML_NODE* child = node->firstChild; child != nullptr; child = child->next) {
        if (child->kind == kind && (name == nullptr || XmlNamesEqual(child->name, name))) {
            return child;
        }
    }
    return nullptr;
}

// The node's decoded text; false when a character cannot be decoded.
bool nodeText(XmlDocument* document, const _XML_NODE* node, std::wstring& text) {
    std::size_t count = 0;
    if (XmlDecodeText(document, node, nullptr, 0, &count) != 0) {
        return false;
    }
    std::vector<std::uint32_t> decoded(count);
    if (count != 0 && XmlDecodeText(document, node, decoded.data(), count, &count) != 0) {
        return false;
    }
    text.assign(decoded.begin(), decoded.end());
    return true;
}

// The conventions of XmlGetAttribute for any text node.
int nodeCopyOut(XmlDocument* document, const _XML_NODE* node, wchar_t* buffer,
                std::uint64_t* size) {
    if (node == nullptr || size == nullptr) {
        return 1;
    }
    std::wstring text;
    if (!nodeText(document, node, text)) {
        return 1;
    }
    const std::uint64_t needed = text.size() + 1;
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        *size = needed;
        return 1;
    }
    std::wmemcpy(buffer, text.c_str(), needed);
    *size = needed;
    return 0;
}

wchar_t* nodeHeapCopy(XmlDocument* document, const _XML_NODE* node) {
    std::wstring text;
    if (node == nullptr || !nodeText(document, node, text)) {
        return nullptr;
    }
    auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

_XML_NODE* nodeAttribute(_XML_NODE* node, const wchar_t* name) {
    return node != nullptr && name != nullptr ? nodeFirstOfKind(node, kXmlAttribute, name)
                                              : nullptr;
}

// Sets (or creates) the named child of the kind to a span of the side buffer.
int nodePointAt(XmlDocument* document, _XML_NODE* node, std::uint32_t kind, const wchar_t* name,
                std::uint64_t start, std::uint64_t end) {
    _XML_NODE* target = nodeFirstOfKind(node, kind, kind == kXmlContent ? nullptr : name);
    if (target == nullptr) {
        target = XmlNewNode(document, node, kind, name);
        if (target == nullptr) {
            return 1;
        }
    }
    target->buffer = 1;
    target->start = start;
    target->end = end;
    return 0;
}

int nodeSetText(XmlDocument* document, _XML_NODE* node, std::uint32_t kind, const wchar_t* name,
                const wchar_t* value, std::size_t length) {
    if (document == nullptr || node == nullptr || name == nullptr || value == nullptr) {
        return 1;
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (XmlSideAppendText(document, value, length, &start, &end) != 0) {
        return 1;
    }
    return nodePointAt(document, node, kind, name, start, end);
}

// The attribute's value as ASCII (base64 and hexadecimal texts); false for anything else.
bool nodeAsciiValue(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                    std::string& value) {
    std::wstring text;
    _XML_NODE* attribute = nodeAttribute(node, name);
    if (attribute == nullptr || !nodeText(document, attribute, text)) {
        return false;
    }
    value.clear();
    for (wchar_t c : text) {
        if (c < 0 || c > 0x7F) {
            return false;
        }
        value.push_back(static_cast<char>(c));
    }
    return true;
}

template <typename T>
void nodeWipe(T& text) {
    if (!text.empty()) {
        volatile auto* bytes = reinterpret_cast<volatile unsigned char*>(text.data());
        for (std::size_t i = 0; i < text.size() * sizeof(text[0]); ++i) {
            bytes[i] = 0;
        }
    }
}

// ---- child selectors ----

struct XmlCondition {
    std::wstring name;
    std::wstring value;
    bool numeric;
};

std::wstring nodeWithoutLeadingZeros(const std::wstring& digits) {
    std::size_t first = 0;
    while (first + 1 < digits.size() && digits[first] == L'0') {
        ++first;
    }
    return digits.substr(first);
}

// Splits a selector into its name and conditions; false when a condition lacks '='.
bool nodeParseSelector(const wchar_t* selector, std::wstring& name,
                       std::vector<XmlCondition>& conditions) {
    const std::wstring text(selector);
    std::size_t position = text.find(L';');
    name = text.substr(0, position);
    while (position != std::wstring::npos && position < text.size()) {
        const std::size_t begin = position + 1;
        const std::size_t next = text.find(L';', begin);
        const std::size_t equals = text.find(L'=', begin);
        if (begin == text.size()) {
            break;
        }
        if (equals == std::wstring::npos || (next != std::wstring::npos && equals > next)) {
            return false;
        }
        XmlCondition condition{text.substr(begin, equals - begin), {}, false};
        const std::size_t valueStart = equals + 1;
        position = next;
        if (valueStart < text.size() && text[valueStart] == L'"') {
            const std::size_t close = text.find(L'"', valueStart + 1);
            if (close != std::wstring::npos &&
                (close + 1 == text.size() || text[close + 1] == L';')) {
                condition.value = text.substr(valueStart + 1, close - valueStart - 1);
                position = close + 1 == text.size() ? std::wstring::npos : close + 1;
                conditions.push_back(std::move(condition));
                continue;
            }
        }
        const std::wstring value = text.substr(
            valueStart, next == std::wstring::npos ? std::wstring::npos : next - valueStart);
        if (!value.empty() && value[0] == L'#') {
            condition.numeric = true;
            condition.value = nodeWithoutLeadingZeros(value.substr(1));
        } else {
            condition.value = value;
        }
        conditions.push_back(std::move(condition));
    }
    return true;
}

bool nodeMeetsConditions(XmlDocument* document, _XML_NODE* element,
                         const std::vector<XmlCondition>& conditions) {
    for (const XmlCondition& condition : conditions) {
        _XML_NODE* attribute = nodeAttribute(element, condition.name.c_str());
        std::wstring value;
        if (attribute == nullptr || !nodeText(document, attribute, value)) {
            return false;
        }
        if (condition.numeric) {
            value = nodeWithoutLeadingZeros(value);
        }
        if (!nodeTextsEqual(value.data(), value.size(), condition.value.data(),
                            condition.value.size())) {
            return false;
        }
    }
    return true;
}

void nodeReleaseOne(XmlDocument* document, _XML_NODE* node) {
    XmlFreeChildren(document, node);
    document->pool->Free(node);
}

bool nodeWalkValue(XmlDocument* document, const _XML_NODE* node, XmlWalkCallback callback,
                   void* user, std::vector<wchar_t>& buffer) {
    std::size_t count = 0;
    if (XmlDecodeText(document, node, nullptr, 0, &count) != 0) {
        return false;
    }
    if (count + 1 > buffer.size()) {
        if (2 * count * sizeof(wchar_t) >= kXmlWalkLimitBytes) {
            return false;
        }
        buffer.assign(2 * (count + 1), 0);
    }
    std::vector<std::uint32_t> decoded(count);
    if (count != 0 && XmlDecodeText(document, node, decoded.data(), count, &count) != 0) {
        return false;
    }
    std::copy(decoded.begin(), decoded.end(), buffer.begin());
    buffer[count] = 0;
    callback(user, buffer.data(), (count + 1) * sizeof(wchar_t));
    return true;
}

bool nodeWalk(XmlDocument* document, const _XML_NODE* node, XmlWalkCallback callback, void* user,
              std::vector<wchar_t>& buffer) {
    callback(user, node->name, std::wcslen(node->name) * sizeof(wchar_t));
    for (const _XML_NODE* child = node->firstChild; child != nullptr; child = child->next) {
        if (child->kind == kXmlAttribute || child->kind == kXmlContent) {
            callback(user, child->name, std::wcslen(child->name) * sizeof(wchar_t));
            if (!nodeWalkValue(document, child, callback, user, buffer)) {
                return false;
            }
        }
    }
    for (const _XML_NODE* child = node->firstChild; child != nullptr; child = child->next) {
        if (child->kind == kXmlElement && !nodeWalk(document, child, callback, user, buffer)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- navigation ----

_XML_NODE* XmlFindChildElement(_XML_NODE* node, const wchar_t* name, std::uint64_t* cursor,
                               int ignorePrefix) {
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    for (_XML_NODE* child = nodeCursorStart(node, cursor); child != nullptr; child = child->next) {
        if (child->kind == kXmlElement && nodeNameMatches(*child, name, ignorePrefix)) {
            nodeCursorPast(cursor, child);
            return child;
        }
    }
    nodeCursorPast(cursor, nullptr);
    return nullptr;
}

_XML_NODE* XmlNextChildElement(_XML_NODE* node, std::uint64_t* cursor) {
    if (node == nullptr) {
        return nullptr;
    }
    for (_XML_NODE* child = nodeCursorStart(node, cursor); child != nullptr; child = child->next) {
        if (child->kind == kXmlElement) {
            nodeCursorPast(cursor, child);
            return child;
        }
    }
    nodeCursorPast(cursor, nullptr);
    return nullptr;
}

_XML_NODE* XmlNextChild(_XML_NODE* node, std::uint64_t* cursor, _XML_NODE*** link) {
    if (node == nullptr) {
        return nullptr;
    }
    if (link != nullptr) {
        *link = nodeLastLink(node);
    }
    _XML_NODE* child = nodeCursorStart(node, cursor);
    nodeCursorPast(cursor, child);
    return child;
}

_XML_NODE* XmlGetChildAt(_XML_NODE* node, std::size_t index) {
    _XML_NODE* child = node != nullptr ? node->firstChild : nullptr;
    for (; child != nullptr && index != 0; --index) {
        child = child->next;
    }
    return child;
}

std::size_t XmlCountAttributes(const _XML_NODE* node) {
    std::size_t count = 0;
    for (const _XML_NODE* child = node != nullptr ? node->firstChild : nullptr; child != nullptr;
         child = child->next) {
        count += child->kind == kXmlAttribute ? 1 : 0;
    }
    return count;
}

std::size_t XmlCountChildElements(const _XML_NODE* node, const wchar_t* name) {
    std::size_t count = 0;
    for (const _XML_NODE* child = node != nullptr ? node->firstChild : nullptr; child != nullptr;
         child = child->next) {
        if (child->kind == kXmlElement && (name == nullptr || XmlNamesEqual(child->name, name))) {
            ++count;
        }
    }
    return count;
}

_XML_NODE* XmlSelectChild(XmlDocument* document, _XML_NODE* parent, const wchar_t* selector,
                          int mode, int ignorePrefix) {
    if (document == nullptr || parent == nullptr || selector == nullptr || mode < 1 || mode > 4) {
        return nullptr;
    }
    try {
        std::wstring name;
        std::vector<XmlCondition> conditions;
        const bool parsed = nodeParseSelector(selector, name, conditions);
        if (name.empty()) {
            return nullptr;
        }
        if (mode == kXmlSelectFind || mode == kXmlSelectFindOrAdd) {
            if (!parsed) {
                return nullptr;
            }
            const int prefix = mode == kXmlSelectFind ? ignorePrefix : 0;
            for (_XML_NODE* child = parent->firstChild; child != nullptr; child = child->next) {
                if (child->kind == kXmlElement && nodeNameMatches(*child, name.c_str(), prefix) &&
                    nodeMeetsConditions(document, child, conditions)) {
                    return child;
                }
            }
            if (mode == kXmlSelectFind) {
                return nullptr;
            }
        }
        // The element is added before its attributes; a malformed condition leaves it there.
        _XML_NODE* added = XmlAddChildElement(document, parent, name.c_str());
        if (added == nullptr || !parsed) {
            return nullptr;
        }
        for (const XmlCondition& condition : conditions) {
            if (XmlSetAttribute(document, added, condition.name.c_str(), condition.value.c_str()) !=
                0) {
                return nullptr;
            }
        }
        return added;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

_XML_NODE* XmlFindNodeByPath(XmlDocument* document, _XML_NODE* start, const wchar_t* path, int mode,
                             int ignorePrefix) {
    if (document == nullptr || path == nullptr) {
        return nullptr;
    }
    _XML_NODE* node = start != nullptr ? start : XmlGetRoot(document);
    if (node == nullptr) {
        return nullptr;
    }
    try {
        const wchar_t* rest = path;
        while (true) {
            bool quoted = false;
            const wchar_t* split = rest;
            for (; *split != 0 && (quoted || *split != L'\\'); ++split) {
                quoted = *split == L'"' ? !quoted : quoted;
            }
            const std::size_t length = static_cast<std::size_t>(split - rest);
            if (length == 0) {
                return nullptr;
            }
            if (*split == 0) {
                return XmlSelectChild(document, node, rest, mode, ignorePrefix);
            }
            if (length > kXmlPathComponentLength) {
                return nullptr;
            }
            const std::wstring component(rest, length);
            node = XmlSelectChild(document, node, component.c_str(), mode, ignorePrefix);
            if (node == nullptr) {
                return nullptr;
            }
            rest = split + 1;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- attribute reading ----

int XmlGetAttribute(XmlDocument* document, _XML_NODE* node, const wchar_t* name, wchar_t* buffer,
                    std::uint64_t* size) {
    try {
        return nodeCopyOut(document, nodeAttribute(node, name), buffer, size);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

wchar_t* XmlGetAttributeCopy(XmlDocument* document, _XML_NODE* node, const wchar_t* name) {
    try {
        return nodeHeapCopy(document, nodeAttribute(node, name));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

_XML_NODE* XmlFindAttribute(_XML_NODE* node, const wchar_t* name, std::uint64_t* cursor,
                            _XML_NODE*** link) {
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    if (link != nullptr) {
        *link = nodeLastLink(node);
    }
    for (_XML_NODE* child = nodeCursorStart(node, cursor); child != nullptr; child = child->next) {
        if (child->kind == kXmlAttribute && XmlNamesEqual(child->name, name)) {
            nodeCursorPast(cursor, child);
            return child;
        }
    }
    nodeCursorPast(cursor, nullptr);
    return nullptr;
}

int XmlGetAttributeString(XmlDocument* document, _XML_NODE* node, const wchar_t* name, char* buffer,
                          std::uint64_t* size) {
    if (size == nullptr) {
        return 1;
    }
    try {
        std::wstring text;
        _XML_NODE* attribute = nodeAttribute(node, name);
        if (attribute == nullptr || !nodeText(document, attribute, text)) {
            return 1;
        }
        const wchar_t* from = text.c_str();
        std::mbstate_t state{};
        const std::size_t length = std::wcsrtombs(nullptr, &from, 0, &state);
        if (length == static_cast<std::size_t>(-1)) {
            if (buffer != nullptr && *size != 0) {
                buffer[0] = '\0';
            }
            *size = 1;
            return 1;
        }
        if (buffer != nullptr && *size != 0) {
            std::string converted(length, '\0');
            from = text.c_str();
            state = std::mbstate_t{};
            std::wcsrtombs(converted.data(), &from, length, &state);
            const std::size_t kept = length < *size - 1 ? length : *size - 1;
            std::memcpy(buffer, converted.data(), kept);
            buffer[kept] = '\0';
        }
        *size = length + 1;
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int XmlGetAttributeHex64(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                         std::uint64_t* value) {
    try {
        std::wstring text;
        _XML_NODE* attribute = nodeAttribute(node, name);
        if (value == nullptr || attribute == nullptr || !nodeText(document, attribute, text)) {
            return 1;
        }
        return XmlParseHex64(text.c_str(), value) ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int XmlGetAttributeHex(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                       std::uint32_t* value) {
    std::uint64_t wide = 0;
    if (value == nullptr || XmlGetAttributeHex64(document, node, name, &wide) != 0) {
        return 1;
    }
    *value = static_cast<std::uint32_t>(wide);
    return 0;
}

int XmlGetAttributeBinary(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                          std::uint8_t* buffer, std::uint64_t* size) {
    if (size == nullptr) {
        return 1;
    }
    try {
        std::string text;
        if (!nodeAsciiValue(document, node, name, text)) {
            return 1;
        }
        std::size_t needed = 0;
        cloudBase64Decode(text.c_str(), static_cast<std::int64_t>(text.size()), nullptr, 0,
                          &needed);
        if (buffer == nullptr || needed == 0) {
            *size = needed;
            return 0;
        }
        if (*size < needed) {
            *size = needed;
            return 1;
        }
        std::size_t written = 0;
        if (!cloudBase64Decode(text.c_str(), static_cast<std::int64_t>(text.size()), buffer,
                               static_cast<std::size_t>(*size), &written)) {
            return 1;
        }
        *size = written;
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int XmlGetAttributePass(XmlDocument* document, _XML_NODE* node, const wchar_t* name, char* buffer,
                        std::uint64_t* size) {
    if (buffer == nullptr || size == nullptr || *size == 0) {
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    std::u16string units;
    std::string text;
    int result = 1;
    try {
        std::uint64_t length = 0;
        if (XmlGetAttributeBinary(document, node, name, nullptr, &length) == 0 &&
            length <= 2 * *size && length % 2 == 0) {
            bytes.assign(static_cast<std::size_t>(length), 0);
            if (length == 0 ||
                XmlGetAttributeBinary(document, node, name, bytes.data(), &length) == 0) {
                descrambleModuleRecord(bytes.data(), 0, bytes.size());
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                    units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
                }
                while (!units.empty() && units.back() == 0) {
                    units.pop_back();
                }
                text = Utf16ToLocaleString(units.c_str(), static_cast<std::int64_t>(units.size()));
                if (text.size() < *size) {
                    std::memcpy(buffer, text.c_str(), text.size() + 1);
                    *size = units.size();
                    result = 0;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        result = 1;
    }
    nodeWipe(bytes);
    nodeWipe(units);
    nodeWipe(text);
    return result;
}

// ---- attribute writing ----

int XmlSetAttribute(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                    const wchar_t* value) {
    return nodeSetText(document, node, kXmlAttribute, name, value, static_cast<std::size_t>(-1));
}

int XmlSetAttributeRange(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                         std::uint64_t start, std::uint64_t end) {
    if (document == nullptr || node == nullptr || name == nullptr || start > end ||
        end > document->side.length) {
        return 1;
    }
    return nodePointAt(document, node, kXmlAttribute, name, start, end);
}

int XmlSetAttributeString(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                          const char* value) {
    try {
        std::wstring wide;
        if (value != nullptr) {
            const char* from = value;
            std::mbstate_t state{};
            const std::size_t length = std::mbsrtowcs(nullptr, &from, 0, &state);
            if (length != static_cast<std::size_t>(-1)) {
                wide.assign(length, L'\0');
                from = value;
                state = std::mbstate_t{};
                std::mbsrtowcs(wide.data(), &from, length, &state);
            }
        }
        return XmlSetAttribute(document, node, name, wide.c_str());
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int XmlSetAttributeHex64(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                         std::uint64_t value) {
    wchar_t text[17];
    XmlFormatHex(value, 1, 16, text);
    return XmlSetAttribute(document, node, name, text);
}

int XmlSetAttributeHex(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                       std::uint32_t value) {
    return XmlSetAttributeHex64(document, node, name, value);
}

int XmlSetAttributeBinary(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                          const void* bytes, std::size_t length) {
    if (bytes == nullptr && length != 0) {
        return 1;
    }
    try {
        std::string text;
        if (length != 0 && !cloudBase64EncodeToString(bytes, length, text)) {
            return 1;
        }
        const std::wstring wide(text.begin(), text.end());
        return XmlSetAttribute(document, node, name, wide.c_str());
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int XmlSetAttributePass(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                        const char* value) {
    if (value == nullptr) {
        return 1;
    }
    std::u16string units;
    std::vector<std::uint8_t> bytes;
    int result = 1;
    try {
        units = LocaleToUtf16String(value);
        bytes.reserve(units.size() * 2);
        for (char16_t unit : units) {
            bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        if (!bytes.empty()) {
            descrambleModuleRecord(bytes.data(), 0, bytes.size());
        }
        result = XmlSetAttributeBinary(document, node, name, bytes.data(), bytes.size());
    } catch (const std::bad_alloc&) {
        result = 1;
    }
    nodeWipe(units);
    nodeWipe(bytes);
    return result;
}

// ---- content ----

int XmlGetContent(XmlDocument* document, _XML_NODE* node, wchar_t* buffer, std::uint64_t* size) {
    try {
        return node != nullptr ? nodeCopyOut(document, nodeFirstOfKind(node, kXmlContent, nullptr),
                                             buffer, size)
                               : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

wchar_t* XmlGetContentCopy(XmlDocument* document, _XML_NODE* node) {
    try {
        return node != nullptr ? nodeHeapCopy(document, nodeFirstOfKind(node, kXmlContent, nullptr))
                               : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

wchar_t* XmlGetChildContent(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                            int ignorePrefix) {
    return XmlGetContentCopy(document, XmlFindChildElement(node, name, nullptr, ignorePrefix));
}

const char* XmlGetRawText(XmlDocument* document, _XML_NODE* node, std::uint64_t* length) {
    if (document == nullptr || node == nullptr || length == nullptr || node->kind != kXmlElement ||
        node->buffer != 0 || node->end <= node->start || node->end > document->input.length ||
        document->input.data == nullptr) {
        return nullptr;
    }
    *length = node->end - node->start;
    return document->input.data + node->start;
}

int XmlSetContent(XmlDocument* document, _XML_NODE* node, const wchar_t* text) {
    return nodeSetText(document, node, kXmlContent, kXmlNodeContentName, text,
                       static_cast<std::size_t>(-1));
}

// ---- structure ----

_XML_NODE* XmlAddChildElement(XmlDocument* document, _XML_NODE* parent, const wchar_t* name) {
    _XML_NODE* added = XmlNewNode(document, parent, kXmlElement, name);
    if (added != nullptr) {
        added->buffer = 1;
    }
    return added;
}

_XML_NODE* XmlAddChildElementAfter(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                                   _XML_NODE* hint) {
    if (hint == nullptr || hint->parent != parent || hint->next != nullptr) {
        return XmlAddChildElement(document, parent, name);
    }
    // The hint is the last child: link after it without walking a long list. XmlNewNode
    // links at the end, so a detached node is built and then attached.
    _XML_NODE detached{};
    _XML_NODE* added = XmlNewNode(document, &detached, kXmlElement, name);
    if (added != nullptr) {
        added->buffer = 1;
        added->parent = parent;
        hint->next = added;
    }
    return added;
}

int XmlRemoveNode(XmlDocument* document, _XML_NODE* node) {
    if (document == nullptr || node == nullptr || node->parent == nullptr) {
        return 1;
    }
    for (_XML_NODE** link = &node->parent->firstChild; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            nodeReleaseOne(document, node);
            return 0;
        }
    }
    return 1;
}

_XML_NODE* XmlCloneSubtree(XmlDocument* document, _XML_NODE* newParent, const _XML_NODE* source) {
    if (source == nullptr) {
        return nullptr;
    }
    _XML_NODE* copy = XmlNewNode(document, newParent, source->kind, source->name);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->buffer = source->buffer;
    copy->start = source->start;
    copy->end = source->end;
    for (const _XML_NODE* child = source->firstChild; child != nullptr; child = child->next) {
        if (XmlCloneSubtree(document, copy, child) == nullptr) {
            XmlRemoveNode(document, copy);
            return nullptr;
        }
    }
    return copy;
}

int XmlWalk(XmlDocument* document, _XML_NODE* node, XmlWalkCallback callback, void* user) {
    if (document == nullptr || node == nullptr || callback == nullptr) {
        return 1;
    }
    try {
        std::vector<wchar_t> buffer(kXmlWalkFirstCharacters, 0);
        return nodeWalk(document, node, callback, user, buffer) ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

// ---- copying between documents ----

_XML_NODE* XmlMergeChild(XmlDocument* destination, _XML_NODE* destinationParent,
                         const wchar_t* selector, XmlDocument* source, _XML_NODE* sourceNode,
                         int mode) {
    if (destinationParent == nullptr || sourceNode == nullptr) {
        return nullptr;
    }
    _XML_NODE* lastBefore = nullptr;
    for (_XML_NODE* child = destinationParent->firstChild; child != nullptr; child = child->next) {
        lastBefore = child;
    }
    _XML_NODE* selected = XmlSelectChild(destination, destinationParent, selector, mode, 0);
    if (selected == nullptr) {
        return nullptr;
    }
    if (XmlCopyChildren(destination, selected, source, sourceNode) == 0) {
        return selected;
    }
    bool added = false;
    for (_XML_NODE* child = lastBefore != nullptr ? lastBefore->next
                                                  : destinationParent->firstChild;
         child != nullptr; child = child->next) {
        added = added || child == selected;
    }
    if (added) {
        XmlRemoveNode(destination, selected);
    }
    // An existing child was already emptied by the failed copy.
    return nullptr;
}

int XmlCopyChildElements(XmlDocument* destination, _XML_NODE* destinationNode, XmlDocument* source,
                         _XML_NODE* sourceNode) {
    if (destination == nullptr || destinationNode == nullptr || sourceNode == nullptr) {
        return 1;
    }
    for (_XML_NODE* child = sourceNode->firstChild; child != nullptr; child = child->next) {
        if (child->kind == kXmlElement && XmlMergeChild(destination, destinationNode, child->name,
                                                        source, child, kXmlSelectAdd) == nullptr) {
            XmlFreeChildren(destination, destinationNode);
            return 1;
        }
    }
    return 0;
}

// ---- number text ----

int XmlDigitValue(wchar_t c, bool hex) {
    if (c >= L'0' && c <= L'9') {
        return static_cast<int>(c - L'0');
    }
    if (hex && c >= L'a' && c <= L'f') {
        return static_cast<int>(c - L'a' + 10);
    }
    if (hex && c >= L'A' && c <= L'F') {
        return static_cast<int>(c - L'A' + 10);
    }
    return -1;
}

bool XmlParseHex64(const wchar_t* text, std::uint64_t* value) {
    if (text == nullptr || value == nullptr) {
        return false;
    }
    std::uint64_t result = 0;
    std::size_t digits = 0;
    for (; text[digits] != 0; ++digits) {
        const int digit = XmlDigitValue(text[digits], true);
        if (digit < 0 || digits == 16) {
            return false;
        }
        result = result << 4 | static_cast<std::uint64_t>(digit);
    }
    *value = result;
    return true;
}

bool XmlParseHex32(const wchar_t* text, std::uint32_t* value) {
    std::uint64_t wide = 0;
    if (value == nullptr || !XmlParseHex64(text, &wide)) {
        return false;
    }
    *value = static_cast<std::uint32_t>(wide);
    return true;
}

void XmlFormatHex(std::uint64_t value, int minDigits, int maxDigits, wchar_t* buffer) {
    if (buffer == nullptr) {
        return;
    }
    wchar_t digits[16];
    int count = 0;
    do {
        digits[count++] = L"0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0 && count < 16);
    while (count < minDigits && count < 16) {
        digits[count++] = L'0';
    }
    if (count > maxDigits) {
        count = maxDigits < 0 ? 0 : maxDigits;
    }
    for (int i = 0; i < count; ++i) {
        buffer[i] = digits[count - 1 - i];
    }
    buffer[count] = 0;
}

void XmlFormatHex32(std::uint32_t value, wchar_t* buffer) {
    XmlFormatHex(value, 1, 8, buffer);
}

wchar_t* XmlUtf8ToWide(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(text);
    auto* wide = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (wide == nullptr) {
        return nullptr;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < length;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto follow = [&](std::size_t at) {
            return at < length ? static_cast<unsigned char>(text[at]) & 0x3Fu : 0u;
        };
        if (lead < 0x80) {
            wide[used++] = lead;
            i += 1;
        } else if (lead < 0xE0) {
            wide[used++] = static_cast<wchar_t>((lead & 0x1Fu) << 6 | follow(i + 1));
            i += 2;
        } else {
            wide[used++] =
                static_cast<wchar_t>((lead & 0x0Fu) << 12 | follow(i + 1) << 6 | follow(i + 2));
            i += 3;
        }
    }
    wide[used] = 0;
    return wide;
}
