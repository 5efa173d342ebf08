/*
 * Turns DER-encoded certificate extensions into objects, first as generic OID, flag and value
 * fields, then as typed forms of a few known kinds. DecodeExtension checks the outer Extension
 * element, stores the three fields and ends in the virtual Decode, so the class of the object
 * decides how far the value is read. Typed overrides parse the stored value through DecodeValue
 * and fill fields of their own, which CopyFields does not carry. A collection fills itself through
 * CreateExtension and hands out counted pointers to its generic objects, found by a linear search
 * on OID text.
 */
#include "crypto/pki/X509Extension.h"

#include <cstring>
#include <new>

#include "crypto/core/Asn1Tags.h"

namespace {

// Context-specific tag bytes: 0x80 plus the field number, plus 0x20 when the element is
// constructed. So [0] primitive is 0x80, [1] constructed is 0xA1 and [2] primitive is 0x82.
constexpr uint8_t kKeyIdentifierTag = 0x80;
constexpr uint8_t kAuthorityCertIssuerTag = 0xA1;
constexpr uint8_t kAuthorityCertSerialTag = 0x82;
constexpr uint8_t kDistributionPointNameTag = 0xA0;
// Equal to the distributionPoint tag because both fields are number [0] of their parent. The
// nesting level alone tells them apart, so the search for a fullName has to start inside a
// distributionPoint element.
constexpr uint8_t kFullNameTag = 0xA0;

// Content octets of the purposes of the extended-key-usage table, by bit number: 1.3.6.1.5.5.7.3.n
// for bits 0 to 8 (n = bit + 1).
constexpr unsigned char kKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
// The table uses bits 0 to 8 and kEkuAny is 9, so a tenth purpose counted here would land on the
// bit that stands for any usage.
constexpr int32_t kKeyPurposeCount = 9;
// 2.5.29.37.0.
constexpr unsigned char kAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};

// 1.3.6.1.5.5.7.48.1 and .2.
constexpr unsigned char kOcspAccessMethod[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
constexpr unsigned char kCaIssuersAccessMethod[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02};

// The bit number of a key purpose's content octets; -1 for one outside the table.
int32_t keyPurposeBit(const ByteArray& oid) {
    if (oid.equalsBytes(sizeof(kAnyExtendedKeyUsage), kAnyExtendedKeyUsage)) {
        return kEkuAny;
    }
    constexpr int64_t prefixLength = sizeof(kKeyPurposePrefix);
    // The length test comes first so that memcmp has seven bytes to read and the last octet exists
    // at index 7. A final arc above 127 takes two octets in DER, which makes the length 9 and the
    // purpose unknown.
    if (oid.length() != prefixLength + 1 ||
        std::memcmp(oid.data(), kKeyPurposePrefix, sizeof(kKeyPurposePrefix)) != 0) {
        return -1;
    }
    const int32_t last = oid.at(prefixLength);
    // A last octet of 1 gives bit 0 and 9 gives bit 8; 0 and 10 both give -1.
    return last >= 1 && last <= kKeyPurposeCount ? last - 1 : -1;
}

// The child elements of a constructed element with `tag`, visited in order.
template <typename Visit>
void forEachChildWithTag(ASN1& element, uint8_t tag, Visit visit) {
    const int64_t count = element.childCount();
    for (int64_t i = 0; i < count; ++i) {
        if (element.child(i).tag() == tag) {
            visit(element.child(i));
        }
    }
}

}  // namespace

// While a base constructor runs, virtual calls do not reach the derived class. A typed class that
// wants its value decoded on construction therefore calls Decode from its own constructor body.
X509Extension::X509Extension(const X509Extension& other) noexcept {
    // The base class's Decode would run here and accepts anything: nothing to call.
    CopyFields(other);
}

X509Extension::X509Extension(ASN1& element) noexcept {
    DecodeExtension(element);
}

X509Extension& X509Extension::operator=(const X509Extension& other) noexcept {
    if (this != &other) {
        CopyFields(other);
        // Virtual, so assigning a generic extension to a typed object refreshes the typed fields
        // from the new value.
        Decode();
    }
    return *this;
}

void X509Extension::CopyFields(const X509Extension& other) noexcept {
    oid_ = other.oid_;
    critical_ = other.critical_;
    value_ = other.value_;
}

const char* X509Extension::GetOid() const noexcept {
    // Never null, because callers pass the result straight to strcmp.
    return oid_.text() != nullptr ? oid_.text() : "";
}

