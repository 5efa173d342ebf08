#pragma once
// `GeneralName`: the names of subject alternative names, CRL distribution points and
// authority information access that the library keeps (rfc822Name, dNSName, URI and
// iPAddress), with the text form of IP addresses and the host-name match of a TLS peer.
//
// A name owns its text, a NUL-terminated copy from the C heap. Content that holds a zero byte
// is refused rather than cut at it: otherwise a dNSName "good.example\0.evil.example" would
// read, and match, as "good.example".
//
// Host matching compares bytes, case-sensitively (a host that differs only in letter case
// does not match: the check fails closed). A dNSName is a pattern: at least two labels, and
// "*" only as the whole first label, standing for exactly one label of one or more
// characters; a trailing dot is refused. Every other kind matches only its exact text.
//
// IP address text: four octets as dotted decimal, sixteen as eight groups of four lower-case
// hexadecimal digits, without zero compression; any other length fails.
//
// Nothing throws or logs; operations answer false or null. Names and lists belong to one
// thread at a time.

#include <cstdint>

#include "crypto/core/ASN1.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"

enum GeneralNameKind : int32_t {
    kGeneralNameUnset = -1,
    kGeneralNameRfc822 = 1,
    kGeneralNameDns = 2,
    kGeneralNameUri = 6,
    kGeneralNameIpAddress = 7,
};

class GeneralName {
public:
    GeneralName() noexcept = default;
    // A copy of `text` (null keeps none; so does memory running out).
    GeneralName(int32_t kind, const char* text) noexcept;
    GeneralName(const GeneralName&) = delete;
    GeneralName& operator=(const GeneralName&) = delete;
    ~GeneralName();

    int32_t GetKind() const noexcept { return kind_; }
    void SetKind(int32_t kind) noexcept { kind_ = kind; }
    // Null while unset.
    const char* GetText() const noexcept { return text_; }
    // Frees the text and takes `text` (C heap, NUL-terminated, or null) as the new one.
    void AdoptText(char* text) noexcept;

private:
    int32_t kind_ = kGeneralNameUnset;
    char* text_ = nullptr;
};

// Owned names in their order; destroying the list frees them.
class GeneralNameList final : public CArrayNoThrow<GeneralName*, GeneralName*> {
public:
    GeneralNameList() noexcept = default;
    ~GeneralNameList() override;
};

// The name in `element` by its tag (0x81, 0x82, 0x86: the content as text; 0x87: the text of
// `FormatIpAddress`); false for any other tag, an empty content or content with a zero byte.
// The kind is stored even when the text cannot be made.
bool ReadGeneralName(GeneralName& name, ASN1& element) noexcept;
// Replaces the text with a NUL-terminated copy of the bytes; false, text kept, for no bytes,
// a zero byte among them, or memory running out.
bool SetGeneralNameText(GeneralName& name, const ByteArray& bytes) noexcept;
// Frees the text, then sets the text of 4 or 16 octets; false, with no text, otherwise.
bool FormatIpAddress(GeneralName& name, const ByteArray& octets) noexcept;
// Appends one name per child of a GeneralNames element, in order. False for an element
// without content or whose children cannot be split, and at the first child that does not
// read (the names before it stay in the list); true for an element without children.
bool ReadGeneralNames(GeneralNameList& list, ASN1& element) noexcept;

// Whether a dNSName may serve as a host pattern (see above).
bool IsValidHostPattern(const char* pattern) noexcept;
// Whether `host` matches a valid `pattern`.
bool MatchHostPattern(const char* host, const char* pattern) noexcept;
// A dNSName as a pattern; any other kind by its exact text.
bool MatchesHost(const GeneralName& name, const char* host) noexcept;
