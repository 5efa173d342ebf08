#include "legacy/xml/XmlStore.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <unordered_map>
#include <vector>

#include "legacy/CMemoryStoreManager.h"
#include "legacy/ModuleRecordScrambler.h"
#include "legacy/OsFileHelpers.h"
#include "legacy/SipHash.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"

namespace {

constexpr std::uint64_t kXmlSideStep = 4096;
constexpr wchar_t kXmlContentName[] = L"__content__";

wchar_t xmlLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool xmlNamesEqual(const wchar_t* a, const wchar_t* b) {
    for (; *a != 0 || *b != 0; ++a, ++b) {
        if (xmlLower(*a) != xmlLower(*b)) {
            return false;
        }
    }
    return true;
}

XmlBuffer& xmlBufferOf(XmlDocument& document, const _XML_NODE& node) {
    return node.buffer == 0 ? document.input : document.side;
}

// One reader for every text of a document, over [position, limit) of a buffer.
struct XmlReader {
    const char* data;
    std::uint64_t position;
    std::uint64_t limit;

    // Raw mode: the next byte as a signed 8-bit value, a tab as a space, CR and LF skipped.
    // False at the end. `at` receives where the character began.
    bool raw(std::int32_t& c, std::uint64_t& at) {
        while (position < limit) {
            const char byte = data[position];
            at = position++;
            if (byte == '\r' || byte == '\n') {
                continue;
            }
            c = byte == '\t' ? ' ' : static_cast<std::int32_t>(static_cast<signed char>(byte));
            return true;
        }
        return false;
    }

    // Decoding mode: references and UTF-8 as well. 1 a character, 0 the end, -1 a failure.
    int decoded(std::uint32_t& c) {
        while (position < limit && (data[position] == '\r' || data[position] == '\n')) {
            ++position;
        }
        if (position >= limit) {
            return 0;
        }
        const auto byte = static_cast<unsigned char>(data[position++]);
        if (byte == '&') {
            return reference(c) ? 1 : -1;
        }
        if (byte == '\t') {
            c = ' ';
        } else if (byte < 0x80) {
            c = byte;
        } else if (byte >= 0xC0 && byte <= 0xFD) {
            int follow;
            std::uint32_t value;
            if (byte <= 0xDF) {
                follow = 1;
                value = byte & 0x1Fu;
            } else if (byte <= 0xEF) {
                follow = 2;
                value = byte & 0x0Fu;
            } else if (byte <= 0xF7) {
                follow = 3;
                value = byte & 0x07u;
            } else if (byte <= 0xFB) {
                follow = 4;
                value = byte & 0x03u;
            } else {
                follow = 5;
                value = byte & 0x01u;
            }
            for (; follow > 0; --follow) {
                if (position >= limit) {
                    return -1;
                }
                const auto next = static_cast<unsigned char>(data[position++]);
                if (next < 0x80 || next > 0xBF) {
                    return -1;
                }
                value = value << 6 | (next & 0x3Fu);
            }
            c = value;
        } else {
            c = ' ';
        }
        return 1;
    }

    // After "&": up to ";", where CR and LF are not skipped.
    bool reference(std::uint32_t& c) {
        if (position < limit && data[position] == '#') {
            ++position;
            bool hex = false;
            if (position < limit && (data[position] == 'x' || data[position] == 'X')) {
                hex = true;
                ++position;
            }
            std::uint32_t value = 0;
            while (position < limit) {
                const char d = data[position++];
                if (d == ';') {
                    c = value;
                    return true;
                }
                std::uint32_t digit;
                if (d >= '0' && d <= '9') {
                    digit = static_cast<std::uint32_t>(d - '0');
                } else if (hex && d >= 'a' && d <= 'f') {
                    digit = static_cast<std::uint32_t>(d - 'a' + 10);
                } else if (hex && d >= 'A' && d <= 'F') {
                    digit = static_cast<std::uint32_t>(d - 'A' + 10);
                } else {
                    return false;
                }
                value = value * (hex ? 16u : 10u) + digit;
            }
            return false;
        }
        char name[9];
        std::size_t length = 0;
        while (true) {
            if (position >= limit) {
                return false;
            }
            const char d = data[position++];
            if (d == ';') {
                break;
            }
            if (length == 8) {
                return false;
            }
            name[length++] = (d >= 'A' && d <= 'Z') ? static_cast<char>(d - 'A' + 'a') : d;
        }
        name[length] = '\0';
        static constexpr struct {
            const char* name;
            std::uint32_t value;
        } kXmlEntities[] = {{"lt", '<'},   {"gt", '>'},   {"amp", '&'},  {"apos", '\''},
                            {"quot", '"'}, {"nbsp", ' '}, {"copy", 169}, {"reg", 174}};
        for (const auto& entity : kXmlEntities) {
            if (std::strcmp(entity.name, name) == 0) {
                c = entity.value;
                return true;
            }
        }
        return false;
    }
};

XmlReader xmlSpanReader(XmlDocument& document, const _XML_NODE& node) {
    const XmlBuffer& buffer = xmlBufferOf(document, node);
    std::uint64_t end = node.end < buffer.length ? node.end : buffer.length;
    return XmlReader{buffer.data, node.start < end ? node.start : end, end};
}

template <typename Sink>
bool xmlDecodeSpan(XmlDocument& document, const _XML_NODE& node, Sink&& sink) {
    if (xmlBufferOf(document, node).data == nullptr) {
        return node.start == node.end;
    }
    XmlReader reader = xmlSpanReader(document, node);
    std::uint32_t c;
    int got;
    while ((got = reader.decoded(c)) == 1) {
        if (!sink(c)) {
            return false;
        }
    }
    return got == 0;
}

void xmlSetName(_XML_NODE& node, const wchar_t* name) {
    std::size_t i = 0;
    if (name != nullptr) {
        for (; name[i] != 0 && i + 1 < kXmlNameLength; ++i) {
            node.name[i] = name[i];
        }
    }
    node.name[i] = 0;
}

void xmlReleaseSubtree(XmlDocument& document, _XML_NODE* node) {
    _XML_NODE* child = node->firstChild;
    while (child != nullptr) {
        _XML_NODE* next = child->next;
        xmlReleaseSubtree(document, child);
        child = next;
    }
    document.pool->Free(node);
}

// ---- parser ----

enum class XmlStep { Failure, Element, Attribute, Content, Gap, Comment, EndTag, Closed };
enum class XmlNameEnd { Failure, Space, Slash, Greater, Equals };

class XmlParser {
public:
    explicit XmlParser(XmlDocument& document)
        : document_(document),
          reader_{document.input.data, document.input.position, document.input.length} {}
    ~XmlParser() { document_.input.position = reader_.position; }
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    // The children linked at one level, with the last for appending.
    struct Level {
        _XML_NODE* parent;
        _XML_NODE* last;
    };

