#pragma once
// The legacy message layout of the XML client towards the endpoint security product and of
// the update engine's settings documents: a "TALV_COMM" root, one "ITEM" (NAME, and PLUGIN in
// hexadecimal when not 0) and its "DATA", holding named, typed "NODE" values whose
// attributes are written NAME, VALUE, TYPE. Names and TYPE match without regard to ASCII
// case; names longer than 63 characters are passed over by the lookups.
//
// Results are bool or null; nodes of a failed set stay in the document. PASS values are kept
// in the peer's reversible obfuscated form (XmlSetAttributePass) and are never logged.

#include <cstddef>
#include <cstdint>

#include "legacy/xml/XmlStore.h"

// Type indexes; the TYPE attribute holds the name.
enum XmlValueType : int {
    kXmlValueEmpty = 0,
    kXmlValueDword = 1,
    kXmlValueString = 2,
    kXmlValueBinary = 3,
    kXmlValueSubnode = 4,
    kXmlValuePass = 5,
    kXmlValueXml = 6,
    kXmlValueUInt64 = 7,
};

struct XmlMessage {
    XmlDocument* document;
    _XML_NODE* data;
};

XmlMessage* XmlMessageCreate(const wchar_t* name, std::uint32_t pluginId);
// Takes the root's first ITEM whatever the root's name; it must have a DATA child. With a
// name buffer the ITEM's NAME is required. With `copy` the message no longer refers to the
// text.
XmlMessage* XmlMessageParse(const char* text, std::int64_t length, wchar_t* nameBuffer,
                            std::uint64_t nameCapacity, int copy);
// True when written; otherwise *size is the size needed, or 0 on an error.
bool XmlMessageSerialize(XmlMessage* message, char* buffer, std::uint64_t* size);
void XmlMessageFree(XmlMessage* message);

int XmlMessageNodeType(XmlDocument* document, _XML_NODE* node);
// The next NODE (from the cursor) whose NAME matches the pattern ('*' the only wildcard; a
// stored NAME may itself be the pattern). A null pattern matches any readable NAME.
bool XmlMessageFindNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* pattern,
                        std::uint64_t* cursor, wchar_t* name, std::size_t nameCapacity, int* type,
                        _XML_NODE** node);
bool XmlMessageHasNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* pattern);
_XML_NODE* XmlMessageFindNamedNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name);

// Getters read the first NODE with the name; the typed ones fail when it has another type.
bool XmlMessageGetValueText(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                            int* type, wchar_t* buffer, std::uint64_t* size);
bool XmlMessageGetValue(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int* type,
                        void* output, std::uint64_t* size);
bool XmlMessageGetString(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                         char* output, std::uint64_t* size);
bool XmlMessageGetPass(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, char* output,
                       std::uint64_t* size);
bool XmlMessageGetBinary(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                         std::uint8_t* output, std::uint64_t* size);
bool XmlMessageGetDword(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                        std::uint32_t* value);
bool XmlMessageGetUInt64(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                         std::uint64_t* value);

// Modes: 1 create unless found, 2 always create, 3 find only, 4 find or create.
_XML_NODE* XmlMessageGetOrAddSubnode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                                     int mode);
_XML_NODE* XmlMessageGetOrAddXmlNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name,
                                     int mode);
_XML_NODE* XmlMessageAddSubnode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name);
_XML_NODE* XmlMessageAddXmlNode(XmlDocument* document, _XML_NODE* parent, const wchar_t* name);

bool XmlMessagePutValueText(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int type,
                            const wchar_t* text);
// DWORD reads 4 bytes and ULONGLONG 8 at `data`; STRING and PASS a NUL-terminated multibyte
// text; BINARY `size` bytes. SUBNODE and XML fail.
bool XmlMessagePutValue(XmlDocument* document, _XML_NODE* parent, const wchar_t* name, int type,
                        const void* data, std::uint64_t size);
bool XmlMessageCopyNodes(XmlDocument* destination, _XML_NODE* destinationParent,
                         XmlDocument* source, _XML_NODE* sourceParent, int overwrite, int recurse,
                         int copyOtherElements, int newSubnode);
