#include "platform/Security/SecStaticCode.h"

#include <sys/stat.h>

#include "platform/CoreFoundation/CFObjects.h"

namespace {

using namespace platform_detail::cf;

struct StaticCodeObject final : Object {
    StaticCodeObject() : Object(ObjectType::StaticCode) {}
};

}  // namespace

extern "C" {

OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags, SecStaticCodeRef* staticCode) {
    const URLObject* url = as<URLObject>(path, ObjectType::URL);
    if (url == nullptr || staticCode == nullptr) {
        return errSecParam;
    }
    struct stat info {};
    if (::stat(url->path.c_str(), &info) != 0) {
        return errSecCSStaticCodeNotFound;
    }
    *staticCode = toRef<SecStaticCodeRef>(new StaticCodeObject);
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags, SecRequirementRef) {
    if (as<StaticCodeObject>(staticCode, ObjectType::StaticCode) == nullptr) {
        return errSecParam;
    }
    return errSecCSUnsigned;
}

}  // extern "C"
