#pragma once
// The compact XML document store of the legacy XML client and the update engine's state and
// backup files. A document holds the text as read (the input buffer), a side buffer for text
// written later, and a tree of fixed-size nodes from a block pool. Nodes copy no text: each
// records which buffer holds its text and the span there; text is decoded (character
// references, UTF-8) only when it is read.
//
// The accepted syntax is this store's own, not XML's: double-quoted attributes only, no
// byte-order mark, no document type or character-data sections, names of at most 49
// characters of letters, digits, '-', ':' and '_', end tags not compared with their start
// tag, line breaks skipped wherever text is read, and a depth limit that a declaration uses
// one level of. The writer's text form is exact (see XmlSerialize) and is what stored files
// and peers hold.
//
// Results: 0 success, 1 failure (the serialiser also 2 for a buffer too small). Nothing is
// logged and nothing throws. A document belongs to one thread at a time: reading a node's
// text moves its buffer's read position.

#include <cstddef>
#include <cstdint>

struct OsFile;

inline constexpr std::uint32_t kXmlElement = 5;
inline constexpr std::uint32_t kXmlAttribute = 6;
inline constexpr std::uint32_t kXmlContent = 9;
inline constexpr std::size_t kXmlNameLength = 50;  // 49 characters and the terminator
inline constexpr int kXmlDepthLimit = 500;         // what the program's callers pass

struct _XML_NODE {
    std::uint32_t kind;
    wchar_t name[kXmlNameLength];
    std::uint32_t buffer;  // 0: the span lies in the input buffer, 1: in the side buffer
    std::uint64_t start;
    std::uint64_t end;
    _XML_NODE* firstChild;
    _XML_NODE* next;
    _XML_NODE* parent;
};

// A text buffer of a document and its read position.
struct XmlBuffer {
    char* data;
    std::uint64_t position;
    std::uint64_t length;
    std::uint64_t capacity;
    bool owned;
    bool growable;
};

// The serialiser's target; `total` counts every byte, also those that did not fit.
struct XmlOutput {
    char* data;
    std::uint64_t position;
    std::uint64_t total;
    std::uint64_t capacity;
    bool overflow;
    bool growable;
};

class CMemoryStoreManager;
template <typename Node, typename Manager>
class CMemoryStoreTemplate;
using XmlNodePool = CMemoryStoreTemplate<_XML_NODE, CMemoryStoreManager>;

struct XmlDocument {
    OsFile* file;
    XmlBuffer input;
    XmlBuffer side;
    XmlOutput output;
    int escape;     // writer emits numeric references for non-ASCII; else UTF-8
    int mode;       // 0 read-only, 1 opened for writing, 2 the same with a flush before closing
    int scrambled;  // the file's text is stored scrambled
    bool serialised;
    _XML_NODE documentNode;
    XmlNodePool* pool;
};

XmlDocument* XmlCreateDocument(int escape);
// Opens and reads the file whole; the document is not parsed yet. A non-zero write mode
// opens for reading and writing (created when missing) under an exclusive lock, 0 an
// existing file for reading under a shared lock; a busy lock is retried for `lockWaitMs`.
// Null on any failure.
XmlDocument* XmlOpenFile(const char* path, int writeMode, int escape, std::int32_t lockWaitMs,
                         int scrambled, std::uint64_t* modificationTime);
int XmlParse(XmlDocument* document, int depthLimit);
// Parses a caller's text in place (length -1: up to the first NUL); the text must outlive
// the document's use. 1 when a root exists, the first construct is no element, or on failure.
int XmlParseBuffer(XmlDocument* document, const char* text, std::int64_t length, int depthLimit);
// With `copy` the tree is copied into the side buffer, so the text may be freed at once.
int XmlLoadBuffer(XmlDocument* document, const char* text, std::int64_t length, int copy,
                  int depthLimit);
// On a parse failure the created document is still handed out for the caller to free.
int XmlLoadFile(XmlDocument** document, const char* path, int depthLimit);
_XML_NODE* XmlGetRoot(XmlDocument* document);
_XML_NODE* XmlCreateRoot(XmlDocument* document, const wchar_t* name);
// Writes the declaration and the node's subtree into `buffer` (size - 1 text bytes and a
// NUL; null measures). 0 with *size = length + 1; 2 when it did not fit, with *size the size
// needed; 1 on an error (a character the text form cannot hold).
int XmlSerialize(XmlDocument* document, _XML_NODE* node, char* buffer, std::uint64_t* size);
// Writes the document back when opened for writing and not serialised since; frees it in
// every case.
int XmlSave(XmlDocument* document);
int XmlClose(XmlDocument* document);
int XmlWriteFile(XmlDocument* document, _XML_NODE* node, const char* path);
// 1 on success with both counts the new length + 1; 0 when the text does not parse or the
// buffer is too small (*capacity then holds the size needed).
int XmlReformatBuffer(char* text, int escape, std::uint64_t* length, std::uint64_t* capacity);
void XmlFreeTree(XmlDocument* document);
void XmlClear(XmlDocument* document);

// Building blocks of the node operations.

// A new node from the pool, linked as the parent's last child; null when the pool is out.
_XML_NODE* XmlNewNode(XmlDocument* document, _XML_NODE* parent, std::uint32_t kind,
                      const wchar_t* name);
// Returns the node's descendants to the pool and empties its child list.
void XmlFreeChildren(XmlDocument* document, _XML_NODE* node);
// Appends bytes to the side buffer (growing by 4,096) and reports their span: 0, or 1.
int XmlSideAppend(XmlDocument* document, const char* bytes, std::size_t length,
                  std::uint64_t* start, std::uint64_t* end);
// Appends the wide text (up to `length` characters or its NUL), escaped as the writer escapes
// attribute values and content, to the side buffer and reports its span: 0, or 1 when a
// character cannot be written or the buffer cannot grow.
int XmlSideAppendText(XmlDocument* document, const wchar_t* text, std::size_t length,
                      std::uint64_t* start, std::uint64_t* end);
// Names compare without regard to ASCII letter case.
bool XmlNamesEqual(const wchar_t* a, const wchar_t* b);
// Every child of the source node, in order, into the destination node: elements as new
// elements filled recursively, attribute and content text copied undecoded into the
// destination's side buffer. On failure the destination's children are freed and 1 returned.
int XmlCopyChildren(XmlDocument* destination, _XML_NODE* destinationNode, XmlDocument* source,
                    _XML_NODE* sourceNode);
// Decodes the node's text: 0 with up to `capacity` characters in `out` (may be null) and the
// full count in *count; 1 when a character cannot be decoded.
int XmlDecodeText(XmlDocument* document, const _XML_NODE* node, std::uint32_t* out,
                  std::size_t capacity, std::size_t* count);