    XmlStep step(Level& level, int depth) {
        if (depth == 0) {
            return XmlStep::Failure;
        }
        std::int32_t c;
        std::uint64_t at;
        if (!nonBlank(c, at)) {
            return XmlStep::Failure;
        }
        if (c == '/') {
            if (!nonBlank(c, at) || c != '>') {
                return XmlStep::Failure;
            }
            reader_.position = at;
            return XmlStep::Closed;
        }
        if (c == '>') {
            return gap(level);
        }
        if (c == '<') {
            return tag(level, depth, at);
        }
        reader_.position = at;
        return attribute(level);
    }

    std::uint64_t gapStart = 0;

private:
    bool nonBlank(std::int32_t& c, std::uint64_t& at) {
        while (reader_.raw(c, at)) {
            if (c != ' ') {
                return true;
            }
        }
        return false;
    }

    XmlNameEnd name(wchar_t (&out)[kXmlNameLength]) {
        std::size_t length = 0;
        std::int32_t c;
        std::uint64_t at;
        while (reader_.raw(c, at)) {
            if (c == ' ') {
                out[length] = 0;
                return XmlNameEnd::Space;
            }
            if (c == '/' || c == '>') {
                reader_.position = at;
                out[length] = 0;
                return c == '/' ? XmlNameEnd::Slash : XmlNameEnd::Greater;
            }
            if (c == '=') {
                out[length] = 0;
                return XmlNameEnd::Equals;
            }
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
            if (!allowed || length + 1 == kXmlNameLength) {
                return XmlNameEnd::Failure;
            }
            out[length++] = static_cast<wchar_t>(c);
        }
        return XmlNameEnd::Failure;
    }

    _XML_NODE* link(Level& level, std::uint32_t kind, const wchar_t* nodeName) {
        auto* node = static_cast<_XML_NODE*>(document_.pool->Allocate());
        if (node == nullptr) {
            return nullptr;
        }
        std::memset(node, 0, sizeof(*node));
        node->kind = kind;
        xmlSetName(*node, nodeName);
        node->parent = level.parent;
        if (level.last == nullptr) {
            level.last = level.parent->firstChild;
            while (level.last != nullptr && level.last->next != nullptr) {
                level.last = level.last->next;
            }
        }
        if (level.last == nullptr) {
            level.parent->firstChild = node;
        } else {
            level.last->next = node;
        }
        level.last = node;
        return node;
    }

    XmlStep gap(Level& level) {
        const std::uint64_t start = reader_.position;
        gapStart = start;
        std::int32_t c;
        std::uint64_t at;
        if (!nonBlank(c, at)) {
            return XmlStep::Failure;
        }
        if (c == '<') {
            reader_.position = at;
            return XmlStep::Gap;
        }
        while (c != '<') {
            if (!reader_.raw(c, at)) {
                return XmlStep::Failure;
            }
        }
        reader_.position = at;
        _XML_NODE* node = link(level, kXmlContent, kXmlContentName);
        if (node == nullptr) {
            return XmlStep::Failure;
        }
        node->start = start;
        node->end = at;
        return XmlStep::Content;
    }

    // A double-quoted value after "=": the attribute node over the text between the quotes.
    XmlStep quotedValue(Level& level, const wchar_t* attributeName) {
        std::int32_t c;
        std::uint64_t at;
        if (!nonBlank(c, at) || c != '"') {
            return XmlStep::Failure;
        }
        const std::uint64_t start = reader_.position;
        do {
            if (!reader_.raw(c, at)) {
                return XmlStep::Failure;
            }
        } while (c != '"');
        _XML_NODE* node = link(level, kXmlAttribute, attributeName);
        if (node == nullptr) {
            return XmlStep::Failure;
        }
        node->start = start;
        node->end = at;
        return XmlStep::Attribute;
    }

