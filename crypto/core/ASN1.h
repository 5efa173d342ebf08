#pragma once
// `ASN1`: the one DER (and BER) reader of the cryptography library, with the small re-encoder
// for the trees that callers build, and the converters of OBJECT IDENTIFIER, INTEGER and time
// content.
//
// A node is a view: its encoding (identifier, length octets, content) and its content are
// `ByteArray` slices of the input, and its children, once split off, are views on the same
// bytes. Nothing is copied while a tree is taken apart. A constructed node is split into its
// children all at once (a deep parse) or one level at a time when a reading operation first
// asks for them; the split keeps its own stack, so input depth never becomes call depth, and
// it refuses nesting beyond 1,024 levels. Nodes that callers build (from a tag, or a tag and
// bytes) get storage of their own; appending a child re-encodes the parent at once.
//
// Where this reader is more lenient than DER, on purpose (the data it meets is):
// - long-form lengths of 1 to 4 octets are accepted even when not minimal; values above
//   2^31 - 1 and five or more length octets are not;
// - BER indefinite lengths are accepted; the content of such a node runs up to and including
//   its end-of-contents pair, which is no child;
// - bytes after the outermost element are neither rejected nor cut off: the root's encoding
//   keeps them;
// - tags are single octets: the high-tag-number form is not recognised;
// - an end-of-contents pair inside a definite content ends its list of children, and one
//   stray byte at the end of a content is ignored;
// - the first content octet of an OBJECT IDENTIFIER alone gives the first two arcs (2 and
//   f - 80 from 120 on);
// - a two-digit year up to 50 is 20yy (RFC 5280 says 19yy from 50), so 1951 to 1969 fail the
//   range check; UTCTime may carry seconds fractions, and its zone may be an offset.
//
// Re-encoding copies a node that was not modified verbatim, with the length octets it had;
// a modified node is written in DER form from its children, or, when it is flagged
// indefinite, with 0x80 and an end-of-contents pair after its children.
//
// Nothing throws or logs: operations answer false, 0 or an empty pointer, and a node that
// could not be built, copied or re-encoded carries the invalid flag, which nothing clears.
// Nodes are not synchronised, and reading operations may split or re-encode a node, so a tree
// belongs to one thread at a time (the byte storage's count is atomic).

#include <cstdint>
#include <type_traits>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"

class StringBuffer;

// One header as read from the input.
struct ASN1Header {
    bool valid = false;
    bool indefinite = false;
    uint8_t tag = 0;
    // Bytes of content; for the indefinite form, up to and including the closing
    // end-of-contents pair.
    int64_t contentLength = 0;
    // 1 for the short and the indefinite form, 1 + n for a long form of n octets.
    int64_t lengthOctets = 0;
};

class ASN1 {
public:
    static constexpr uint8_t kModified = 0x01;    // children added; encoding stale
    static constexpr uint8_t kIndefinite = 0x02;  // read, or to be written, as 0x80 ... 00 00
    static constexpr uint8_t kExpanded = 0x04;    // children split off, or none to split
    static constexpr uint8_t kInvalid = 0x08;     // could not be built, copied or re-encoded

    // Tag 0, no flags, no bytes, no children.
    ASN1() noexcept = default;
    // An empty element of `tag` (encoding tag, 00 in new storage) to append children to; for
    // tag 0 it is the end-of-contents pair and flagged indefinite.
    explicit ASN1(uint8_t tag) noexcept;
    // An element of `tag` holding a copy of the bytes as its content; it is never split,
    // even with a constructed tag. Invalid when memory runs out, for null bytes of a non-zero
    // length, or for a length beyond four length octets.
    ASN1(uint8_t tag, const void* bytes, int64_t length) noexcept;
    ASN1(uint8_t tag, const ByteArray& bytes) noexcept;
    // A deep copy of the tree that shares the source's bytes; invalid when the source is.
    ASN1(const ASN1& other) noexcept;
    ASN1& operator=(const ASN1& other) noexcept;
    // Children, then the encoding, then the content.
    ~ASN1() = default;

    // The element at offset 0 of `bytes` in a new counted node; empty when the input is
    // malformed or memory runs out. `deep` false leaves inner constructed elements to be
    // split when first asked for.
    static CountedPtr<ASN1> decode(const ByteArray& bytes, bool deep) noexcept;
    // Reads the element at offset 0 of `bytes` into this (default) node.
    bool parse(const ByteArray& bytes, bool deep) noexcept;
    // This node becomes a deep copy of `source`, sharing its bytes. False, changing nothing,
    // when `source` is invalid; false and invalid when a child could not be copied.
    bool copyFrom(const ASN1& source) noexcept;
    bool isValid() const noexcept { return (flags_ & kInvalid) == 0; }

    uint8_t tag() const noexcept { return tag_; }
    // The content; a modified node without content is re-encoded first.
    const ByteArray& getValue() noexcept;
    int64_t valueLength() const noexcept { return value_.length(); }
    // The whole element; a modified node is re-encoded first. The outermost node of a parse
    // keeps any bytes that followed the element in the input.
    const ByteArray& getEncoded() noexcept;

    // The operations on children split the node one level first when it has not been split;
    // when that fails they answer 0, false or null and the node may be asked again.
    int64_t childCount() noexcept;
    // True when already split; otherwise splits (all levels, or one) and marks the node.
    bool ensureExpanded(bool deep) noexcept;
    bool isValidIndex(int64_t index) noexcept;
    // Unchecked: the caller keeps `index` below `childCount()`.
    ASN1& child(int64_t index) noexcept { return children_[index]; }
    // The child at `index` when there is one and its tag is `tag`, else null.
    ASN1* childWithTag(int64_t index, uint8_t tag) noexcept;

