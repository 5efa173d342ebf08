#pragma once
// Certificate extensions (RFC 5280, 4.2): the generic `X509Extension` (OID text, critical flag,
// the content of extnValue), the ordered `X509ExtensionCollection` of one certificate, and the
// typed classes that decode the few extensions the library reads.
//
// A collection keeps every extension as a generic object, in certificate order, duplicates
// included (look-ups find the first). Code that needs a meaning builds a typed object from the
// generic one and reads its `Decode` verdict. Decoding is strict about structure and silent
// about meaning: unknown extensions, critical or not, are carried and never refused, and a
// failed decode is only a false result (the fields it filled before failing stay, and callers
// do not read them).
//
// Typed classes built from a generic extension copy its OID, flag and value, then:
// - the key-identifier classes decode at once when the OID is theirs, and otherwise are marked
//   invalid without decoding;
// - `CRLDistributionPointsExtension` decodes at once whatever the OID (call `Decode` for the
//   verdict: it starts afresh);
// - the basic-constraints, key-usage and extended-key-usage classes only reset their fields
//   (key usage also takes its own OID); the caller calls `Decode`.
//
// Values are views on the bytes they were read from (usually the certificate's), which nothing
// writes. Nothing throws or logs; memory comes from the C heap. Extension objects belong to one
// thread at a time; a collection that a shared certificate holds is only read.

#include <cstdint>

#include "crypto/core/ASN1.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/StringBuffer.h"
#include "crypto/pki/GeneralName.h"

inline constexpr char kAuthorityKeyIdentifierOid[] = "2.5.29.35";
inline constexpr char kSubjectKeyIdentifierOid[] = "2.5.29.14";
inline constexpr char kBasicConstraintsOid[] = "2.5.29.19";
inline constexpr char kKeyUsageOid[] = "2.5.29.15";
inline constexpr char kExtendedKeyUsageOid[] = "2.5.29.37";
inline constexpr char kCrlDistributionPointsOid[] = "2.5.29.31";
inline constexpr char kAuthorityInformationAccessOid[] = "1.3.6.1.5.5.7.1.1";
inline constexpr char kCtPoisonOid[] = "1.3.6.1.4.1.11129.2.4.3";

class X509Extension {
public:
    // No OID (empty text), not critical, empty value.
    X509Extension() noexcept = default;
    // Copies OID, flag and value, then runs `Decode` of the class being built (here the base
    // one, which accepts anything).
    X509Extension(const X509Extension& other) noexcept;
    // Reads an Extension element (`DecodeExtension`); check the result with `GetOid`.
    explicit X509Extension(ASN1& element) noexcept;
    // Copies OID, flag and value, then runs this object's own `Decode` (its verdict is not
    // kept: call `Decode` again to read it).
    X509Extension& operator=(const X509Extension& other) noexcept;
    virtual ~X509Extension() = default;

    // Reads the value into the class's fields; the generic class accepts anything.
    virtual bool Decode() noexcept { return true; }

    // Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }: the
    // BOOLEAN must be one byte of 0xFF or 0x00 and is then followed by exactly the value;
    // without it a third element is ignored. The value must be an OCTET STRING with at least
    // one content byte and no inner elements. Answers the object's `Decode`.
    bool DecodeExtension(ASN1& element) noexcept;

    // Dotted text; "" when there is none.
    const char* GetOid() const noexcept;
    bool IsCritical() const noexcept { return critical_ != 0; }
    // The content octets of extnValue.
    const ByteArray& GetValue() const noexcept { return value_; }

protected:
    // The object takes this OID text (key usage insists on its own).
    bool SetOid(const char* oid) noexcept { return oid_.assign(oid); }
    void SetValue(const ByteArray& value) noexcept { value_ = value; }
    // The value read as one DER element; null when it does not parse.
    CountedPtr<ASN1> DecodeValue() const noexcept;

private:
    void CopyFields(const X509Extension& other) noexcept;

    ByteArray value_;
    StringBuffer oid_;
    uint8_t critical_ = 0;
};

// A new generic extension read from an Extension element; empty when it does not read or
// memory runs out.
CountedPtr<X509Extension> CreateExtension(ASN1& element) noexcept;

