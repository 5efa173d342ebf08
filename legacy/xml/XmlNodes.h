#pragma once
// Operations on the nodes of an XML memory-store document: finding children by name, by a
// path of names or by attribute values; reading and writing attributes and content as wide
// text, hexadecimal numbers, base64 binary and obfuscated passwords; adding, removing and
// cloning nodes; copying subtrees between documents.
//
// Names and values are wide (32-bit) texts; names match without regard to ASCII case. Text
// written here is escaped as the writer escapes it and appended to the document's side
// buffer, where it stays until the document is freed (replacing a value leaks the old text
// by design). Integer results: 0 success, 1 failure. Nothing throws, nothing is logged.
//
// A child cursor is kept by the caller between calls: 0 starts at the first child,
// kXmlCursorEnd means no children remain, any other value is the next child to examine.
//
// Child selector (path components): a name, then optionally ';' and conditions
// "attribute=value" separated by ';'. A value is a double-quoted text (the quote must end the
// condition, else the value is literal), '#' and a number (leading zeros ignored on both
// sides), or plain text up to the next ';'.

#include <cstddef>
#include <cstdint>

#include "legacy/xml/XmlStore.h"

inline constexpr std::uint64_t kXmlCursorEnd = ~std::uint64_t{0};
inline constexpr std::size_t kXmlPathComponentLength = 511;

// Modes of XmlSelectChild and the path search.
inline constexpr int kXmlSelectAdd = 1;
inline constexpr int kXmlSelectAlwaysAdd = 2;
inline constexpr int kXmlSelectFind = 3;
inline constexpr int kXmlSelectFindOrAdd = 4;

// ---- navigation ----
_XML_NODE* XmlFindChildElement(_XML_NODE* node, const wchar_t* name, std::uint64_t* cursor,
                               int ignorePrefix);
_XML_NODE* XmlNextChildElement(_XML_NODE* node, std::uint64_t* cursor);
// `link`, when given, receives where a new last child would be attached.
_XML_NODE* XmlNextChild(_XML_NODE* node, std::uint64_t* cursor, _XML_NODE*** link);
_XML_NODE* XmlGetChildAt(_XML_NODE* node, std::size_t index);
std::size_t XmlCountAttributes(const _XML_NODE* node);
std::size_t XmlCountChildElements(const _XML_NODE* node, const wchar_t* name);
_XML_NODE* XmlSelectChild(XmlDocument* document, _XML_NODE* parent, const wchar_t* selector,
                          int mode, int ignorePrefix);
// Components split at backslashes outside double quotes; null start means the root.
_XML_NODE* XmlFindNodeByPath(XmlDocument* document, _XML_NODE* start, const wchar_t* path, int mode,
                             int ignorePrefix);

// ---- attribute reading ----
// Sizes are in/out: the buffer's size on entry, the characters (bytes, units) needed or
// written with the terminator on return, as each operation says.
int XmlGetAttribute(XmlDocument* document, _XML_NODE* node, const wchar_t* name, wchar_t* buffer,
                    std::uint64_t* size);
// A new heap block (std::free), or null.
wchar_t* XmlGetAttributeCopy(XmlDocument* document, _XML_NODE* node, const wchar_t* name);
_XML_NODE* XmlFindAttribute(_XML_NODE* node, const wchar_t* name, std::uint64_t* cursor,
                            _XML_NODE*** link);
// The value in the locale's multibyte text, cut to size - 1 bytes; size becomes its length + 1.
int XmlGetAttributeString(XmlDocument* document, _XML_NODE* node, const wchar_t* name, char* buffer,
                          std::uint64_t* size);
int XmlGetAttributeHex(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                       std::uint32_t* value);
int XmlGetAttributeHex64(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                         std::uint64_t* value);
// Base64; a null buffer reports the decoded length.
int XmlGetAttributeBinary(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                          std::uint8_t* buffer, std::uint64_t* size);
// A password written by XmlSetAttributePass, back as multibyte text; size in is the buffer's
// bytes (and the UTF-16 units it may hold), out the password's UTF-16 units. Fails rather
// than cut the password short.
int XmlGetAttributePass(XmlDocument* document, _XML_NODE* node, const wchar_t* name, char* buffer,
                        std::uint64_t* size);

// ---- attribute writing ----
int XmlSetAttribute(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                    const wchar_t* value);
int XmlSetAttributeRange(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                         std::uint64_t start, std::uint64_t end);
int XmlSetAttributeString(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                          const char* value);
int XmlSetAttributeHex(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                       std::uint32_t value);
int XmlSetAttributeHex64(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                         std::uint64_t value);
int XmlSetAttributeBinary(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                          const void* bytes, std::size_t length);
// The peer reads passwords as base64 of their UTF-16LE bytes passed through the program's
// storage scrambler. That is obfuscation, not protection: it keeps a password from being read
// at a glance, nothing more.
int XmlSetAttributePass(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                        const char* value);

// ---- content ----
int XmlGetContent(XmlDocument* document, _XML_NODE* node, wchar_t* buffer, std::uint64_t* size);
wchar_t* XmlGetContentCopy(XmlDocument* document, _XML_NODE* node);
wchar_t* XmlGetChildContent(XmlDocument* document, _XML_NODE* node, const wchar_t* name,
                            int ignorePrefix);
// The undecoded text of an element parsed from the input buffer, or null.
const char* XmlGetRawText(XmlDocument* document, _XML_NODE* node, std::uint64_t* length);
int XmlSetContent(XmlDocument* document, _XML_NODE* node, const wchar_t* text);

// ---- structure ----
_XML_NODE* XmlAddChildElement(XmlDocument* document, _XML_NODE* parent, const wchar_t* name);
_XML_NODE* XmlAddChildElementAfter(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                                   _XML_NODE* hint);
int XmlRemoveNode(XmlDocument* document, _XML_NODE* node);
// The copies share the source's text, so the source must belong to the same document.
_XML_NODE* XmlCloneSubtree(XmlDocument* document, _XML_NODE* newParent, const _XML_NODE* source);
// The callback gets wide data and its length in bytes: names without their terminator,
// values with it.
using XmlWalkCallback = void (*)(void* user, const wchar_t* data, std::size_t lengthBytes);
int XmlWalk(XmlDocument* document, _XML_NODE* node, XmlWalkCallback callback, void* user);

// ---- copying between documents ----
_XML_NODE* XmlMergeChild(XmlDocument* destination, _XML_NODE* destinationParent,
                         const wchar_t* selector, XmlDocument* source, _XML_NODE* sourceNode,
                         int mode);
int XmlCopyChildElements(XmlDocument* destination, _XML_NODE* destinationNode, XmlDocument* source,
                         _XML_NODE* sourceNode);

// ---- number text ----
// The digit's value (hex also takes a-f and A-F), or -1.
int XmlDigitValue(wchar_t c, bool hex);
// Up to 16 hexadecimal digits of either case; an empty text is 0. The 32-bit form keeps the
// low 32 bits.
bool XmlParseHex32(const wchar_t* text, std::uint32_t* value);
bool XmlParseHex64(const wchar_t* text, std::uint64_t* value);
// Upper case without leading zeros into at least 9 characters.
void XmlFormatHex32(std::uint32_t value, wchar_t* buffer);
// Zero-padded to `minDigits`, at most `maxDigits` low digits; `buffer` holds maxDigits + 1.
void XmlFormatHex(std::uint64_t value, int minDigits, int maxDigits, wchar_t* buffer);
// NUL-terminated UTF-8 (sequences of one to three bytes) into a new heap block, or null.
wchar_t* XmlUtf8ToWide(const char* text);
