/*
 * Turns a status code into its message by searching a constant table from the top. A match yields
 * a newly made string and an unlisted code yields null, so callers need a fallback text of their
 * own.
 */
#include "platform/Security/SecBase.h"

#include <cstring>

#include "platform/Security/SecStaticCode.h"

namespace {

struct StatusText {
    OSStatus status;
    const char* text;
};

// The first matching row wins, so a second row for the same code would never be reached. The
// errSecCS codes are not declared in SecBase.h, hence the include of SecStaticCode.h. A new code
// needs a row here to get a message.
constexpr StatusText kTexts[] = {
    {errSecSuccess, "No error."},
    {errSecUnimplemented, "Function or operation not implemented."},
    {errSecParam, "One or more parameters passed to a function were not valid."},
    {errSecWrPerm, "Write permissions error."},
    {errSecAllocate, "Failed to allocate memory."},
    {errSecNotAvailable, "No keychain is available. You may need to restart your computer."},
    {errSecAuthFailed, "The user name or passphrase you entered is not correct."},
    {errSecNoSuchKeychain, "The specified keychain could not be found."},
    {errSecInvalidKeychain, "The specified keychain is not a valid keychain file."},
    {errSecDuplicateItem, "The specified item already exists in the keychain."},
    {errSecItemNotFound, "The specified item could not be found in the keychain."},
    {errSecNoDefaultKeychain, "A default keychain could not be found."},
    {errSecInteractionNotAllowed, "User interaction is not allowed."},
    {errSecDecode, "Unable to decode the provided data."},
    {errSecNoTrustSettings, "No Trust Settings were found."},
    {errSecCreateChainFailed,
     "One or more certificates required to validate this certificate cannot be found."},
    {errSecHostNameMismatch, "A host name mismatch has occurred."},
    {errSecInternalError, "An internal error has occurred."},
    {errSecCertificateExpired, "An expired certificate was detected."},
    {errSecNotTrusted, "The trust policy was not trusted."},
    {errSecCSReqFailed, "The code does not satisfy the code requirement."},
    {errSecCSReqInvalid, "The code requirement text is not valid."},
    {errSecCSSignatureNotVerifiable, "The code's signer is not trusted for code signing."},
    {errSecCSSignatureFailed, "The code's signature is invalid or does not match the code."},
    {errSecCSUnsigned, "The code object is not signed."},
    {errSecCSStaticCodeNotFound, "No code was found at the given path."},
};

}  // namespace

// For errSecParam the search passes two rows and returns the text of the third. The second
// argument is ignored.
extern "C" CFStringRef SecCopyErrorMessageString(OSStatus status, void*) {
    for (const StatusText& entry : kTexts) {
        if (entry.status == status) {
            // strlen leaves the terminating NUL out of the string. The final false says that the
            // bytes carry no byte order mark.
            return CFStringCreateWithBytes(
                kCFAllocatorDefault, reinterpret_cast<const UInt8*>(entry.text),
                static_cast<CFIndex>(std::strlen(entry.text)), kCFStringEncodingUTF8, false);
        }
    }
    return nullptr;
}
