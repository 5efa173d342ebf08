#pragma once
// Distinguished names (X.509 Name: a sequence of relative distinguished names, RDNs, each a set
// of attribute-and-value pairs) as wide text, and their comparison with a caller's list of
// expected attribute values.
//
// Text form: the RDNs in their order in the certificate (not reversed as RFC 4514 writes
// them), RDNs and the pairs within one RDN both separated by ", ", each pair as the short name
// of the attribute table ("CN", "O", "E", "S", ...; "OID.Unknown" for any other attribute),
// "=" and the value. A value that contains one of , + " \ < > ; or begins or ends with a
// space is wrapped in double quotes, and nothing inside is escaped. Values are read by their
// string type: BMPString as big-endian UTF-16 code units, one character each (never quoted;
// empty gives nothing), TeletexString through the C library's multibyte conversion in the
// current locale, anything else as UTF-8; an empty value of the last two kinds is written as
// two double quotes. A value that does not convert, or whose text would hold a NUL character,
// gives empty text (so no text can end early and read as another).
//
// Wide text is wchar_t, one code point each. Buffers are the caller's, NUL-terminated, with a
// capacity in characters that includes the terminator; a piece is appended only when it fits.
// Nothing throws or logs; memory comes from the C heap. Functions work on the caller's nodes,
// which they may split (see ASN1.h), so a node belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ASN1.h"

// The expected values of `MatchNameAttributes`: attribute names are the table's short names,
// or dotted OID text for attributes outside it.
struct NameAttributePair {
    const wchar_t* name;
    const wchar_t* value;
};
struct NameAttributeList {
    int32_t count;
    const NameAttributePair* pairs;
};

// Results of `MatchNameAttributes` and `FindNameAttribute`.
enum NameMatchResult : int32_t {
    kNameAttributeNotListed = 0,
    kNameMatchNothingToMatch = 1,
    kNameMatchMalformed = 2,
    kNameMatchNoMemory = 3,
    kNameMatchDiffers = 4,  // a listed attribute has another value, or is missing
    kNameMatchWithExtras = 6,
    kNameMatchExact = 7,
};

constexpr int32_t kWideTextDoesNotFit = 34;

// The short name of the attribute whose OBJECT IDENTIFIER element this is; null for one
// outside the table.
const wchar_t* AttributeShortName(const ASN1& oid) noexcept;
// Appends `text`: 0, or 34 with the buffer unchanged when it does not fit.
int32_t AppendWideText(wchar_t* buffer, size_t capacity, const wchar_t* text) noexcept;
// Appends the value's text, quoted as above when `quote` is set; false when a piece does not
// fit (the pieces before it stay).
bool FormatAttributeValue(ASN1& value, wchar_t* buffer, size_t capacity, bool quote) noexcept;
// Appends the pairs of one RDN; pairs with fewer than two children are skipped.
bool FormatRdn(wchar_t* buffer, size_t capacity, ASN1& rdn) noexcept;
// The whole name into the emptied buffer; false as soon as a piece does not fit.
bool FormatName(ASN1& name, wchar_t* buffer, size_t capacity) noexcept;
// The name's text in a new C-heap string (free()), in a buffer of 256 characters doubled up
// to 4,096 while the text does not fit; at 4,096 it keeps what fitted. The string `text` held
// is freed first. False only when memory runs out (`text` is then null).
bool NameToText(ASN1& name, wchar_t*& text) noexcept;

// The first entry named `attribute`: its index and 7 when its value equals `value`, else 4;
// index -1 and 0 when no entry has the name.
int32_t FindNameAttribute(const NameAttributeList& list, const wchar_t* attribute,
                          const wchar_t* value, int32_t& index) noexcept;
// Compares the first pair of every RDN with the list: 1 without a name, a list or any entry,
// or for a name without RDNs; 2 for an RDN without a pair or a pair that cannot be read; 3
// when memory runs out; 4 when a listed attribute is missing or (in its last RDN) has another
// value; otherwise 7, or 6 when the name holds attributes the list does not name.
int32_t MatchNameAttributes(ASN1* name, const NameAttributeList* list) noexcept;