    // Same non-empty encoding (both re-encoded first when modified).
    bool equals(ASN1& other) noexcept;
    bool valueEquals(const ByteArray& bytes) const noexcept { return value_.equals(bytes); }
    bool valueEqualsBytes(int64_t length, const void* bytes) const noexcept {
        return value_.equalsBytes(length, bytes);
    }

    // INTEGER content as its last four octets, big-endian, without sign extension (FF is
    // 255). False, `out` untouched, for any other tag.
    bool getInt32(int32_t& out) const noexcept;

    // Dotted text of OBJECT IDENTIFIER content. With a null buffer only measures: `length`
    // receives the number of characters. With a buffer, `length` is its capacity and the text
    // is written with its terminator. False for empty content, an arc of a non-minimal form
    // (a leading 0x80) or beyond 32 bits, content that ends inside an arc, or a buffer too
    // small for the text and its terminator.
    bool getOidText(char* buffer, int64_t& length) const noexcept;
    // The same text in wide characters, without the two checks on arcs (an arc beyond 32 bits
    // wraps), and true even when the content ends inside an arc, which is then left out.
    bool getOidWideText(wchar_t* buffer, int64_t& length) const noexcept;
    // The wide text in new C-heap memory; on success the text `out` held is freed and `out`
    // takes the new one; on failure `out` is unchanged.
    bool getOidWideString(wchar_t*& out) const noexcept;
    bool getOidString(StringBuffer& out) const noexcept;

    // UTCTime or GeneralizedTime content to seconds since 1970-01-01 00:00:00 UTC, whole
    // seconds. The content's length picks the form: 11 "yyMMddHHmmZ", 13 "yyMMddHHmmssZ",
    // 15 "yyyyMMddHHmmssZ", 17 "yyMMddHHmmssZ" with a fraction or a zone offset. False,
    // `seconds` untouched, for another length, a field out of range or a year past 3000.
    bool getTime(int64_t& seconds) const noexcept;

    // Appends a deep copy of `node` as the last child and re-encodes this node into new
    // storage. False when the split fails, for this node itself or an invalid node, and when
    // this node ends invalid.
    bool appendChild(const ASN1& node) noexcept;
    // Writes this node at `position` of `out` and points its encoding and content there.
    // Position 0 first sizes `out` (at offset 0) to the whole element; children are written
    // at positions within it. The caller clears the modified flag on success.
    bool encode(ByteArray& out, int64_t position) noexcept;
    // Content and total length the node has when encoded; 0 when it cannot be encoded.
    int64_t contentLength() noexcept;
    int64_t encodedLength() noexcept;

    // The DER encoding of dotted object-identifier text, in new storage attached to `out`.
    // Empty pieces between dots are skipped; pieces are read as decimal numbers the way the C
    // library reads integers (leading blanks, a sign, stop at the first non-digit). The first
    // two arcs must be below 256 and give one octet, (first × 40 + second) modulo 256; later
    // arcs fit 31 bits. False for null or short text, fewer than two arcs, a negative arc, or
    // content beyond 125 octets.
    static bool oidFromText(const char* text, ByteArray& out) noexcept;

    // Length octets at `bytes` (the octet after the identifier): false for null bytes, no
    // bytes, more than four long-form octets or more than `available`, and values above
    // 2^31 - 1. 0x80 sets `indefinite` and gives 128 as a placeholder length.
    static bool decodeLength(const unsigned char* bytes, int64_t available, int64_t& length,
                             int64_t& octetCount, bool& indefinite) noexcept;
    // Moves `cursor` past a content: by `length` when definite; when indefinite, `length` is
    // the number of bytes available and the cursor stops just after the matching
    // end-of-contents pair (false when there is none or an inner header is malformed).
    static bool skipContent(const unsigned char*& cursor, int64_t length, bool indefinite) noexcept;
    // The header at `offset` of the view; invalid when it or its content runs past the end.
    static ASN1Header readHeader(const ByteArray& bytes, int64_t offset) noexcept;

    bool hasFlags(uint8_t mask) const noexcept { return (flags_ & mask) == mask; }
    void setFlags(uint8_t mask, bool on) noexcept {
        flags_ = on ? static_cast<uint8_t>(flags_ | mask) : static_cast<uint8_t>(flags_ & ~mask);
    }
    bool isIndefinite() const noexcept { return hasFlags(kIndefinite); }
    bool isModified() const noexcept { return hasFlags(kModified); }
    bool isExpanded() const noexcept { return hasFlags(kExpanded); }
    bool isConstructed() const noexcept { return (tag_ & 0x20) != 0; }

private:
    // Splits this node's children off (all levels with `deep`, else one; indefinite children
    // always, as their extent is known only through them).
    bool expand(bool deep) noexcept;
    // Splits one level when the node has not been split yet.
    bool ensureChildren() noexcept;
    // Encodes a modified node into new storage: clears modified, or sets invalid.
    void reencode() noexcept;
    // Content length and length-octet count of the encoded form; false when the node cannot
    // be encoded.
    bool measure(int64_t& content, int64_t& lengthOctets) noexcept;

    uint8_t tag_ = 0;
    uint8_t flags_ = 0;
    ByteArray value_;
    ByteArray encoded_;
    CArrayNoThrow<ASN1, ASN1 const&> children_;
};

// Byte views and an array of nodes: nothing points into a node, so it moves by its bytes.
template <>
struct IsBytewiseMovable<ASN1> : std::true_type {};
