#pragma once
// Certificates made from DER, policies and trust evaluation of the Security framework, over
// OpenSSL's chain verification.
//
// A trust object verifies its first certificate, the others serving as intermediates, against
// the anchors: the system roots (the folder of the system root keychain, SecKeychain.h) unless
// anchors were set; the set anchors only, or, after SecTrustSetAnchorCertificatesOnly(false),
// the set anchors and the system roots. An anchor need not be self-signed. An SSL server
// policy checks the purpose and, when it names a host, the host name (or IP address). Failures
// carry these codes: errSecCertificateExpired (a certificate expired or is not yet valid at the
// verify time), errSecHostNameMismatch, errSecCreateChainFailed (an issuer cannot be found),
// errSecNotTrusted (anything else, an untrusted self-signed root included). Trust settings of
// the domains (SecTrustSettings.h) are not consulted here; their readers decide for themselves.
//
// Every object is a CoreFoundation object, released with CFRelease; a trust object is used by
// one thread at a time.

#include "platform/Security/SecBase.h"
#include "platform/Security/SecKeychain.h"

extern "C" {

typedef const struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;
typedef const struct __SecKey* SecKeyRef;

typedef std::uint32_t SecTrustResultType;
enum : SecTrustResultType {
    kSecTrustResultInvalid = 0,
    kSecTrustResultProceed = 1,
    kSecTrustResultDeny = 3,
    kSecTrustResultUnspecified = 4,
    kSecTrustResultRecoverableTrustFailure = 5,
    kSecTrustResultFatalTrustFailure = 6,
    kSecTrustResultOtherError = 7,
};

enum : CFOptionFlags {
    kSecRevocationOCSPMethod = 1 << 0,
    kSecRevocationCRLMethod = 1 << 1,
    kSecRevocationUseAnyAvailableMethod = 3,
};

// Policy identifiers and property keys of SecPolicyCreateWithProperties.
extern const CFStringRef kSecPolicyAppleX509Basic;
extern const CFStringRef kSecPolicyAppleSSL;
extern const CFStringRef kSecPolicyAppleRevocation;
extern const CFStringRef kSecPolicyOid;
extern const CFStringRef kSecPolicyName;
extern const CFStringRef kSecPolicyClient;

// Keys of SecTrustCopyResult's dictionary.
extern const CFStringRef kSecTrustResultValue;
extern const CFStringRef kSecTrustEvaluationDate;

// Keys of SecCertificateCopyValues: the field's object identifier as text, and within each
// field's dictionary its type, label and value.
extern const CFStringRef kSecOIDX509V1SerialNumber;
extern const CFStringRef kSecOIDX509V1ValidityNotBefore;
extern const CFStringRef kSecOIDX509V1ValidityNotAfter;
extern const CFStringRef kSecPropertyKeyType;
extern const CFStringRef kSecPropertyKeyLabel;
extern const CFStringRef kSecPropertyKeyValue;
extern const CFStringRef kSecPropertyTypeString;
extern const CFStringRef kSecPropertyTypeNumber;

// Null for bytes that are not one DER certificate.
SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
// The fields named by `keys` (null: every field offered), each a dictionary of type, label and
// value. Offered here: the serial number (a string of upper-case hexadecimal pairs separated
// by spaces) and the validity's two ends (numbers: seconds since 2001, CFAbsoluteTime). Null
// for a certificate that cannot be read.
CFDictionaryRef SecCertificateCopyValues(SecCertificateRef certificate, CFArrayRef keys,
                                         CFErrorRef* error);
CFStringRef SecCertificateCopySubjectSummary(SecCertificateRef certificate);
// The e-mail addresses of the subject and of its alternative names (an empty array for none).
OSStatus SecCertificateCopyEmailAddresses(SecCertificateRef certificate,
                                          CFArrayRef* emailAddresses);
// The serial number's bytes, big-endian as encoded.
CFDataRef SecCertificateCopySerialNumberData(SecCertificateRef certificate, CFErrorRef* error);
// The public key; CFCopyDescription is not offered for keys here.
SecKeyRef SecCertificateCopyKey(SecCertificateRef certificate);
CFStringRef SecCertificateCopyShortDescription(CFAllocatorRef allocator,
                                               SecCertificateRef certificate, CFErrorRef* error);
CFStringRef SecCertificateCopyLongDescription(CFAllocatorRef allocator,
                                              SecCertificateRef certificate, CFErrorRef* error);

SecPolicyRef SecPolicyCreateBasicX509(void);
// A server policy checks the server purpose and the host name when one is given.
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
SecPolicyRef SecPolicyCreateRevocation(CFOptionFlags revocationFlags);
// kSecPolicyAppleX509Basic, kSecPolicyAppleSSL (kSecPolicyName: host, kSecPolicyClient) or
// kSecPolicyAppleRevocation; null for any other identifier.
SecPolicyRef SecPolicyCreateWithProperties(CFTypeRef policyIdentifier, CFDictionaryRef properties);
CFDictionaryRef SecPolicyCopyProperties(SecPolicyRef policy);

// `certificates` is one certificate or an array of them (the first is verified); `policies`
// one policy or an array. errSecParam for anything else.
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies,
                                        SecTrustRef* trust);
// Sets the anchors and makes them the only ones, as macOS does.
OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates);
OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly);
OSStatus SecTrustSetVerifyDate(SecTrustRef trust, CFDateRef verifyDate);
// The verify date set, else the time of the last evaluation, else now.
CFAbsoluteTime SecTrustGetVerifyTime(SecTrustRef trust);
// true when trusted; otherwise `*error` (when given) receives an error whose code is the
// failure's status.
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);
// The result of the last evaluation (kSecTrustResultInvalid before any).
OSStatus SecTrustGetTrustResult(SecTrustRef trust, SecTrustResultType* result);
// {kSecTrustResultValue: result number, kSecTrustEvaluationDate: date}; null before an
// evaluation.
CFDictionaryRef SecTrustCopyResult(SecTrustRef trust);
CFIndex SecTrustGetCertificateCount(SecTrustRef trust);
// Not retained; null outside the list.
SecCertificateRef SecTrustGetCertificateAtIndex(SecTrustRef trust, CFIndex ix);

}  // extern "C"