// Bits of the key-identifier classes' state word.
inline constexpr int32_t kKeyIdentifierPresent = 0x1;
inline constexpr int32_t kKeyIdentifierInvalid = INT32_MIN;

// What the two key-identifier classes share: the identifier and the state word.
class KeyIdentifierExtension : public X509Extension {
public:
    // True, with the identifier copied, when a decode found one (state bit 0 set, bit 31
    // clear); otherwise false and `out` untouched.
    bool GetKeyIdentifier(ByteArray& out) const noexcept;
    int32_t GetState() const noexcept { return state_; }

protected:
    KeyIdentifierExtension() noexcept = default;
    // Copies the generic fields only: the derived class decodes or marks itself invalid.
    explicit KeyIdentifierExtension(const X509Extension& generic) noexcept
        : X509Extension(generic) {}
    KeyIdentifierExtension(const KeyIdentifierExtension&) = delete;

    // Decodes when the OID is `oid`, else marks the object invalid without decoding.
    void DecodeIfOid(const char* oid) noexcept;
    void SetKeyIdentifier(const ByteArray& identifier) noexcept;
    // The state becomes exactly the invalid bit, or gains it.
    void MarkInvalid() noexcept { state_ = kKeyIdentifierInvalid; }
    void AddInvalidBit() noexcept { state_ |= kKeyIdentifierInvalid; }
    bool IsInvalid() const noexcept { return (state_ & kKeyIdentifierInvalid) != 0; }

private:
    ByteArray keyIdentifier_;
    int32_t state_ = 0;
};

// "2.5.29.35": a SEQUENCE of 1 to 3 of [0] keyIdentifier, [1] issuer names and [2] serial,
// each with content; only the key identifier is kept. A failed decode leaves the state at
// exactly bit 31, and an invalid object decodes no more.
class AuthorityKeyIdentifierExtension final : public KeyIdentifierExtension {
public:
    AuthorityKeyIdentifierExtension() noexcept = default;
    explicit AuthorityKeyIdentifierExtension(const X509Extension& generic) noexcept;
    AuthorityKeyIdentifierExtension(const AuthorityKeyIdentifierExtension& other) noexcept
        : AuthorityKeyIdentifierExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    bool Decode() noexcept override;
};

// "2.5.29.14": an OCTET STRING with at least one byte, the identifier.
class SubjectKeyIdentifierExtension final : public KeyIdentifierExtension {
public:
    SubjectKeyIdentifierExtension() noexcept = default;
    explicit SubjectKeyIdentifierExtension(const X509Extension& generic) noexcept;
    SubjectKeyIdentifierExtension(const SubjectKeyIdentifierExtension& other) noexcept
        : SubjectKeyIdentifierExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    bool Decode() noexcept override;
};

// "2.5.29.19": SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }.
// Lenient where stored certificates are: a BOOLEAN of any one byte (only 0xFF is true), and
// the path length's content octets taken big-endian into 32 bits without a sign.
class BasicConstraintsExtension final : public X509Extension {
public:
    static constexpr int32_t kNoPathLength = -1;

    // With its OID, not a CA, no path length.
    BasicConstraintsExtension() noexcept;
    // Copies; the fields keep their defaults until `Decode`.
    explicit BasicConstraintsExtension(const X509Extension& generic) noexcept
        : X509Extension(generic) {}
    BasicConstraintsExtension(const BasicConstraintsExtension& other) noexcept
        : BasicConstraintsExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    // A new object read from an Extension element and decoded; empty when either fails or
    // memory runs out.
    static CountedPtr<BasicConstraintsExtension> Create(ASN1& element) noexcept;

    bool Decode() noexcept override;
    bool IsCa() const noexcept { return ca_ != 0; }
    int32_t GetPathLengthConstraint() const noexcept { return pathLength_; }

private:
    uint8_t ca_ = 0;
    int32_t pathLength_ = kNoPathLength;
};

// Key usage bits of the usage word: the first usage byte is the high byte.
inline constexpr uint16_t kKeyUsageDigitalSignature = 0x8000;
inline constexpr uint16_t kKeyUsageKeyCertSign = 0x0400;
inline constexpr uint16_t kKeyUsageCrlSign = 0x0200;

