/*
 * Certificates are kept as DER bytes and parsed into OpenSSL objects again by each call that reads
 * them, so no X509 object outlives a call. A trust object gathers certificates, policies, anchors
 * and an optional verify date through its create and set calls. Evaluation then turns that state
 * into an X509_STORE and a verification context, and maps OpenSSL's answer to an OSStatus. The
 * outcome and its time stay in the trust object, where the result getters read them, so an
 * evaluation must come before those getters have anything to report. Functions with Create or Copy
 * in their names hand the caller a reference to release.
 */
#include "platform/Security/SecTrust.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/Security/SecObjects.h"

namespace {

using namespace platform_detail::cf;
using platform_detail::security::CertificateObject;
using platform_detail::security::certificateOf;
using platform_detail::security::PolicyKind;
using platform_detail::security::PolicyObject;
using platform_detail::security::policyOf;

struct KeyObject final : Object {
    explicit KeyObject(std::vector<UInt8> bytes) : Object(ObjectType::Key), der(std::move(bytes)) {}
    const std::vector<UInt8> der;  // SubjectPublicKeyInfo
};

// Holds the inputs of an evaluation and what the last one found. The destructor releases the
// references that collect() retained, so both lists may hold only retained objects.
struct TrustObject final : Object {
    TrustObject() : Object(ObjectType::Trust) {}
    ~TrustObject() override {
        for (CFTypeRef ref : certificates) {
            CFRelease(ref);
        }
        for (CFTypeRef ref : policies) {
            CFRelease(ref);
        }
    }
    // The first entry is the certificate to verify; evaluate() offers the rest as untrusted
    // helpers for building the chain.
    std::vector<CFTypeRef> certificates;
    std::vector<CFTypeRef> policies;
    // DER copies of the anchors set by the caller. No value means none were set, and the system
    // roots apply; an empty list means the caller set an empty array, which with anchorsOnly
    // leaves nothing to trust.
    std::optional<std::vector<std::vector<UInt8>>> anchors;
    // Counts only once anchors has a value: with no anchors set, evaluate() loads the system roots
    // whatever this says.
    bool anchorsOnly = false;
    // Seconds since 2001, as CFAbsoluteTime. Without a value OpenSSL checks validity against the
    // current time.
    std::optional<double> verifyDate;
    // The verify date used by the last evaluation, or the clock time when none was set. Having no
    // value also marks a trust that was never evaluated, which SecTrustCopyResult relies on.
    std::optional<double> evaluatedAt;
    SecTrustResultType result = kSecTrustResultInvalid;
};

struct FreeX509 {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Holder = std::unique_ptr<X509, FreeX509>;

// Accepts exactly one certificate. d2i_X509 moves `bytes` past what it read, so a pointer short of
// the end means trailing data, and the input is refused: a 900-byte certificate followed by one
// extra byte yields null. The error queue is cleared on failure because OpenSSL keeps it per
// thread, where a later call could find the stale entry.
X509Holder parseDer(const std::vector<UInt8>& der) {
    const unsigned char* bytes = der.data();
    X509Holder x(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!x || bytes != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return x;
}

// Null both for a reference that is not a certificate and for bytes that do not parse, so callers
// need one check for the two cases.
X509Holder x509Of(SecCertificateRef certificate) {
    const CertificateObject* object = certificateOf(certificate);
    return object == nullptr ? nullptr : parseDer(object->der);
}

CFStringRef constantString(const char* text) {
    return makeStringFromUtf8(text);
}

CFStringRef utf8String(const std::string& text) {
    return makeStringFromUtf8(text);
}

// Text of the first entry with this identifier, or empty when there is none or it cannot be
// converted. ASN1_STRING_to_UTF8 brings the various ASN.1 string types to UTF-8 and returns a
// negative length on failure.
std::string nameText(const X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) {
        return {};
    }
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    std::string text = length >= 0 ? std::string(reinterpret_cast<char*>(utf8), length) : "";
    // The converted text is a buffer allocated by OpenSSL, already copied into `text`. After a
    // failed conversion the pointer is still null, which OPENSSL_free accepts.
    OPENSSL_free(utf8);
    return text;
}

// The subject's most telling name: its common name, else its first e-mail address, else the
// organisational unit or organisation.
std::string subjectSummary(X509* x) {
    const X509_NAME* subject = X509_get_subject_name(x);
    for (int nid : {NID_commonName, NID_pkcs9_emailAddress, NID_organizationalUnitName,
                    NID_organizationName}) {
        // An entry that is present but empty counts as missing, so the search goes on: an empty
        // common name with the unit "Sales" and no e-mail address gives "Sales".
        std::string text = nameText(subject, nid);
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

// The status of a failed OpenSSL verification in the Security framework's terms.
OSStatus statusOfVerifyError(int error) {
    // Several OpenSSL codes share one status: a certificate not yet valid is reported as expired
    // too. What is not listed, such as a self-signed certificate outside the anchors or a wrong
    // purpose, becomes errSecNotTrusted.
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return errSecCertificateExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return errSecHostNameMismatch;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return errSecCreateChainFailed;
        default:
            return errSecNotTrusted;
    }
}

bool isIpAddress(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    ASN1_OCTET_STRING_free(ip);
    return ip != nullptr;
}

// Verifies the first certificate against a store built afresh for this call, so changed anchors,
// dates or policies take effect at the next evaluation. It leaves the trust object's fields alone;
// SecTrustEvaluateWithError records the outcome.
OSStatus evaluate(TrustObject& trust) {
    // Owns every parsed certificate until the function returns. The untrusted stack and the
    // context below only borrow these pointers, so the vector has to outlive both.
    std::vector<X509Holder> chain;
    for (CFTypeRef ref : trust.certificates) {
        X509Holder x = x509Of(static_cast<SecCertificateRef>(ref));
        if (!x) {
            return errSecDecode;
        }
        chain.push_back(std::move(x));
    }
    if (chain.empty()) {
        return errSecParam;
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    // X509_STORE_add_cert takes its own reference, so the holder may free its own at the end of
    // the block. Anchor bytes that do not parse are passed over and do not fail the evaluation.
    auto addAnchor = [&store](const std::vector<UInt8>& der) {
        if (X509Holder x = parseDer(der)) {
            X509_STORE_add_cert(store.get(), x.get());
        }
    };
    // Four cases: no anchors set gives the system roots, whatever the flag; anchors with the flag
    // on give the anchors alone; anchors with the flag off give both. An empty anchor list with
    // the flag on leaves the store empty, so no chain can verify.
    if (!trust.anchors || !trust.anchorsOnly) {
        for (const auto& der : platform_detail::security::systemRootCertificates()) {
            addAnchor(der);
        }
    }
    if (trust.anchors) {
        for (const auto& der : *trust.anchors) {
            addAnchor(der);
        }
    }
    ERR_clear_error();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Starts at 1 because entry 0 is the certificate being verified. Given a leaf and two
    // intermediates, the stack receives entries 1 and 2. They can help link the chain but gain no
    // trust from being here.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        sk_X509_push(untrusted, chain[i].get());
    }
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // Stays in force when the context cannot be allocated or initialised; only a verification that
    // ran replaces it.
    OSStatus status = errSecInternalError;
    if (context != nullptr &&
        X509_STORE_CTX_init(context, store.get(), chain.front().get(), untrusted) == 1) {
        // Belongs to the context and is freed with it. It must be fetched after
        // X509_STORE_CTX_init, which sets up the parameters, and changed before X509_verify_cert
        // reads them.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        // An anchor is trusted as it is, self-signed or not.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
        if (trust.verifyDate) {
            // Moves from the 2001 epoch to the 1970 epoch of time_t: a verify date of 0 becomes
            // 978307200, midnight UTC on 1 January 2001. The fraction of a second is dropped.
            X509_VERIFY_PARAM_set_time(
                param, static_cast<time_t>(*trust.verifyDate + kCFAbsoluteTimeIntervalSince1970));
        }
        for (CFTypeRef ref : trust.policies) {
            const PolicyObject* policy = policyOf(ref);
            if (policy == nullptr ||
                (policy->kind != PolicyKind::SslServer && policy->kind != PolicyKind::SslClient)) {
                continue;
            }
            // The purpose makes OpenSSL check that the certificates' extensions permit the role,
            // so a certificate limited to client use fails under a server policy.
            X509_STORE_CTX_set_purpose(context, policy->kind == PolicyKind::SslServer
                                                    ? X509_PURPOSE_SSL_SERVER
                                                    : X509_PURPOSE_SSL_CLIENT);
            // With no host, or an empty one, the policy checks the purpose alone.
            if (policy->hostName && !policy->hostName->empty()) {
                if (isIpAddress(*policy->hostName)) {
                    X509_VERIFY_PARAM_set1_ip_asc(param, policy->hostName->c_str());
                } else {
                    // A length of 0 tells OpenSSL to measure the null-terminated name itself.
                    X509_VERIFY_PARAM_set1_host(param, policy->hostName->c_str(), 0);
                }
            }
        }
        // No verify callback is installed, so OpenSSL stops at the first problem and the context's
        // error names that one. It has to be read before the context is freed.
        status = X509_verify_cert(context) == 1
                     ? errSecSuccess
                     : statusOfVerifyError(X509_STORE_CTX_get_error(context));
    }
    X509_STORE_CTX_free(context);
    // Frees the stack alone, not its certificates, which `chain` still owns. sk_X509_pop_free here
    // would free them twice.
    sk_X509_free(untrusted);
    ERR_clear_error();
    return status;
}

// Takes one object or an array of them and appends a retained reference for each accepted one. An
// empty array succeeds and adds nothing, while null fails. When an element is refused, those
// before it stay in `out` with their references, so the owner of `out` must release them even
// after a false return; TrustObject's destructor does.
bool collect(CFTypeRef from, bool (*accept)(CFTypeRef), std::vector<CFTypeRef>& out) {
    if (const auto* array = as<ArrayObject>(from, ObjectType::Array)) {
        for (CFTypeRef value : array->values) {
            if (!accept(value)) {
                return false;
            }
            out.push_back(CFRetain(value));
        }
        return true;
    }
    if (from == nullptr || !accept(from)) {
        return false;
    }
    out.push_back(CFRetain(from));
    return true;
}

// Null when the reference is not a trust object. Casting const away is sound because
// SecTrustCreateWithCertificates makes these objects non-const.
TrustObject* trustOf(SecTrustRef trust) {
    return const_cast<TrustObject*>(as<TrustObject>(trust, ObjectType::Trust));
}

// Null when the certificate cannot be read. The long form adds both distinguished names in
// OpenSSL's one-line notation: common name Test issued by Root gives "Test (subject /CN=Test,
// issuer /CN=Root)".
CFStringRef copyDescription(SecCertificateRef certificate, bool longForm) {
    X509Holder x = x509Of(certificate);
    if (!x) {
        return nullptr;
    }
    std::string text = subjectSummary(x.get());
    if (longForm) {
        // With a null buffer X509_NAME_oneline allocates the text itself, so both results need
        // OPENSSL_free below. Null, its answer on failure, is replaced by an empty string, as
        // std::string must not be built from a null pointer.
        char* subject = X509_NAME_oneline(X509_get_subject_name(x.get()), nullptr, 0);
        char* issuer = X509_NAME_oneline(X509_get_issuer_name(x.get()), nullptr, 0);
        text += " (subject " + std::string(subject != nullptr ? subject : "") + ", issuer " +
                std::string(issuer != nullptr ? issuer : "") + ")";
        OPENSSL_free(subject);
        OPENSSL_free(issuer);
    }
    return utf8String(text);
}

SecPolicyRef makePolicy(PolicyKind kind, std::optional<std::string> host) {
    return toRef<SecPolicyRef>(new PolicyObject(kind, std::move(host)));
}

}  // namespace

extern "C" {

// The header's extern declarations give these const objects external linkage; without them each
// would be private to this file. They are set by function calls during static initialisation, so a
// static initialiser in another source file may still find them null. They are never released here
// and last as long as the program.
const CFStringRef kSecPolicyAppleX509Basic = constantString("1.2.840.113635.100.1.2");
const CFStringRef kSecPolicyAppleSSL = constantString("1.2.840.113635.100.1.3");
const CFStringRef kSecPolicyAppleRevocation = constantString("1.2.840.113635.100.1.21");
const CFStringRef kSecPolicyOid = constantString("SecPolicyOid");
const CFStringRef kSecPolicyName = constantString("SecPolicyName");
const CFStringRef kSecPolicyClient = constantString("SecPolicyClient");
const CFStringRef kSecOIDX509V1SerialNumber = constantString("2.16.840.1.113741.2.1.1.1.3");
const CFStringRef kSecOIDX509V1ValidityNotBefore = constantString("2.16.840.1.113741.2.1.1.1.5");
const CFStringRef kSecOIDX509V1ValidityNotAfter = constantString("2.16.840.1.113741.2.1.1.1.6");
const CFStringRef kSecPropertyKeyType = constantString("type");
const CFStringRef kSecPropertyKeyLabel = constantString("label");
const CFStringRef kSecPropertyKeyValue = constantString("value");
const CFStringRef kSecPropertyTypeString = constantString("string");
const CFStringRef kSecPropertyTypeNumber = constantString("number");
const CFStringRef kSecTrustResultValue = constantString("TrustResultValue");
const CFStringRef kSecTrustEvaluationDate = constantString("TrustEvaluationDate");

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef, CFDataRef data) {
    const auto* bytes = as<DataObject>(data, ObjectType::Data);
    // The parse serves only as a check. The object keeps the original bytes, so later readers work
    // from exactly what the caller supplied.
    if (bytes == nullptr || bytes->bytes.empty() || !parseDer(bytes->bytes)) {
        return nullptr;
    }
    return toRef<SecCertificateRef>(new CertificateObject(bytes->bytes));
}

CFStringRef SecCertificateCopySubjectSummary(SecCertificateRef certificate) {
    X509Holder x = x509Of(certificate);
    return x ? utf8String(subjectSummary(x.get())) : nullptr;
}

OSStatus SecCertificateCopyEmailAddresses(SecCertificateRef certificate,
                                          CFArrayRef* emailAddresses) {
    if (emailAddresses == nullptr) {
        return errSecParam;
    }
    *emailAddresses = nullptr;
    X509Holder x = x509Of(certificate);
    if (!x) {
        return errSecParam;
    }
    // Null when the certificate has no address. The count of a null stack is -1, so the loop is
    // skipped and the caller gets an empty array with errSecSuccess.
    STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x.get());
    std::vector<CFTypeRef> strings;
    for (int i = 0; i < sk_OPENSSL_STRING_num(emails); ++i) {
        strings.push_back(utf8String(sk_OPENSSL_STRING_value(emails, i)));
    }
    X509_email_free(emails);
    *emailAddresses = CFArrayCreate(nullptr, strings.data(), static_cast<CFIndex>(strings.size()),
                                    &kCFTypeArrayCallBacks);
    // The array retained each string through kCFTypeArrayCallBacks, so the references made in the
    // loop above are given up here.
    for (CFTypeRef string : strings) {
        CFRelease(string);
    }
    return errSecSuccess;
}

CFDataRef SecCertificateCopySerialNumberData(SecCertificateRef certificate, CFErrorRef* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    X509Holder x = x509Of(certificate);
    if (!x) {
        return nullptr;
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    // The serial's bytes lie inside the parsed certificate, which is freed on return; CFDataCreate
    // copies them first.
    return CFDataCreate(nullptr, ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
}

namespace {

// One field of SecCertificateCopyValues; takes over `value`.
void addCertificateField(CFMutableDictionaryRef fields, CFArrayRef keys, CFStringRef key,
                         CFStringRef type, const char* label, CFTypeRef value) {
    // Null `keys` selects every field, and the loop below then never runs, so the null array is
    // not touched.
    bool wanted = keys == nullptr;
    const std::string_view name = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    for (CFIndex i = 0; !wanted && i < CFArrayGetCount(keys); ++i) {
        const auto* asked = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i));
        // Entries that are not strings are skipped instead of being read as text.
        const char* text = CFGetTypeID(asked) == CFStringGetTypeID()
                               ? CFStringGetCStringPtr(asked, kCFStringEncodingUTF8)
                               : nullptr;
        wanted = text != nullptr && name == text;
    }
    // A null value, such as a time that absoluteTimeOf could not read, drops the field from the
    // result and leaves the others in place.
    if (wanted && value != nullptr) {
        CFMutableDictionaryRef field = CFDictionaryCreateMutable(
            nullptr, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFStringRef labelText = constantString(label);
        CFDictionarySetValue(field, kSecPropertyKeyType, type);
        CFDictionarySetValue(field, kSecPropertyKeyLabel, labelText);
        CFDictionarySetValue(field, kSecPropertyKeyValue, value);
        CFDictionarySetValue(fields, key, field);
        // Both dictionaries retain what is put into them, so the local references end here.
        CFRelease(labelText);
        CFRelease(field);
    }
    // Runs for unwanted fields as well: the callers build the value before knowing whether it was
    // asked for, and it would leak if only the branch above released it.
    if (value != nullptr) {
        CFRelease(value);
    }
}

// Seconds since 2001 of an ASN.1 time; none when it cannot be read.
CFNumberRef absoluteTimeOf(const ASN1_TIME* time) {
    std::tm broken{};
    if (ASN1_TIME_to_tm(time, &broken) != 1) {
        return nullptr;
    }
    // timegm reads the broken-down time as UTC, where mktime would apply the machine's time zone.
    // Midnight UTC on 2 January 2001 gives 86400.
    const double seconds = static_cast<double>(timegm(&broken)) - kCFAbsoluteTimeIntervalSince1970;
    return CFNumberCreate(nullptr, kCFNumberDoubleType, &seconds);
}

}  // namespace

CFDictionaryRef SecCertificateCopyValues(SecCertificateRef certificate, CFArrayRef keys,
                                         CFErrorRef* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    X509Holder x = x509Of(certificate);
    if (!x) {
        return nullptr;
    }
    CFMutableDictionaryRef fields = CFDictionaryCreateMutable(
        nullptr, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    std::string serialText;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Writes each byte as two digits, high half first, with a space before all but the first: the
    // bytes 0x0A 0x1F become "0A 1F".
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
        const unsigned byte = ASN1_STRING_get0_data(serial)[i];
        if (i > 0) {
            serialText += ' ';
        }
        serialText += kDigits[byte >> 4];
        serialText += kDigits[byte & 0xF];
    }
    addCertificateField(fields, keys, kSecOIDX509V1SerialNumber, kSecPropertyTypeString,
                        "Serial Number", utf8String(serialText));
    addCertificateField(fields, keys, kSecOIDX509V1ValidityNotBefore, kSecPropertyTypeNumber,
                        "Not Valid Before", absoluteTimeOf(X509_get0_notBefore(x.get())));
    addCertificateField(fields, keys, kSecOIDX509V1ValidityNotAfter, kSecPropertyTypeNumber,
                        "Not Valid After", absoluteTimeOf(X509_get0_notAfter(x.get())));
    return fields;
}

SecKeyRef SecCertificateCopyKey(SecCertificateRef certificate) {
    X509Holder x = x509Of(certificate);
    if (!x) {
        return nullptr;
    }
    unsigned char* der = nullptr;
    // Because `der` starts as null, OpenSSL allocates the output buffer, which is freed once its
    // bytes are copied. The key object therefore does not depend on the certificate.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &der);
    if (length <= 0) {
        return nullptr;
    }
    std::vector<UInt8> bytes(der, der + length);
    OPENSSL_free(der);
    return toRef<SecKeyRef>(new KeyObject(std::move(bytes)));
}

CFStringRef SecCertificateCopyShortDescription(CFAllocatorRef, SecCertificateRef certificate,
                                               CFErrorRef* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    return copyDescription(certificate, false);
}

CFStringRef SecCertificateCopyLongDescription(CFAllocatorRef, SecCertificateRef certificate,
                                              CFErrorRef* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    return copyDescription(certificate, true);
}

SecPolicyRef SecPolicyCreateBasicX509(void) {
    return makePolicy(PolicyKind::BasicX509, std::nullopt);
}

// A null host name, or an object that is not a string, leaves the host unset, and evaluation then
// makes no host check.
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname) {
    std::optional<std::string> host;
    if (const auto* name = as<StringObject>(hostname, ObjectType::String)) {
        host = name->utf8;
    }
    return makePolicy(server ? PolicyKind::SslServer : PolicyKind::SslClient, std::move(host));
}

SecPolicyRef SecPolicyCreateRevocation(CFOptionFlags) {
    return makePolicy(PolicyKind::Revocation, std::nullopt);
}

// The identifier is compared by value, so an equal string made by the caller works as well as the
// constants. The properties are read only for the SSL identifier.
SecPolicyRef SecPolicyCreateWithProperties(CFTypeRef policyIdentifier, CFDictionaryRef properties) {
    if (sameValue(policyIdentifier, kSecPolicyAppleX509Basic)) {
        return SecPolicyCreateBasicX509();
    }
    if (sameValue(policyIdentifier, kSecPolicyAppleRevocation)) {
        return SecPolicyCreateRevocation(kSecRevocationUseAnyAvailableMethod);
    }
    if (!sameValue(policyIdentifier, kSecPolicyAppleSSL)) {
        return nullptr;
    }
    const CFTypeRef client = CFDictionaryGetValue(properties, kSecPolicyClient);
    // A missing client entry means a server policy; only a true value selects the client one.
    const bool server =
        client == nullptr || CFBooleanGetValue(static_cast<CFBooleanRef>(client)) == 0;
    return SecPolicyCreateSSL(
        server, static_cast<CFStringRef>(CFDictionaryGetValue(properties, kSecPolicyName)));
}

CFDictionaryRef SecPolicyCopyProperties(SecPolicyRef policy) {
    const PolicyObject* object = policyOf(policy);
    if (object == nullptr) {
        return nullptr;
    }
    CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    switch (object->kind) {
        case PolicyKind::BasicX509:
            CFDictionarySetValue(properties, kSecPolicyOid, kSecPolicyAppleX509Basic);
            break;
        case PolicyKind::Revocation:
            CFDictionarySetValue(properties, kSecPolicyOid, kSecPolicyAppleRevocation);
            break;
        case PolicyKind::SslServer:
        case PolicyKind::SslClient:
            CFDictionarySetValue(properties, kSecPolicyOid, kSecPolicyAppleSSL);
            CFDictionarySetValue(
                properties, kSecPolicyClient,
                object->kind == PolicyKind::SslClient ? kCFBooleanTrue : kCFBooleanFalse);
            // The name is listed only when the policy was given one, so an absent key tells "no
            // host" apart from an empty host.
            if (object->hostName) {
                CFStringRef host = utf8String(*object->hostName);
                CFDictionarySetValue(properties, kSecPolicyName, host);
                CFRelease(host);
            }
            break;
    }
    return properties;
}

OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies,
                                        SecTrustRef* trust) {
    if (trust == nullptr) {
        return errSecParam;
    }
    *trust = nullptr;
    // Owned by the unique_ptr until everything is accepted. On an early return its destructor
    // releases the references collected so far.
    auto object = std::make_unique<TrustObject>();
    // An empty certificate list is refused since there would be nothing to verify, but an empty
    // policy array is accepted. Null policies are refused, because collect() fails on null.
    if (!collect(
            certificates, [](CFTypeRef ref) { return certificateOf(ref) != nullptr; },
            object->certificates) ||
        object->certificates.empty() ||
        !collect(
            policies, [](CFTypeRef ref) { return policyOf(ref) != nullptr; }, object->policies)) {
        return errSecParam;
    }
    *trust = static_cast<SecTrustRef>(static_cast<void*>(object.release()));
    return errSecSuccess;
}

OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates) {
    TrustObject* object = trustOf(trust);
    const auto* array = as<ArrayObject>(anchorCertificates, ObjectType::Array);
    if (object == nullptr || array == nullptr) {
        return errSecParam;
    }
    // Filled apart from the trust object, so one wrong element returns errSecParam with the
    // earlier anchors still in place. Copying the DER bytes means the caller's array need not be
    // kept.
    std::vector<std::vector<UInt8>> anchors;
    for (CFTypeRef value : array->values) {
        const CertificateObject* certificate = certificateOf(value);
        if (certificate == nullptr) {
            return errSecParam;
        }
        anchors.push_back(certificate->der);
    }
    object->anchors = std::move(anchors);
    // Each call turns this on again, so SecTrustSetAnchorCertificatesOnly(false) has to come after
    // it to bring the system roots back in.
    object->anchorsOnly = true;
    return errSecSuccess;
}

OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly) {
    TrustObject* object = trustOf(trust);
    if (object == nullptr) {
        return errSecParam;
    }
    object->anchorsOnly = anchorCertificatesOnly != 0;
    return errSecSuccess;
}

OSStatus SecTrustSetVerifyDate(SecTrustRef trust, CFDateRef verifyDate) {
    TrustObject* object = trustOf(trust);
    if (object == nullptr || as<DateObject>(verifyDate, ObjectType::Date) == nullptr) {
        return errSecParam;
    }
    object->verifyDate = CFDateGetAbsoluteTime(verifyDate);
    return errSecSuccess;
}