CountedPtr<ASN1> X509Extension::DecodeValue() const noexcept {
    // Nothing is cached: each call parses the value again. The Decode overrides keep the returned
    // pointer in a local while they work on children, which they hold by reference.
    return ASN1::decode(value_, true);
}

bool X509Extension::DecodeExtension(ASN1& element) noexcept {
    const int64_t count = element.childCount();
    if (element.tag() != kAsn1SequenceTag || count < 2 || count > 3) {
        return false;
    }
    ASN1& oid = element.child(0);
    if (oid.tag() != kAsn1OidTag || !oid.getOidString(oid_)) {
        return false;
    }
    ASN1* value = &element.child(1);
    // An absent BOOLEAN means not critical, so the flag is cleared before the second element is
    // examined; an earlier value must not survive when the object is read into again.
    critical_ = 0;
    if (value->tag() == kAsn1BooleanTag) {
        const ByteArray& flag = value->getValue();
        // The count test also guards the step to child(2) below: a BOOLEAN in a sequence of two
        // has no value after it.
        if (flag.length() != 1 || (flag.at(0) != 0xFF && flag.at(0) != 0x00) || count != 3) {
            return false;
        }
        critical_ = flag.at(0) == 0xFF ? 1 : 0;
        value = &element.child(2);
    }
    if (value->tag() != kAsn1OctetStringTag || value->valueLength() < 1 ||
        value->childCount() != 0) {
        return false;
    }
    value_ = value->getValue();
    // Has to come last, since overrides read the OID and the value stored above. On a generic
    // object this is the base version, which accepts the content unseen.
    return Decode();
}

CountedPtr<X509Extension> CreateExtension(ASN1& element) noexcept {
    CountedPtr<X509Extension> extension = RefCountObj<X509Extension>::create();
    if (!extension || !extension->DecodeExtension(element)) {
        return {};
    }
    return extension;
}

bool KeyIdentifierExtension::GetKeyIdentifier(ByteArray& out) const noexcept {
    // The invalid flag is bit 31, the sign bit, so a negative state means invalid. The test
    // outranks the present bit: 0x80000001 holds an identifier but still answers false.
    if (state_ < 0 || (state_ & kKeyIdentifierPresent) == 0) {
        return false;
    }
    // A private copy: the identifier is a view on the certificate's bytes, which a caller's
    // writing operation on `out` would otherwise resize.
    return out.assignBytes(keyIdentifier_.length(), keyIdentifier_.data());
}

// Meant for the body of a derived constructor, where Decode already resolves to the derived
// override. Called from this class's own constructor, it would reach the base version, which
// accepts anything.
void KeyIdentifierExtension::DecodeIfOid(const char* oid) noexcept {
    if (std::strcmp(GetOid(), oid) == 0) {
        Decode();
    } else {
        AddInvalidBit();
    }
}

void KeyIdentifierExtension::SetKeyIdentifier(const ByteArray& identifier) noexcept {
    keyIdentifier_ = identifier;
    state_ |= kKeyIdentifierPresent;
}

AuthorityKeyIdentifierExtension::AuthorityKeyIdentifierExtension(
    const X509Extension& generic) noexcept
    : KeyIdentifierExtension(generic) {
    DecodeIfOid(kAuthorityKeyIdentifierOid);
}

bool AuthorityKeyIdentifierExtension::Decode() noexcept {
    if (IsInvalid()) {
        return false;
    }
    CountedPtr<ASN1> value = DecodeValue();
    // A value that does not parse counts zero children, and the checks below stop at the null
    // pointer before using it.
    const int64_t count = value ? value->childCount() : 0;
    bool valid = value && value->tag() == kAsn1SequenceTag && count >= 1 && count <= 3;
    for (int64_t i = 0; valid && i < count; ++i) {
        ASN1& child = value->child(i);
        if (child.valueLength() < 1) {
            valid = false;
        } else if (child.tag() == kKeyIdentifierTag) {
            // The loop goes on after this, so with a repeated [0] the last one is kept. A sequence
            // holding just issuer and serial is valid too, but sets no identifier.
            SetKeyIdentifier(child.getValue());
        } else if (child.tag() != kAuthorityCertSerialTag &&
                   child.tag() != kAuthorityCertIssuerTag) {
            valid = false;
        }
    }
    if (!valid) {
        // Overwrites the whole state instead of adding a bit: if the identifier was stored before
        // a later child failed, state 0x1 becomes 0x80000000 and the present bit is gone.
        MarkInvalid();
    }
    return valid;
}