// "2.5.29.15": a BIT STRING of 1 to 3 content bytes with fewer than 8 unused bits; in the
// second usage byte only decipherOnly (0x80) may be set. The word keeps its value even when
// that check fails.
class KeyUsageExtension final : public X509Extension {
public:
    KeyUsageExtension() noexcept;
    // Copies, then takes the key-usage OID whatever the generic one was.
    explicit KeyUsageExtension(const X509Extension& generic) noexcept;
    KeyUsageExtension(const KeyUsageExtension& other) noexcept
        : KeyUsageExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    bool Decode() noexcept override;
    uint16_t GetUsage() const noexcept { return usage_; }

private:
    uint16_t usage_ = 0;
};

// Extended key usage bits (`HasUsage` and policies name them by number).
enum ExtendedKeyUsageBit : int32_t {
    kEkuServerAuth = 0,       // 1.3.6.1.5.5.7.3.1
    kEkuClientAuth = 1,       // 1.3.6.1.5.5.7.3.2
    kEkuCodeSigning = 2,      // 1.3.6.1.5.5.7.3.3
    kEkuEmailProtection = 3,  // 1.3.6.1.5.5.7.3.4
    kEkuIpsecEndSystem = 4,   // 1.3.6.1.5.5.7.3.5
    kEkuIpsecTunnel = 5,      // 1.3.6.1.5.5.7.3.6
    kEkuIpsecUser = 6,        // 1.3.6.1.5.5.7.3.7
    kEkuTimeStamping = 7,     // 1.3.6.1.5.5.7.3.8
    kEkuOcspSigning = 8,      // 1.3.6.1.5.5.7.3.9
    kEkuAny = 9,              // 2.5.29.37.0
};

// Modes of `EkuPolicy`.
inline constexpr int32_t kEkuPolicyAll = 0;
inline constexpr int32_t kEkuPolicyAny = 1;

// A caller's usage requirement: `count` usage bit numbers at `usages`.
struct EkuPolicy {
    int32_t mode;
    int32_t count;
    const int32_t* usages;
};

// "2.5.29.37": a SEQUENCE of OBJECT IDENTIFIERs; purposes outside the table are ignored.
// Decoding requires the object's OID to be the extension's own.
class ExtendedKeyUsageExtension final : public X509Extension {
public:
    ExtendedKeyUsageExtension() noexcept = default;
    // Copies; no usage until `Decode`.
    explicit ExtendedKeyUsageExtension(const X509Extension& generic) noexcept
        : X509Extension(generic) {}
    ExtendedKeyUsageExtension(const ExtendedKeyUsageExtension& other) noexcept
        : ExtendedKeyUsageExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    // A new object with its own OID and `value` as the extnValue content, decoded; empty when
    // the value does not decode or memory runs out.
    static CountedPtr<ExtendedKeyUsageExtension> Create(const ByteArray& value) noexcept;
    // The same read from an Extension element.
    static CountedPtr<ExtendedKeyUsageExtension> Create(ASN1& element) noexcept;

    bool Decode() noexcept override;
    // The bit is set, or any extended key usage is (a number outside 0 to 31 is never set).
    bool HasUsage(int32_t bit) const noexcept;
    bool HasNoUsage() const noexcept { return usages_ == 0; }
    // False for a null policy or an empty list; true for modes 0 and 1 with any extended key
    // usage; mode 0 wants every listed bit, mode 1 one of them; other modes are false.
    bool MatchesUsagePolicy(const EkuPolicy* policy) const noexcept;
    uint32_t GetUsages() const noexcept { return usages_; }

private:
    bool HasBit(int32_t bit) const noexcept;

    uint32_t usages_ = 0;
};

// One distribution point: the names of its fullName, owned.
class DistributionPoint {
public:
    DistributionPoint() noexcept = default;
    DistributionPoint(const DistributionPoint&) = delete;
    DistributionPoint& operator=(const DistributionPoint&) = delete;

    GeneralNameList& GetNames() noexcept { return names_; }
    const GeneralNameList& GetNames() const noexcept { return names_; }

private:
    GeneralNameList names_;
};