CFAbsoluteTime SecTrustGetVerifyTime(SecTrustRef trust) {
    const TrustObject* object = trustOf(trust);
    if (object != nullptr && object->verifyDate) {
        return *object->verifyDate;
    }
    if (object != nullptr && object->evaluatedAt) {
        return *object->evaluatedAt;
    }
    return CFAbsoluteTimeGetCurrent();
}

bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    // A reference that is not a trust object fails with errSecParam, and no outcome is recorded
    // because there is nowhere to keep it.
    TrustObject* object = trustOf(trust);
    const OSStatus status = object == nullptr ? errSecParam : evaluate(*object);
    if (object != nullptr) {
        object->evaluatedAt = object->verifyDate.value_or(CFAbsoluteTimeGetCurrent());
        // A pass is recorded as Unspecified, not Proceed. An expired certificate gives
        // RecoverableTrustFailure; certificates that do not parse give OtherError.
        object->result = status == errSecSuccess ? kSecTrustResultUnspecified
                         : status == errSecParam || status == errSecDecode
                             ? kSecTrustResultOtherError
                             : kSecTrustResultRecoverableTrustFailure;
    }
    if (status != errSecSuccess && error != nullptr) {
        // CFErrorCreate retains the domain, so the local reference is released; the error itself
        // is the caller's to release.
        CFStringRef domain = utf8String("NSOSStatusErrorDomain");
        *error = CFErrorCreate(nullptr, domain, status, nullptr);
        CFRelease(domain);
    }
    return status == errSecSuccess;
}