SubjectKeyIdentifierExtension::SubjectKeyIdentifierExtension(const X509Extension& generic) noexcept
    : KeyIdentifierExtension(generic) {
    DecodeIfOid(kSubjectKeyIdentifierOid);
}

bool SubjectKeyIdentifierExtension::Decode() noexcept {
    CountedPtr<ASN1> value = DecodeValue();
    // The extnValue content is itself an OCTET STRING. Content 04 14 followed by 20 bytes
    // therefore gives a 20-byte identifier, without the two header bytes.
    if (IsInvalid() || !value || value->tag() != kAsn1OctetStringTag || value->valueLength() < 1) {
        AddInvalidBit();
        return false;
    }
    SetKeyIdentifier(value->getValue());
    return true;
}

BasicConstraintsExtension::BasicConstraintsExtension() noexcept {
    SetOid(kBasicConstraintsOid);
}

CountedPtr<BasicConstraintsExtension> BasicConstraintsExtension::Create(ASN1& element) noexcept {
    CountedPtr<BasicConstraintsExtension> extension =
        RefCountObj<BasicConstraintsExtension>::create();
    // DecodeExtension replaces the OID set by the constructor with the element's own, and this
    // class's Decode does not compare it, so the caller picks the right element beforehand.
    if (!extension || !extension->DecodeExtension(element)) {
        return {};
    }
    return extension;
}

bool BasicConstraintsExtension::Decode() noexcept {
    // Both defaults are restored first, so an empty SEQUENCE, accepted below, reads as not a CA
    // with no path length.
    ca_ = 0;
    pathLength_ = kNoPathLength;
    CountedPtr<ASN1> value = DecodeValue();
    if (!value || value->tag() != kAsn1SequenceTag) {
        return false;
    }
    const int64_t count = value->childCount();
    if (count == 0) {
        return true;
    }
    // Index of the element expected to be the path length: 0 when cA is left out, 1 after a
    // BOOLEAN.
    int64_t next = 0;
    ASN1& first = value->child(0);
    if (first.tag() == kAsn1BooleanTag) {
        if (first.valueLength() != 1) {
            return false;
        }
        ca_ = first.getValue().at(0) == 0xFF ? 1 : 0;
        if (count == 1) {
            return true;
        }
        next = 1;
    }
    ASN1& pathLength = value->child(next);
    if (pathLength.tag() != kAsn1IntegerTag || pathLength.valueLength() < 1) {
        return false;
    }
    const ByteArray& octets = pathLength.getValue();
    uint32_t accumulated = 0;
    for (int64_t i = 0; i < octets.length(); ++i) {
        // Octets 01 00 give 256, and a single FF gives 255 because no sign is applied.
        accumulated = (accumulated << 8) | octets.at(i);
    }
    pathLength_ = static_cast<int32_t>(accumulated);
    // The path length must be the last element. For 30 06 01 01 FF 02 01 03, next is 1 and count
    // is 2, so the result is true with ca_ 1 and pathLength_ 3; a further element would make it
    // false.
    return next + 1 == count;
}

KeyUsageExtension::KeyUsageExtension() noexcept {
    SetOid(kKeyUsageOid);
}

KeyUsageExtension::KeyUsageExtension(const X509Extension& generic) noexcept
    : X509Extension(generic) {
    SetOid(kKeyUsageOid);
}

bool KeyUsageExtension::Decode() noexcept {
    CountedPtr<ASN1> value = DecodeValue();
    if (!value || value->tag() != kAsn1BitStringTag || value->valueLength() < 1 ||
        value->valueLength() > 3) {
        return false;
    }
    const ByteArray& bits = value->getValue();
    // The first content byte of a BIT STRING tells how many low bits of its last byte are unused;
    // the usage bytes follow it.
    const uint8_t unusedBits = bits.at(0);
    if (unusedBits >= 8) {
        return false;
    }
    // With no usage bytes there is nothing to leave unused, so zero is the one count accepted.
    if (bits.length() == 1) {
        return unusedBits == 0;
    }
    const uint8_t second = bits.length() == 3 ? bits.at(2) : 0;
    // Content 01 06 gives 0x0600, key certificate signing plus CRL signing. Content 07 00 80 gives
    // 0x0080, decipherOnly, which passes the mask below.
    usage_ = static_cast<uint16_t>(bits.at(1) << 8 | second);
    // Only decipherOnly lives in the second usage byte.
    return (usage_ & 0x7F) == 0;
}