    XmlStep attribute(Level& level) {
        wchar_t attributeName[kXmlNameLength];
        if (name(attributeName) != XmlNameEnd::Equals) {
            return XmlStep::Failure;
        }
        return quotedValue(level, attributeName);
    }

    // A double-quoted value of at most 49 characters right at the reading position.
    bool declarationValue(char (&out)[kXmlNameLength], bool blankAllowed) {
        std::int32_t c;
        std::uint64_t at;
        if (!(blankAllowed ? nonBlank(c, at) : reader_.raw(c, at)) || c != '"') {
            return false;
        }
        std::size_t length = 0;
        while (reader_.raw(c, at) && c != '"') {
            if (length + 1 == kXmlNameLength) {
                return false;
            }
            out[length++] = static_cast<char>(c);
        }
        out[length] = '\0';
        return c == '"';
    }

    XmlStep declaration(Level& level, int depth) {
        wchar_t token[kXmlNameLength];
        if (name(token) != XmlNameEnd::Space || !xmlNamesEqual(token, L"xml") ||
            name(token) != XmlNameEnd::Equals || !xmlNamesEqual(token, L"version")) {
            return XmlStep::Failure;
        }
        char value[kXmlNameLength];
        if (!declarationValue(value, false) || std::strcmp(value, "1.0") != 0) {
            return XmlStep::Failure;
        }
        std::int32_t c;
        std::uint64_t at;
        while (true) {
            if (!nonBlank(c, at)) {
                return XmlStep::Failure;
            }
            if (c == '?') {
                break;
            }
            reader_.position = at;
            if (name(token) != XmlNameEnd::Equals || !declarationValue(value, true)) {
                return XmlStep::Failure;
            }
        }
        if (!nonBlank(c, at) || c != '>') {
            return XmlStep::Failure;
        }
        reader_.position = at;
        XmlStep result;
        do {
            result = step(level, depth - 1);
        } while (result == XmlStep::Gap || result == XmlStep::Comment);
        return result;
    }

    XmlStep tag(Level& level, int depth, std::uint64_t open) {
        std::int32_t c;
        std::uint64_t at;
        if (!nonBlank(c, at)) {
            return XmlStep::Failure;
        }
        if (c == '!') {
            std::int32_t d1, d2;
            if (!reader_.raw(d1, at) || d1 != '-' || !reader_.raw(d2, at) || d2 != '-') {
                return XmlStep::Failure;
            }
            const char* from = reader_.data + reader_.position;
            const void* found = memmem(from, reader_.limit - reader_.position, "-->", 3);
            if (found == nullptr) {
                return XmlStep::Failure;
            }
            reader_.position =
                static_cast<std::uint64_t>(static_cast<const char*>(found) - reader_.data) + 2;
            return XmlStep::Comment;
        }
        wchar_t tagName[kXmlNameLength];
        if (c == '/') {
            const XmlNameEnd end = name(tagName);
            if (end != XmlNameEnd::Space && end != XmlNameEnd::Slash &&
                end != XmlNameEnd::Greater) {
                return XmlStep::Failure;
            }
            endTagStart_ = open;
            return XmlStep::EndTag;
        }
        if (c == '?') {
            return declaration(level, depth);
        }
        reader_.position = at;
        const XmlNameEnd end = name(tagName);
        if (end == XmlNameEnd::Equals) {
            const XmlStep result = quotedValue(level, tagName);
            if (result != XmlStep::Attribute) {
                return result;
            }
            do {
                if (!reader_.raw(c, at)) {
                    return XmlStep::Failure;
                }
            } while (c != '>');
            return XmlStep::Attribute;
        }
        // A nameless element could not be written back in a form that parses.
        if (end == XmlNameEnd::Failure || tagName[0] == 0) {
            return XmlStep::Failure;
        }
        return element(level, depth, tagName);
    }

    XmlStep element(Level& level, int depth, const wchar_t* elementName) {
        _XML_NODE* const before = level.last;
        _XML_NODE* node = link(level, kXmlElement, elementName);
        if (node == nullptr) {
            return XmlStep::Failure;
        }
        Level inner{node, nullptr};
        bool started = false;
        while (true) {
            const XmlStep result = step(inner, depth - 1);
            switch (result) {
                case XmlStep::Failure:
                    unlink(level, node, before);
                    return XmlStep::Failure;
                case XmlStep::Gap:
                case XmlStep::Content:
                    if (!started) {
                        node->start = gapStart;
                        started = true;
                    }
                    break;
                case XmlStep::EndTag:
                    node->end = endTagStart_;
                    if (!started) {
                        node->start = node->end;
                    }
                    return XmlStep::Element;
                case XmlStep::Closed:
                    node->start = 0;
                    node->end = 0;
                    return XmlStep::Element;
                default:
                    break;
            }
        }
    }

    void unlink(Level& level, _XML_NODE* node, _XML_NODE* before) {
        if (before == nullptr) {
            // The level's last was not known: find the node among the parent's children.
            _XML_NODE** at = &level.parent->firstChild;
            while (*at != nullptr && *at != node) {
                before = *at;
                at = &(*at)->next;
            }
            *at = nullptr;
        } else {
            before->next = nullptr;
        }
        level.last = before;
        xmlReleaseSubtree(document_, node);
    }