OSStatus SecTrustGetTrustResult(SecTrustRef trust, SecTrustResultType* result) {
    const TrustObject* object = trustOf(trust);
    if (object == nullptr || result == nullptr) {
        return errSecParam;
    }
    *result = object->result;
    return errSecSuccess;
}

CFDictionaryRef SecTrustCopyResult(SecTrustRef trust) {
    const TrustObject* object = trustOf(trust);
    if (object == nullptr || !object->evaluatedAt) {
        return nullptr;
    }
    CFMutableDictionaryRef result = CFDictionaryCreateMutable(
        nullptr, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const std::int32_t value = static_cast<std::int32_t>(object->result);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    // This is the verify date when one was set before the evaluation, not the moment the
    // evaluation ran.
    CFDateRef date = CFDateCreate(nullptr, *object->evaluatedAt);
    CFDictionarySetValue(result, kSecTrustResultValue, number);
    CFDictionarySetValue(result, kSecTrustEvaluationDate, date);
    CFRelease(number);
    CFRelease(date);
    return result;
}

// Counts the certificates given at creation. Evaluation does not add the anchors or intermediates
// it used.
CFIndex SecTrustGetCertificateCount(SecTrustRef trust) {
    const TrustObject* object = trustOf(trust);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->certificates.size());
}

// Index 0 is the certificate being verified. The reference belongs to the trust object, so a
// caller who needs it longer than the trust must retain it.
SecCertificateRef SecTrustGetCertificateAtIndex(SecTrustRef trust, CFIndex ix) {
    const TrustObject* object = trustOf(trust);
    if (object == nullptr || ix < 0 ||
        static_cast<std::size_t>(ix) >= object->certificates.size()) {
        return nullptr;
    }
    return static_cast<SecCertificateRef>(object->certificates[static_cast<std::size_t>(ix)]);
}

}  // extern "C"