CountedPtr<ExtendedKeyUsageExtension> ExtendedKeyUsageExtension::Create(
    const ByteArray& value) noexcept {
    CountedPtr<ExtendedKeyUsageExtension> extension =
        RefCountObj<ExtendedKeyUsageExtension>::create();
    // The OID must be in place before Decode, which refuses an object without it, and the default
    // constructor leaves it empty.
    if (!extension || !extension->SetOid(kExtendedKeyUsageOid)) {
        return {};
    }
    extension->SetValue(value);
    if (!extension->Decode()) {
        return {};
    }
    return extension;
}

CountedPtr<ExtendedKeyUsageExtension> ExtendedKeyUsageExtension::Create(ASN1& element) noexcept {
    CountedPtr<ExtendedKeyUsageExtension> extension =
        RefCountObj<ExtendedKeyUsageExtension>::create();
    if (!extension || !extension->DecodeExtension(element)) {
        return {};
    }
    return extension;
}

bool ExtendedKeyUsageExtension::Decode() noexcept {
    usages_ = 0;
    // The element form of Create relies on this test: DecodeExtension stores whatever OID the
    // element carries, and another extension is turned away here.
    if (std::strcmp(GetOid(), kExtendedKeyUsageOid) != 0) {
        return false;
    }
    CountedPtr<ASN1> value = DecodeValue();
    if (!value || value->tag() != kAsn1SequenceTag) {
        return false;
    }
    const int64_t count = value->childCount();
    for (int64_t i = 0; i < count; ++i) {
        ASN1& purpose = value->child(i);
        if (purpose.tag() != kAsn1OidTag || purpose.valueLength() < 1) {
            return false;
        }
        const int32_t bit = keyPurposeBit(purpose.getValue());
        if (bit >= 0) {
            // A repeated purpose sets the same bit again. Server and client authentication
            // together give 0x3, and the any-usage purpose alone gives 0x200. An empty SEQUENCE
            // decodes successfully with no bit set.
            usages_ |= 1u << bit;
        }
    }
    return true;
}

bool ExtendedKeyUsageExtension::HasBit(int32_t bit) const noexcept {
    // The range is tested before the shift, because shifting a 32-bit value by a negative count or
    // by 32 or more is undefined. Policies bring their bit numbers from the caller.
    return bit >= 0 && bit < 32 && (usages_ & (1u << bit)) != 0;
}

bool ExtendedKeyUsageExtension::HasUsage(int32_t bit) const noexcept {
    return HasBit(bit) || HasBit(kEkuAny);
}

bool ExtendedKeyUsageExtension::MatchesUsagePolicy(const EkuPolicy* policy) const noexcept {
    if (policy == nullptr || policy->count <= 0 || policy->usages == nullptr) {
        return false;
    }
    // Tested ahead of the any-usage shortcut, so an unknown mode is refused even for a certificate
    // extension that allows every usage.
    if (policy->mode != kEkuPolicyAll && policy->mode != kEkuPolicyAny) {
        return false;
    }
    if (HasBit(kEkuAny)) {
        return true;
    }
    const bool wantsAll = policy->mode == kEkuPolicyAll;
    for (int32_t i = 0; i < policy->count; ++i) {
        const bool has = HasBit(policy->usages[i]);
        // Stops at the first bit that settles the answer: a missing one in mode 0, a present one
        // in mode 1. With only bit 0 held and a policy of bits 0 and 1, mode 0 returns false at
        // the second entry and mode 1 returns true at the first.
        if (has != wantsAll) {
            return has;
        }
    }
    return wantsAll;
}

DistributionPointList::~DistributionPointList() {
    Clear();
}

void DistributionPointList::Clear() noexcept {
    for (DistributionPoint* point : *this) {
        delete point;
    }
    // Drops the freed pointers, so that a later Clear, including the one in the destructor, does
    // not delete them twice.
    setSize(0);
}

CRLDistributionPointsExtension::CRLDistributionPointsExtension() noexcept {
    SetOid(kCrlDistributionPointsOid);
}

CRLDistributionPointsExtension::CRLDistributionPointsExtension(
    const X509Extension& generic) noexcept
    : X509Extension(generic) {
    Decode();
}

