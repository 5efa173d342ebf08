#pragma once
// A table-driven binding between a plain structure and a settings document of the XML store
// used like a registry: keys are elements reached by a backslash-separated path (conditions
// after ";", as XmlNodes.h reads them), and each value is a child element NODE with NAME,
// TYPE and VALUE (XmlMessage.h). A static table lists the structure's fields (kind, offset,
// size, default, value name) and the keys they live under; the functions fill the structure
// with defaults, read it, write it back, measure it and free its heap texts.
//
// Names may hold variables, replaced from a text "name=value|..." (tutils::ExpandMacroA)
// before use; the backup settings pass "${PluginID}=%08X" with their plug-in id. A key may be
// marked deleted (attribute DELETE not beginning with "0"): a path without "DELETE=1" accepts
// only keys that are not, a path with it only keys that are.
//
// Reading never leaves a field half-written: it is read or left as it was; a missing value,
// or one of another type, keeps the field and the result. A missing or refused key stops a
// read or write at once with false; a failed value write is reported at the end. Nothing
// throws and nothing is logged. The tables are read-only; one structure belongs to one thread.

#include <cstddef>
#include <cstdint>

struct XmlDocument;
struct _XML_NODE;

enum XML_STRUCT_FIELD_TYPE : std::int32_t {
    XSF_END = -1,
    XSF_KEY = 0,
    XSF_STRUCT = 1,
    XSF_DWORD = 2,
    XSF_BINARY = 3,
    XSF_STRING = 4,
    XSF_PASS = 5,
    XSF_ALLOC_STRING = 6,
};

inline constexpr std::uint32_t XSF_FLAG_OPTIONAL = 0x2;

struct XML_STRUCT_FIELD {
    std::int32_t kind;
    const XML_STRUCT_FIELD* nested;  // XSF_STRUCT only
    std::uint32_t offset;
    std::uint32_t size;  // XSF_BINARY, XSF_STRING, XSF_PASS
    // XSF_DWORD: the number (low 32 bits); the sized kinds and XSF_ALLOC_STRING: a pointer to
    // the default bytes or text, 0 for none.
    std::uint64_t defaultValue;
    // XSF_KEY: a wide key path; the other kinds: a narrow value name; null for none.
    const void* name;
    std::uint32_t flags;
};

void XmlStructApplyDefaults(const XML_STRUCT_FIELD* table, void* structure);
void XmlStructFreeStrings(const XML_STRUCT_FIELD* table, void* structure);
// Entries up to XSF_END, nested tables counted in place of their XSF_STRUCT entry.
std::size_t XmlStructCountFields(const XML_STRUCT_FIELD* table);
// The largest offset + size of the entries (a nested table's size for XSF_STRUCT).
std::size_t XmlStructSize(const XML_STRUCT_FIELD* table);

// From the start key, or the root when it is null.
bool XmlStructRead(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                   XmlDocument* document, _XML_NODE* start);
bool XmlStructReadText(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                       const char* text, std::size_t length);
bool XmlStructReadFile(const XML_STRUCT_FIELD* table, void* structure, const char* variables,
                       const char* path);
// Creates the keys it needs; without `writeOptional` optional entries are left out.
bool XmlStructWrite(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                    XmlDocument* document, _XML_NODE* start, bool writeOptional);
// Updates the XML text in the caller's buffer (a new "NORV" document when it holds none);
// `length` in: the buffer's size, out: the bytes written with their NUL, 0 on failure.
bool XmlStructWriteText(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                        char* buffer, std::size_t* length);
// Updates the file (a new "NORV" document when it holds none).
bool XmlStructWriteFile(const XML_STRUCT_FIELD* table, const void* structure, const char* variables,
                        const char* path);