    XmlDocument& document_;
    XmlReader reader_;
    std::uint64_t endTagStart_ = 0;
};

// ---- writer ----

class XmlWriter {
public:
    explicit XmlWriter(XmlDocument& document) : document_(document), out_(document.output) {}

    void put(char c) {
        if (out_.data != nullptr && out_.position + 1 < out_.capacity) {
            out_.data[out_.position++] = c;
        } else {
            out_.overflow = true;
        }
        ++out_.total;
    }
    void put(const char* text) {
        for (; *text != '\0'; ++text) {
            put(*text);
        }
    }
    void putName(const wchar_t* name) {
        for (; *name != 0; ++name) {
            put(static_cast<char>(static_cast<std::uint32_t>(*name) & 0xFF));
        }
    }
    void putHex(std::uint32_t value) {
        char digits[9];
        int count = 0;
        do {
            digits[count++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        put("&#x");
        for (int pad = count; pad < 4; ++pad) {
            put('0');
        }
        while (count > 0) {
            put(digits[--count]);
        }
        put(';');
    }

    bool putEscaped(std::uint32_t c) {
        switch (c) {
            case '\n':
            case '\r':
                putHex(c);
                return true;
            case '"':
                put("&quot;");
                return true;
            case '&':
                put("&amp;");
                return true;
            case '\'':
                put("&apos;");
                return true;
            case '<':
                put("&lt;");
                return true;
            case '>':
                put("&gt;");
                return true;
            default:
                break;
        }
        if (c >= 32 && c <= 126) {
            put(static_cast<char>(c));
            return true;
        }
        // Control characters as references in either form: the reader takes a raw tab for a
        // space.
        if (document_.escape != 0 || (c != 0 && c < 32)) {
            putHex(c);
            return true;
        }
        return putUtf8(c);
    }

    bool putUtf8(std::uint32_t c) {
        if (c == 0 || c > 0x7FFFFFFF) {
            return false;
        }
        if (c < 0x80) {
            put(static_cast<char>(c));
            return true;
        }
        int follow;
        unsigned lead;
        if (c < 0x800) {
            follow = 1;
            lead = 0xC0;
        } else if (c < 0x10000) {
            follow = 2;
            lead = 0xE0;
        } else if (c < 0x200000) {
            follow = 3;
            lead = 0xF0;
        } else if (c < 0x4000000) {
            follow = 4;
            lead = 0xF8;
        } else {
            follow = 5;
            lead = 0xFC;
        }
        put(static_cast<char>(lead | (c >> (6 * follow))));
        for (int shift = 6 * (follow - 1); shift >= 0; shift -= 6) {
            put(static_cast<char>(0x80 | ((c >> shift) & 0x3F)));
        }
        return true;
    }

    bool text(const _XML_NODE& node) {
        return xmlDecodeSpan(document_, node, [this](std::uint32_t c) { return putEscaped(c); });
    }

    // Content of blanks only would read back as the gap between two tags and vanish, so its
    // first blank goes out as a reference.
    bool content(const _XML_NODE& node) {
        bool blanks = true;
        std::size_t count = 0;
        if (!xmlDecodeSpan(document_, node, [&](std::uint32_t c) {
                blanks = blanks && c == ' ';
                ++count;
                return true;
            })) {
            return false;
        }
        if (!blanks || count == 0) {
            return text(node);
        }
        putHex(' ');
        for (std::size_t i = 1; i < count; ++i) {
            put(' ');
        }
        return true;
    }

    void indent(int depth) {
        for (int i = 0; i < depth; ++i) {
            put(' ');
        }
    }

    // `indented` is false inside mixed content, where blanks before a tag would join the
    // text before it.
    bool element(const _XML_NODE& node, int depth, bool indented = true) {
        if (indented) {
            indent(depth);
        }
        put('<');
        putName(node.name);
        bool mixed = false;
        bool attributes = false;
        bool children = false;
        for (const _XML_NODE* child = node.firstChild; child != nullptr; child = child->next) {
            if (child->kind == kXmlAttribute) {
                attributes = true;
                put(' ');
                putName(child->name);
                put("=\"");
                if (!text(*child)) {
                    return false;
                }
                put('"');
            } else if (child->kind == kXmlContent) {
                mixed = true;
            } else if (child->kind == kXmlElement) {
                children = true;
            }
        }
        if (mixed) {
            put('>');
            for (const _XML_NODE* child = node.firstChild; child != nullptr; child = child->next) {
                const bool written = child->kind == kXmlContent ? content(*child)
                                     : child->kind == kXmlElement
                                         ? element(*child, depth + 1, false)
                                         : true;
                if (!written) {
                    return false;
                }
            }
        } else if (attributes && !children) {
            put(" />\n");
            return true;
        } else {
            put(">\n");
            if (!childElements(node, depth + 1)) {
                return false;
            }
            indent(depth);
        }
        put("</");
        putName(node.name);
        put(">\n");
        return true;
    }

    bool childElements(const _XML_NODE& node, int depth) {
        for (const _XML_NODE* child = node.firstChild; child != nullptr; child = child->next) {
            if (child->kind == kXmlElement && !element(*child, depth)) {
                return false;
            }
        }
        return true;
    }

private:
    XmlDocument& document_;
    XmlOutput& out_;
};

bool xmlReadWhole(OsFile* file, char** text, std::uint64_t* size, std::uint64_t* modificationTime) {
    std::uint64_t time = 0;
    std::uint64_t length = 0;
    if (OsFileStat(file, &time, &length, nullptr) != 0) {
        return false;
    }
    if (modificationTime != nullptr) {
        *modificationTime = time;
    }
    auto* data = static_cast<char*>(std::malloc(length + 1));
    if (data == nullptr) {
        return false;
    }
    if (length != 0 && OsFileRead(file, data, length) != static_cast<std::int64_t>(length)) {
        std::free(data);
        return false;
    }
    data[length] = '\0';
    *text = data;
    *size = length;
    return true;
}

// The first node added under each name, names compared as xmlNamesEqual compares them. A few
// are scanned; past kXmlNamedScanned the rest go into a table, so that a node of n attributes
// copies in time n, not n squared. The table hashes under the process key, since the names
// may be a peer's. Adding may throw std::bad_alloc.
class XmlFirstNamed {
public:
    const _XML_NODE* find(const wchar_t* name) const {
        if (many_.empty()) {
            for (const _XML_NODE* node : few_) {
                if (xmlNamesEqual(node->name, name)) {
                    return node;
                }
            }
            return nullptr;
        }
        const auto found = many_.find(name);
        return found != many_.end() ? found->second : nullptr;
    }

    // False when a node of that name was added before.
    bool add(const _XML_NODE* node) {
        if (many_.empty()) {
            if (find(node->name) != nullptr) {
                return false;
            }
            if (few_.size() < kXmlNamedScanned) {
                few_.push_back(node);
                return true;
            }
            for (const _XML_NODE* earlier : few_) {
                many_.emplace(earlier->name, earlier);
            }
            few_.clear();
        }
        return many_.emplace(node->name, node).second;
    }

private:
    static constexpr std::size_t kXmlNamedScanned = 8;

    struct FoldedHash {
        std::size_t operator()(const wchar_t* name) const {
            SipHasher hasher(ProcessSipHashKey());
            for (; *name != 0; ++name) {
                const auto c = static_cast<std::uint32_t>(xmlLower(*name));
                for (int shift = 0; shift < 32; shift += 8) {
                    hasher.add(static_cast<std::uint8_t>(c >> shift));
                }
            }
            return static_cast<std::size_t>(hasher.finish());
        }
    };
    struct FoldedEqual {
        bool operator()(const wchar_t* a, const wchar_t* b) const { return xmlNamesEqual(a, b); }
    };

    std::vector<const _XML_NODE*> few_;
    std::unordered_map<const wchar_t*, const _XML_NODE*, FoldedHash, FoldedEqual> many_;
};

// A new node of the parent from the pool, not yet linked; null when the pool is out or an
// element would have no name.
_XML_NODE* xmlMakeNode(XmlDocument* document, _XML_NODE* parent, std::uint32_t kind,
                       const wchar_t* name) {
    if (document == nullptr || parent == nullptr || document->pool == nullptr ||
        (kind == kXmlElement && (name == nullptr || name[0] == 0))) {
        return nullptr;
    }
    auto* node = static_cast<_XML_NODE*>(document->pool->Allocate());
    if (node == nullptr) {
        return nullptr;
    }
    std::memset(node, 0, sizeof(*node));
    node->kind = kind;
    xmlSetName(*node, name);
    node->parent = parent;
    return node;
}

// A new last child of the parent, linked after `last` (null: the parent has none yet) without
// walking the list; `last` becomes the new node.
_XML_NODE* xmlAppendAfter(XmlDocument& document, _XML_NODE& parent, _XML_NODE*& last,
                          std::uint32_t kind, const wchar_t* name) {
    _XML_NODE* node = xmlMakeNode(&document, &parent, kind, name);
    if (node != nullptr) {
        (last != nullptr ? last->next : parent.firstChild) = node;
        last = node;
    }
    return node;
}

// The span of the source node's undecoded text, appended to the destination's side buffer.
bool xmlCopySpan(XmlDocument& destination, _XML_NODE& target, XmlDocument& source,
                 const _XML_NODE& from) {
    const XmlBuffer& buffer = xmlBufferOf(source, from);
    const std::uint64_t end = from.end < buffer.length ? from.end : buffer.length;
    const std::uint64_t start = from.start < end ? from.start : end;
    if (XmlSideAppend(&destination, buffer.data + start, static_cast<std::size_t>(end - start),
                      &target.start, &target.end) != 0) {
        return false;
    }
    target.buffer = 1;
    return true;
}

}  // namespace

XmlDocument* XmlCreateDocument(int escape) {
    auto* document = static_cast<XmlDocument*>(std::calloc(1, sizeof(XmlDocument)));
    if (document == nullptr) {
        return nullptr;
    }
    document->escape = escape;
    document->side.data = static_cast<char*>(std::malloc(kXmlSideStep));
    document->side.capacity = kXmlSideStep;
    document->side.owned = true;
    document->side.growable = true;
    document->documentNode.kind = kXmlElement;
    document->pool = new (std::nothrow) XmlNodePool(sizeof(_XML_NODE), 8);
    if (document->side.data == nullptr || document->pool == nullptr) {
        XmlClose(document);
        return nullptr;
    }
    return document;
}

XmlDocument* XmlOpenFile(const char* path, int writeMode, int escape, std::int32_t lockWaitMs,
                         int scrambled, std::uint64_t* modificationTime) {
    if (modificationTime != nullptr) {
        *modificationTime = 0;
    }
    if (path == nullptr) {
        return nullptr;
    }
    OsFile* file = writeMode != 0
                       ? OsFileOpenEx(path, nullptr, 3 | kOsFileLock, kOsOpenAlways, lockWaitMs)
                       : OsFileOpenEx(path, nullptr, 1 | kOsFileLock, kOsOpenExisting, lockWaitMs);
    if (file == nullptr) {
        return nullptr;
    }
    char* text = nullptr;
    std::uint64_t size = 0;
    XmlDocument* document = nullptr;
    if (xmlReadWhole(file, &text, &size, modificationTime)) {
        document = XmlCreateDocument(escape);
    }
    if (document == nullptr) {
        std::free(text);
        OsFileClose(file);
        return nullptr;
    }
    if (scrambled != 0 && size != 0) {
        descrambleModuleRecord(text, 0, static_cast<std::size_t>(size));
    }
    document->input = XmlBuffer{text, 0, size, size, true, false};
    document->scrambled = scrambled;
    if (writeMode != 0) {
        document->mode = writeMode == 2 ? 2 : 1;
        document->file = file;
    } else {
        // Read-only documents cannot be edited, so they keep no side buffer.
        std::free(document->side.data);
        document->side = XmlBuffer{};
        OsFileClose(file);
    }
    return document;
}

int XmlParse(XmlDocument* document, int depthLimit) {
    if (document == nullptr) {
        return 1;
    }
    document->documentNode.firstChild = nullptr;
    XmlParser parser(*document);
    XmlParser::Level level{&document->documentNode, nullptr};
    return parser.step(level, depthLimit) == XmlStep::Failure ? 1 : 0;
}

int XmlParseBuffer(XmlDocument* document, const char* text, std::int64_t length, int depthLimit) {
    if (document == nullptr || text == nullptr || XmlGetRoot(document) != nullptr) {
        return 1;
    }
    if (document->input.owned) {
        std::free(document->input.data);
    }
    const std::uint64_t size = length < 0 ? std::strlen(text) : static_cast<std::uint64_t>(length);
    document->input = XmlBuffer{const_cast<char*>(text), 0, size, size, false, false};
    XmlParser parser(*document);
    XmlParser::Level level{&document->documentNode, nullptr};
    const XmlStep result = parser.step(level, depthLimit);
    return result == XmlStep::Element && XmlGetRoot(document) != nullptr ? 0 : 1;
}

int XmlLoadBuffer(XmlDocument* document, const char* text, std::int64_t length, int copy,
                  int depthLimit) {
    if (copy == 0) {
        return XmlParseBuffer(document, text, length, depthLimit);
    }
    if (document == nullptr || XmlGetRoot(document) != nullptr) {
        return 1;
    }
    XmlDocument* parsed = XmlCreateDocument(document->escape);
    if (parsed == nullptr) {
        return 1;
    }
    int result = 1;
    if (XmlParseBuffer(parsed, text, length, depthLimit) == 0) {
        _XML_NODE* source = XmlGetRoot(parsed);
        _XML_NODE* root = XmlCreateRoot(document, source->name);
        if (root != nullptr && XmlCopyChildren(document, root, parsed, source) == 0) {
            result = 0;
        } else if (root != nullptr) {
            XmlFreeTree(document);
        }
    }
    XmlClose(parsed);
    return result;
}

int XmlLoadFile(XmlDocument** document, const char* path, int depthLimit) {
    if (document == nullptr) {
        return 1;
    }
    *document = nullptr;
    if (path == nullptr) {
        return 1;
    }
    OsFile* file = OsFileOpenEx(path, nullptr, 1 | kOsFileLock, kOsOpenExisting, 0);
    if (file == nullptr) {
        return 1;
    }
    char* text = nullptr;
    std::uint64_t size = 0;
    const bool read = xmlReadWhole(file, &text, &size, nullptr);
    OsFileClose(file);
    if (!read || size == 0) {
        std::free(text);
        return 1;
    }
    *document = XmlCreateDocument(0);
    const int result =
        *document != nullptr
            ? XmlLoadBuffer(*document, text, static_cast<std::int64_t>(size), 1, depthLimit)
            : 1;
    std::free(text);
    return result;
}

_XML_NODE* XmlGetRoot(XmlDocument* document) {
    return document != nullptr ? document->documentNode.firstChild : nullptr;
}

_XML_NODE* XmlNewNode(XmlDocument* document, _XML_NODE* parent, std::uint32_t kind,
                      const wchar_t* name) {
    _XML_NODE* node = xmlMakeNode(document, parent, kind, name);
    if (node != nullptr) {
        _XML_NODE** at = &parent->firstChild;
        while (*at != nullptr) {
            at = &(*at)->next;
        }
        *at = node;
    }
    return node;
}

_XML_NODE* XmlCreateRoot(XmlDocument* document, const wchar_t* name) {
    if (document == nullptr || XmlGetRoot(document) != nullptr) {
        return nullptr;
    }
    _XML_NODE* root = XmlNewNode(document, &document->documentNode, kXmlElement, name);
    if (root != nullptr) {
        root->buffer = 1;
    }
    return root;
}

void XmlFreeChildren(XmlDocument* document, _XML_NODE* node) {
    if (document == nullptr || node == nullptr) {
        return;
    }
    _XML_NODE* child = node->firstChild;
    node->firstChild = nullptr;
    while (child != nullptr) {
        _XML_NODE* next = child->next;
        xmlReleaseSubtree(*document, child);
        child = next;
    }
}

int XmlSideAppend(XmlDocument* document, const char* bytes, std::size_t length,
                  std::uint64_t* start, std::uint64_t* end) {
    if (document == nullptr || document->side.data == nullptr ||
        (bytes == nullptr && length != 0)) {
        return 1;
    }
    XmlBuffer& side = document->side;
    if (side.length + length > side.capacity) {
        if (!side.growable) {
            return 1;
        }
        const std::uint64_t needed = side.length + length;
        const std::uint64_t capacity = (needed + kXmlSideStep - 1) / kXmlSideStep * kXmlSideStep;
        auto* grown = static_cast<char*>(std::realloc(side.data, capacity));
        if (grown == nullptr) {
            return 1;
        }
        side.data = grown;
        side.capacity = capacity;
    }
    if (length != 0) {
        std::memcpy(side.data + side.length, bytes, length);
    }
    *start = side.length;
    side.length += length;
    side.position = side.length;
    *end = side.length;
    return 0;
}

int XmlSideAppendText(XmlDocument* document, const wchar_t* text, std::size_t length,
                      std::uint64_t* start, std::uint64_t* end) {
    if (document == nullptr || text == nullptr || start == nullptr || end == nullptr) {
        return 1;
    }
    std::size_t count = 0;
    while (count < length && text[count] != 0) {
        ++count;
    }
    // The writer targets the document's output: measure, then write into a block of that size.
    const XmlOutput saved = document->output;
    auto write = [&](char* into, std::uint64_t capacity) {
        document->output = XmlOutput{into, 0, 0, capacity, false, false};
        XmlWriter writer(*document);
        for (std::size_t i = 0; i < count; ++i) {
            if (!writer.putEscaped(static_cast<std::uint32_t>(text[i]))) {
                return false;
            }
        }
        return true;
    };
    int result = 1;
    if (write(nullptr, 0)) {
        const std::uint64_t bytes = document->output.total;
        auto* encoded = static_cast<char*>(std::malloc(bytes + 1));
        if (encoded != nullptr && write(encoded, bytes + 1)) {
            result = XmlSideAppend(document, encoded, static_cast<std::size_t>(bytes), start, end);
        }
        std::free(encoded);
    }
    document->output = saved;
    return result;
}

bool XmlNamesEqual(const wchar_t* a, const wchar_t* b) {
    return a != nullptr && b != nullptr && xmlNamesEqual(a, b);
}

namespace {

bool xmlCopyChildrenInto(XmlDocument& destination, _XML_NODE& destinationNode, XmlDocument& source,
                         const _XML_NODE& sourceNode) {
    // What the destination held before the copy: its last child, after which the copies go,
    // and its first attribute of each name and its first content, which the source's first
    // ones overwrite. The copy's own nodes never need finding: it adds one attribute per name
    // and one content node per run.
    _XML_NODE* last = nullptr;
    XmlFirstNamed heldAttributes;
    _XML_NODE* heldContent = nullptr;
    for (_XML_NODE* child = destinationNode.firstChild; child != nullptr; child = child->next) {
        last = child;
        if (child->kind == kXmlAttribute) {
            heldAttributes.add(child);
        } else if (child->kind == kXmlContent && heldContent == nullptr) {
            heldContent = child;
        }
    }
    XmlFirstNamed copiedAttributes;
    bool contentCopied = false;
    for (const _XML_NODE* child = sourceNode.firstChild; child != nullptr; child = child->next) {
        _XML_NODE* target = nullptr;
        if (child->kind == kXmlElement) {
            _XML_NODE* copy =
                xmlAppendAfter(destination, destinationNode, last, kXmlElement, child->name);
            if (copy == nullptr) {
                return false;
            }
            copy->buffer = 1;
            if (XmlCopyChildren(&destination, copy, &source, const_cast<_XML_NODE*>(child)) != 0) {
                return false;
            }
            continue;
        }
        if (child->kind == kXmlAttribute) {
            // A repeated attribute reads as its first, as a parse in place reads it.
            if (!copiedAttributes.add(child)) {
                continue;
            }
            target = const_cast<_XML_NODE*>(heldAttributes.find(child->name));
            if (target == nullptr) {
                target =
                    xmlAppendAfter(destination, destinationNode, last, kXmlAttribute, child->name);
            }
        } else if (child->kind == kXmlContent) {
            // The second and later runs of mixed content are runs of their own.
            target = contentCopied ? nullptr : heldContent;
            contentCopied = true;
            if (target == nullptr) {
                target = xmlAppendAfter(destination, destinationNode, last, kXmlContent,
                                        kXmlContentName);
            }
        } else {
            continue;
        }
        if (target == nullptr || !xmlCopySpan(destination, *target, source, *child)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int XmlCopyChildren(XmlDocument* destination, _XML_NODE* destinationNode, XmlDocument* source,
                    _XML_NODE* sourceNode) {
    if (destination == nullptr || destinationNode == nullptr || source == nullptr ||
        sourceNode == nullptr) {
        return 1;
    }
    bool ok = false;
    try {
        ok = xmlCopyChildrenInto(*destination, *destinationNode, *source, *sourceNode);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        XmlFreeChildren(destination, destinationNode);
        return 1;
    }
    return 0;
}

int XmlDecodeText(XmlDocument* document, const _XML_NODE* node, std::uint32_t* out,
                  std::size_t capacity, std::size_t* count) {
    if (document == nullptr || node == nullptr) {
        return 1;
    }
    std::size_t used = 0;
    const bool ok = xmlDecodeSpan(*document, *node, [&](std::uint32_t c) {
        if (out != nullptr && used < capacity) {
            out[used] = c;
        }
        ++used;
        return true;
    });
    if (count != nullptr) {
        *count = used;
    }
    return ok ? 0 : 1;
}

int XmlSerialize(XmlDocument* document, _XML_NODE* node, char* buffer, std::uint64_t* size) {
    if (document == nullptr || node == nullptr || size == nullptr || node->kind != kXmlElement) {
        return 1;
    }
    document->output = XmlOutput{buffer, 0, 0, buffer != nullptr ? *size : 0, false, false};
    document->serialised = true;
    XmlWriter writer(*document);
    writer.put(document->escape != 0 ? "<?xml version=\"1.0\"?>\n"
                                     : "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    if (!writer.element(*node, 0)) {
        return 1;
    }
    XmlOutput& out = document->output;
    *size = out.total + 1;
    if (out.overflow || buffer == nullptr) {
        return 2;
    }
    buffer[out.position] = '\0';
    return 0;
}

int XmlClose(XmlDocument* document) {
    if (document == nullptr) {
        return 0;
    }
    if (document->file != nullptr) {
        if (document->mode == 2) {
            OsFileFlush(document->file);
        }
        OsFileClose(document->file);
    }
    if (document->input.owned) {
        std::free(document->input.data);
    }
    std::free(document->side.data);
    if (document->output.growable) {
        std::free(document->output.data);
    }
    delete document->pool;
    std::free(document);
    return 0;
}

int XmlSave(XmlDocument* document) {
    if (document == nullptr) {
        return 1;
    }
    int result = 0;
    if (document->mode != 0 && !document->serialised) {
        result = 1;
        _XML_NODE* root = XmlGetRoot(document);
        std::uint64_t size = 0;
        char* text = nullptr;
        if (root != nullptr && XmlSerialize(document, root, nullptr, &size) != 1 &&
            (text = static_cast<char*>(std::malloc(size))) != nullptr &&
            XmlSerialize(document, root, text, &size) == 0 &&
            OsFileSeek(document->file, 0, 0) == 0) {
            text[size - 1] = '\0';
            const std::size_t length = std::strlen(text);
            if (document->scrambled != 0) {
                descrambleModuleRecord(text, 0, length);
            }
            const std::int64_t written = OsFileWrite(document->file, text, length);
            OsFileTruncate(document->file, written > 0 ? static_cast<std::uint64_t>(written) : 0);
            result = written == static_cast<std::int64_t>(length) ? 0 : 1;
        }
        std::free(text);
    }
    XmlClose(document);
    return result;
}

int XmlWriteFile(XmlDocument* document, _XML_NODE* node, const char* path) {
    if (document == nullptr || node == nullptr || path == nullptr) {
        return 1;
    }
    std::uint64_t size = 0;
    if (XmlSerialize(document, node, nullptr, &size) == 1 || size <= 1) {
        return 1;
    }
    auto* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) {
        return 1;
    }
    int result = 1;
    if (XmlSerialize(document, node, text, &size) == 0) {
        // Replaced only while the old file's lock is held, so that a holder never sees it
        // change; and never rewritten in place, so that a failed write (a full disk) leaves
        // the old file whole.
        OsFile* file = OsFileOpenEx(path, nullptr, 3 | kOsFileLock, kOsOpenAlways, 0);
        if (file != nullptr) {
            result = OsReplaceFileContents(path, text, size - 1) == 0 ? 0 : 1;
            OsFileClose(file);
        }
    }
    std::free(text);
    return result;
}

int XmlReformatBuffer(char* text, int escape, std::uint64_t* length, std::uint64_t* capacity) {
    if (text == nullptr || length == nullptr || capacity == nullptr) {
        return 0;
    }
    XmlDocument* document = XmlCreateDocument(escape);
    if (document == nullptr) {
        return 0;
    }
    int result = 0;
    std::uint64_t size = 0;
    if (XmlLoadBuffer(document, text, static_cast<std::int64_t>(*length), 1, kXmlDepthLimit) == 0 &&
        XmlSerialize(document, XmlGetRoot(document), nullptr, &size) != 1) {
        if (size > *capacity) {
            *capacity = size;
        } else if (XmlSerialize(document, XmlGetRoot(document), text, &size) == 0) {
            *length = size;
            *capacity = size;
            result = 1;
        }
    }
    XmlClose(document);
    return result;
}

void XmlFreeTree(XmlDocument* document) {
    if (document != nullptr && document->pool != nullptr) {
        XmlFreeChildren(document, &document->documentNode);
    }
}

void XmlClear(XmlDocument* document) {
    if (document == nullptr) {
        return;
    }
    document->output.position = 0;
    document->output.total = 0;
    XmlFreeTree(document);
}