bool CRLDistributionPointsExtension::Decode() noexcept {
    points_.Clear();
    CountedPtr<ASN1> value = DecodeValue();
    if (!value || value->tag() != kAsn1SequenceTag) {
        return false;
    }
    const int64_t count = value->childCount();
    for (int64_t i = 0; i < count; ++i) {
        // The loop owns the point until add succeeds and the list takes over; each way out before
        // that has to delete it.
        auto* point = new (std::nothrow) DistributionPoint();
        if (point == nullptr) {
            return false;
        }
        // The visitor is not called when no tag matches, so found separates a missing fullName
        // from an unreadable one. Each fullName overwrites read, which leaves the verdict of the
        // last.
        bool found = false;
        bool read = false;
        forEachChildWithTag(value->child(i), kDistributionPointNameTag, [&](ASN1& name) {
            forEachChildWithTag(name, kFullNameTag, [&](ASN1& fullName) {
                found = true;
                read = ReadGeneralNames(point->GetNames(), fullName);
            });
        });
        if (!found || !read || !points_.add(point)) {
            delete point;
            return false;
        }
    }
    return true;
}

bool AuthorityInformationAccessExtension::Decode() noexcept {
    CountedPtr<ASN1> value = DecodeValue();
    // Unlike the other typed classes with fields, an unparsable value counts as success here; a
    // parsed value of the wrong type still fails.
    if (!value) {
        return true;
    }
    if (value->tag() != kAsn1SequenceTag) {
        return false;
    }
    const int64_t count = value->childCount();
    for (int64_t i = 0; i < count; ++i) {
        ASN1& description = value->child(i);
        if (description.childCount() != 2) {
            continue;
        }
        ASN1& method = description.child(0);
        if (method.tag() != kAsn1OidTag) {
            return false;
        }
        // Stays null for other access methods, whose location is then never read and cannot fail
        // the decode.
        GeneralName* target = nullptr;
        if (method.valueEqualsBytes(sizeof(kOcspAccessMethod), kOcspAccessMethod)) {
            target = &ocsp_;
        } else if (method.valueEqualsBytes(sizeof(kCaIssuersAccessMethod),
                                           kCaIssuersAccessMethod)) {
            target = &caIssuers_;
        }
        if (target != nullptr && !ReadGeneralName(*target, description.child(1))) {
            return false;
        }
    }
    return true;
}

bool CTPoisonExtension::Decode() noexcept {
    CountedPtr<ASN1> value = DecodeValue();
    return !value || value->tag() == kAsn1NullTag;
}

bool X509ExtensionCollection::ParseExtensions(ASN1& extensions) noexcept {
    if (extensions.tag() != kAsn1SequenceTag) {
        return false;
    }
    const int64_t count = extensions.childCount();
    if (!extensions_.setSize(0, count)) {
        return false;
    }
    for (int64_t i = 0; i < count; ++i) {
        CountedPtr<X509Extension> extension = CreateExtension(extensions.child(i));
        // Null pointers are kept out here and in Set, which is why IndexOf can dereference entries
        // without a test.
        if (!extension || !extensions_.add(extension)) {
            return false;
        }
    }
    return true;
}

int64_t X509ExtensionCollection::IndexOf(const char* oid) const noexcept {
    if (oid == nullptr) {
        return -1;
    }
    for (int64_t i = 0; i < extensions_.size(); ++i) {
        if (std::strcmp(extensions_[i]->GetOid(), oid) == 0) {
            return i;
        }
    }
    return -1;
}

CountedPtr<X509Extension> X509ExtensionCollection::Get(const char* oid) const noexcept {
    // A null OID gives -1 here and so an empty result.
    const int64_t index = IndexOf(oid);
    return index >= 0 ? extensions_[index] : CountedPtr<X509Extension>();
}

CountedPtr<X509Extension> X509ExtensionCollection::GetAt(int64_t index) const noexcept {
    return index >= 0 && index < extensions_.size() ? extensions_[index]
                                                    : CountedPtr<X509Extension>();
}

bool X509ExtensionCollection::Set(const char* oid,
                                  const CountedPtr<X509Extension>& extension) noexcept {
    if (!extension) {
        return true;
    }
    // The search uses the oid argument, while later look-ups read the stored object's own OID, so
    // the two should agree. A null oid matches nothing and appends. Later duplicates of a replaced
    // entry stay in the array.
    const int64_t index = IndexOf(oid);
    if (index >= 0) {
        extensions_[index] = extension;
        return true;
    }
    return extensions_.add(extension);
}

CountedPtr<X509ExtensionCollection> CreateExtensionCollection(ASN1& extensions) noexcept {
    CountedPtr<X509ExtensionCollection> collection = RefCountObj<X509ExtensionCollection>::create();
    // ParseExtensions keeps what it read before a failure; dropping the collection here makes the
    // result all or nothing for the caller.
    if (!collection || !collection->ParseExtensions(extensions)) {
        return {};
    }
    return collection;
}
