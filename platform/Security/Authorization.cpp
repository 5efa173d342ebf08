/*
 * Implements authorization references as small heap objects with a serial number, and the rights
 * database as a map from names to dictionaries that the map owns. Reads hand out copies and writes
 * store new dictionaries, so no caller holds the stored one itself. The first access loads the
 * system definitions. A change checks its arguments, then the effective user, and only then takes
 * the lock on the map.
 */
#include "platform/Security/Authorization.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/CoreFoundation/CFObjects.h"
#include "platform/Security/Security_control.h"

namespace {

using namespace platform_detail::cf;

struct AuthorizationObject {
    std::uint64_t serial;
};

std::mutex rightsMutex;
std::atomic<std::uint64_t> authorizationSerial{1};

// Right name to its definition (owned). Never destroyed: no release runs at exit.
std::map<std::string, CFDictionaryRef>& rightsDatabase() {
    static auto* rights = new std::map<std::string, CFDictionaryRef>;
    return *rights;
}

CFDictionaryRef ruleDefinition(const char* rule) {
    CFMutableDictionaryRef definition = CFDictionaryCreateMutable(
        nullptr, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = makeStringFromUtf8("rule");
    CFStringRef value = makeStringFromUtf8(rule);
    CFDictionarySetValue(definition, key, value);
    // The dictionary's callbacks retain what is stored, so the local references are dropped here
    // and the dictionary keeps its own.
    CFRelease(key);
    CFRelease(value);
    return definition;
}

// Releases the definitions held so far before clearing, since the map's raw pointers free nothing
// by themselves. On a reset this also drops every right that was added or changed.
void loadSystemRights(std::map<std::string, CFDictionaryRef>& rights) {
    for (auto& [name, definition] : rights) {
        CFRelease(definition);
    }
    rights.clear();
    rights["com.apple.trust-settings.admin"] = ruleDefinition("authenticate-admin");
}

// The static's initializer runs the loader once, on the first call; later calls just return the
// map. The loader is given rightsDatabase() because calling rights() there would re-enter the
// initialization. Callers hold rightsMutex for as long as they use the map.
std::map<std::string, CFDictionaryRef>& rights() {
    static const bool loaded = [] {
        loadSystemRights(rightsDatabase());
        return true;
    }();
    (void)loaded;
    return rightsDatabase();
}

// The copy is shallow: a new dictionary that retains the same keys and values. A source that is
// not a dictionary gives an empty one. The caller owns the result.
CFDictionaryRef copyDictionary(CFDictionaryRef source) {
    CFMutableDictionaryRef copy = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (const auto* d = as<DictionaryObject>(source, ObjectType::Dictionary)) {
        for (const auto& [key, value] : d->entries) {
            CFDictionarySetValue(copy, key, value);
        }
    }
    return copy;
}

}  // namespace

extern "C" {

OSStatus AuthorizationCreate(const AuthorizationRights*, const AuthorizationEnvironment*,
                             AuthorizationFlags, AuthorizationRef* authorization) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidPointer;
    }
    // fetch_add gives each reference its own serial even when threads create them at once. The
    // object lives until AuthorizationFree deletes it.
    auto* object = new AuthorizationObject{authorizationSerial.fetch_add(1)};
    *authorization = reinterpret_cast<AuthorizationRef>(object);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    delete reinterpret_cast<const AuthorizationObject*>(authorization);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm* externalForm) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    if (externalForm == nullptr) {
        return errAuthorizationInvalidPointer;
    }
    // The form is 32 bytes and the serial fills the first 8; zeroing keeps the other 24 from
    // carrying what the caller's buffer held before.
    std::memset(externalForm->bytes, 0, sizeof externalForm->bytes);
    const std::uint64_t serial =
        reinterpret_cast<const AuthorizationObject*>(authorization)->serial;
    std::memcpy(externalForm->bytes, &serial, sizeof serial);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationRightGet(const char* rightName, CFDictionaryRef* rightDefinition) {
    if (rightName == nullptr) {
        return errAuthorizationInvalidPointer;
    }
    std::lock_guard lock(rightsMutex);
    const auto found = rights().find(rightName);
    if (found == rights().end()) {
        return errAuthorizationDenied;
    }
    // A null rightDefinition just asks whether the right exists.
    if (rightDefinition != nullptr) {
        *rightDefinition = copyDictionary(found->second);
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                               CFTypeRef rightDefinition, CFStringRef, CFBundleRef, CFStringRef) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    if (rightName == nullptr || rightDefinition == nullptr) {
        return errAuthorizationInvalidPointer;
    }
    CFDictionaryRef definition = nullptr;
    if (const auto* rule = as<StringObject>(rightDefinition, ObjectType::String)) {
        definition = ruleDefinition(rule->utf8.c_str());
    } else if (as<DictionaryObject>(rightDefinition, ObjectType::Dictionary) != nullptr) {
        definition = copyDictionary(static_cast<CFDictionaryRef>(rightDefinition));
    } else {
        return errAuthorizationInvalidSet;
    }
    // The definition is already built at this point, so a refusal has to release it. A definition
    // of the wrong type was reported before this, whoever the user is.
    if (geteuid() != 0) {
        CFRelease(definition);
        return errAuthorizationDenied;
    }
    std::lock_guard lock(rightsMutex);
    // operator[] inserts a null pointer for a new name, which tells a first definition from a
    // replacement. A replaced definition gives up the map's reference before the new one takes its
    // place.
    auto& stored = rights()[rightName];
    if (stored != nullptr) {
        CFRelease(stored);
    }
    stored = definition;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationRightRemove(AuthorizationRef authorization, const char* rightName) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    if (rightName == nullptr) {
        return errAuthorizationInvalidPointer;
    }
    if (geteuid() != 0) {
        return errAuthorizationDenied;
    }
    std::lock_guard lock(rightsMutex);
    const auto found = rights().find(rightName);
    if (found == rights().end()) {
        return errAuthorizationDenied;
    }
    // The map's reference goes first, because erasing the element would lose the only pointer to
    // it held here.
    CFRelease(found->second);
    rights().erase(found);
    return errAuthorizationSuccess;
}

}  // extern "C"

#ifdef NORVS_TEST_CONTROL
void platform_control::resetAuthorizationRights() {
    std::lock_guard lock(rightsMutex);
    loadSystemRights(rights());
}
#endif