// Owned distribution points in their order; destroying the list frees them.
class DistributionPointList final : public CArrayNoThrow<DistributionPoint*, DistributionPoint*> {
public:
    DistributionPointList() noexcept = default;
    ~DistributionPointList() override;
    // Frees every point and empties the list.
    void Clear() noexcept;
};

// "2.5.29.31": a SEQUENCE of DistributionPoint. Each point's names come from the fullName
// elements of its distributionPoint elements; a point without a fullName, or whose last
// fullName does not read, fails the decode (the points before it stay). Reasons, cRLIssuer
// and relative names are ignored.
class CRLDistributionPointsExtension final : public X509Extension {
public:
    // With its OID, no points.
    CRLDistributionPointsExtension() noexcept;
    // Copies and decodes at once, whatever the OID.
    explicit CRLDistributionPointsExtension(const X509Extension& generic) noexcept;
    CRLDistributionPointsExtension(const CRLDistributionPointsExtension& other) noexcept
        : CRLDistributionPointsExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    // Starts from an empty list.
    bool Decode() noexcept override;
    const DistributionPointList& GetDistributionPoints() const noexcept { return points_; }

private:
    DistributionPointList points_;
};

// "1.3.6.1.5.5.7.1.1": a SEQUENCE of AccessDescription; the OCSP and caIssuers locations are
// kept (a later one of a method replaces the earlier), other methods and descriptions without
// exactly two elements are skipped. A value that does not parse decodes with no names.
class AuthorityInformationAccessExtension final : public X509Extension {
public:
    AuthorityInformationAccessExtension() noexcept = default;
    explicit AuthorityInformationAccessExtension(const X509Extension& generic) noexcept
        : X509Extension(generic) {}
    AuthorityInformationAccessExtension(const AuthorityInformationAccessExtension& other) noexcept
        : AuthorityInformationAccessExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    bool Decode() noexcept override;
    // Unset names have no text.
    const GeneralName& GetCaIssuers() const noexcept { return caIssuers_; }
    const GeneralName& GetOcsp() const noexcept { return ocsp_; }

private:
    GeneralName caIssuers_;
    GeneralName ocsp_;
};

// "1.3.6.1.4.1.11129.2.4.3": a NULL (or a value that does not parse). Only its presence
// matters to a chain.
class CTPoisonExtension final : public X509Extension {
public:
    CTPoisonExtension() noexcept = default;
    explicit CTPoisonExtension(const X509Extension& generic) noexcept : X509Extension(generic) {}
    CTPoisonExtension(const CTPoisonExtension& other) noexcept
        : CTPoisonExtension(static_cast<const X509Extension&>(other)) {}
    using X509Extension::operator=;

    bool Decode() noexcept override;
};

// The extensions of one certificate, in its order, as generic objects.
class X509ExtensionCollection {
public:
    X509ExtensionCollection() noexcept = default;
    X509ExtensionCollection(const X509ExtensionCollection&) = delete;
    X509ExtensionCollection& operator=(const X509ExtensionCollection&) = delete;

    // Extensions ::= SEQUENCE OF Extension. Anything but a SEQUENCE fails and changes
    // nothing; otherwise the collection is emptied and filled in order, and an Extension that
    // does not read stops with failure (the ones before it stay).
    bool ParseExtensions(ASN1& extensions) noexcept;

    // The first extension whose OID text is `oid`, byte for byte; -1 for none or null text.
    int64_t IndexOf(const char* oid) const noexcept;
    bool Contains(const char* oid) const noexcept { return IndexOf(oid) != -1; }
    CountedPtr<X509Extension> Get(const char* oid) const noexcept;
    // Empty outside 0 to Count() - 1.
    CountedPtr<X509Extension> GetAt(int64_t index) const noexcept;
    int64_t Count() const noexcept { return extensions_.size(); }
    // Replaces the first extension of `oid`, or appends when there is none. A null extension
    // changes nothing and succeeds; false only when the array cannot grow.
    bool Set(const char* oid, const CountedPtr<X509Extension>& extension) noexcept;

private:
    CArrayNoThrow<CountedPtr<X509Extension>> extensions_;
};

// A new collection read from an Extensions element; empty on failure.
CountedPtr<X509ExtensionCollection> CreateExtensionCollection(ASN1& extensions) noexcept;
