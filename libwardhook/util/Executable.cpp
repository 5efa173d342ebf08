/*
 * Asks the Security framework to validate the file at the stored path anew on each call; no
 * verdict is cached.
 */
#include "libwardhook/util/Executable.h"

#include "platform/CFPP/CFPP.h"
#include "platform/Security/SecStaticCode.h"

namespace macOS_hips {

bool Executable::is_signed() const {
    const CF::URL url = CF::URL::FileSystemURL(path_);
    SecStaticCodeRef code = nullptr;
    if (SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code) != errSecSuccess) {
        return false;
    }
    // The create call hands over a reference; the wrapper holds it through the validity check.
    const CF::AutoPointer owned(code);
    return SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr) == errSecSuccess;
}

}  // namespace macOS_hips
