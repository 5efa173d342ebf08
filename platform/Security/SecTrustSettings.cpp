/*
 * Keeps certificate trust settings in one process-wide map whose key is the domain together with
 * the certificate's DER bytes, so two certificate objects with the same encoding share an entry.
 * Writers first check their arguments and the right to change the domain, then build the new
 * value, and take the mutex only to swap it in. Readers go through one template that makes the
 * caller's object while the mutex is held. Export and import turn a domain into JSON and back
 * through a matching pair of encode and decode functions, and an import is built up apart before
 * it replaces anything.
 */
#include "platform/Security/SecTrustSettings.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Security/Authorization.h"
#include "platform/Security/SecObjects.h"
#include "platform/base/HexText.h"

namespace {

using namespace platform_detail::cf;
using platform_detail::security::CertificateObject;
using platform_detail::security::certificateOf;
using platform_detail::security::PolicyKind;
using platform_detail::security::PolicyObject;
using platform_detail::security::policyOf;
using Json = nlohmann::json;

// Has no destructor and its copies do not retain, so an entry must pass through releaseStored
// before it is overwritten or erased, or its array leaks.
struct StoredTrustSettings {
    CFArrayRef settings = nullptr;  // owned
    // Set to the current time by a direct write, but taken over from the JSON by an import.
    CFAbsoluteTime modified = 0;
};
using TrustSettingsKey = std::pair<SecTrustSettingsDomain, std::vector<UInt8>>;
using TrustSettingsMap = std::map<TrustSettingsKey, StoredTrustSettings>;

// Guards the map and also the arrays it owns: a reader must hold it until it has finished with a
// stored array, since a writer releases the old one under the same lock.
std::mutex trustSettingsMutex;
// Never destroyed, so that no release runs at exit.
TrustSettingsMap& trustSettingsStore = *new TrustSettingsMap;

// Accepts an entry without an array, which is what operator[] has just created for a new key.
// Clearing the pointer makes a second call harmless.
void releaseStored(StoredTrustSettings& stored) {
    if (stored.settings != nullptr) {
        CFRelease(stored.settings);
        stored.settings = nullptr;
    }
}

// Whether the administrator's consent for the admin domain is given without asking.
OSStatus adminChangeAllowed(SecTrustSettingsDomain domain) {
    // The system domain passes here as well, so checkWritable has to refuse it before it calls
    // this function.
    if (domain != kSecTrustSettingsDomainAdmin) {
        return errSecSuccess;
    }
    // Owned by this function once the call succeeds, hence the release further down.
    CFDictionaryRef definition = nullptr;
    if (AuthorizationRightGet("com.apple.trust-settings.admin", &definition) != errSecSuccess) {
        return errAuthorizationInteractionNotAllowed;
    }
    CFStringRef ruleKey = makeStringFromUtf8("rule");
    const auto* rule =
        as<StringObject>(CFDictionaryGetValue(definition, ruleKey), ObjectType::String);
    // The comparison comes before the two releases because rule points into definition. A missing
    // rule, or one that is not a string, counts as a refusal.
    const bool allowed = rule != nullptr && rule->utf8 == "allow";
    CFRelease(ruleKey);
    CFRelease(definition);
    return allowed ? OSStatus{errSecSuccess} : OSStatus{errAuthorizationInteractionNotAllowed};
}

// Shared by the set, remove and import calls, which run it before taking the mutex. Domain 0 is
// allowed, 1 depends on the authorization right, 2 gives errSecWrPerm, and 3 or above gives
// errSecParam.
OSStatus checkWritable(SecTrustSettingsDomain domain) {
    if (domain > kSecTrustSettingsDomainSystem) {
        return errSecParam;
    }
    return domain == kSecTrustSettingsDomainSystem ? OSStatus{errSecWrPerm}
                                                   : adminChangeAllowed(domain);
}

// The certificate's entry under the lock, or null.
StoredTrustSettings* findStored(SecCertificateRef certRef, SecTrustSettingsDomain domain) {
    // The result is used without a null test, so callers must have validated certRef already. The
    // returned pointer is good only while the mutex stays held.
    const auto* certificate = certificateOf(certRef);
    const auto found = trustSettingsStore.find({domain, certificate->der});
    return found == trustSettingsStore.end() ? nullptr : &found->second;
}

// Hands out something made from the certificate's stored settings: errSecItemNotFound when
// there are none in the domain.
template <typename Out, typename Make>
OSStatus copyFromStored(SecCertificateRef certRef, SecTrustSettingsDomain domain, Out* out,
                        Make make) {
    // The domain is not checked here: writers refuse an unknown one, so a lookup in domain 7 finds
    // no entry and ends as errSecItemNotFound.
    if (certificateOf(certRef) == nullptr || out == nullptr) {
        return errSecParam;
    }
    *out = nullptr;
    // Held until make has returned, because another thread could otherwise release the stored
    // array while it is being copied.
    std::lock_guard lock(trustSettingsMutex);
    const StoredTrustSettings* stored = findStored(certRef, domain);
    if (stored == nullptr) {
        return errSecItemNotFound;
    }
    *out = make(*stored);
    return errSecSuccess;
}

// These names are part of the external format, and decodeValue compares against them too, so
// changing one makes previously exported data unreadable. A new kind also needs adding to the list
// in decodeValue.
const char* policyKindName(PolicyKind kind) {
    switch (kind) {
        case PolicyKind::BasicX509:
            return "basicX509";
        case PolicyKind::SslServer:
            return "sslServer";
        case PolicyKind::SslClient:
            return "sslClient";
        case PolicyKind::Revocation:
            return "revocation";
    }
    return "";
}

// Wraps a value in an object with a single member whose key tells the type, so the number 3
// becomes {"integer": 3} and decodeValue can restore the same type. Without a value, the whole
// export fails.
std::optional<Json> encodeValue(CFTypeRef value) {
    if (const auto* string = as<StringObject>(value, ObjectType::String)) {
        return Json{{"string", string->utf8}};
    }
    if (const auto* number = as<NumberObject>(value, ObjectType::Number)) {
        // The number holds either a 64-bit integer or a double, and separate tags keep 1 and 1.0
        // apart.
        if (const auto* integer = std::get_if<std::int64_t>(&number->value)) {
            return Json{{"integer", *integer}};
        }
        return Json{{"real", std::get<double>(number->value)}};
    }
    if (const auto* boolean = as<BooleanObject>(value, ObjectType::Boolean)) {
        return Json{{"boolean", boolean->value}};
    }
    if (const auto* data = as<DataObject>(value, ObjectType::Data)) {
        return Json{
            {"data", platform_base::hexText(data->bytes.data(), data->bytes.size(), false)}};
    }
    if (const PolicyObject* policy = policyOf(value)) {
        Json encoded{{"kind", policyKindName(policy->kind)}};
        // The host is left out when the policy has none, so an absent name and an empty one stay
        // distinct.
        if (policy->hostName) {
            encoded["host"] = *policy->hostName;
        }
        return Json{{"policy", encoded}};
    }
    return std::nullopt;
}

// A new object of the encoded value, or null for anything this format does not hold.
CFTypeRef decodeValue(const Json& encoded) {
    // Exactly one member is required, so {"string": "a", "integer": 1} is refused rather than
    // decided by member order.
    if (!encoded.is_object() || encoded.size() != 1) {
        return nullptr;
    }
    const auto first = encoded.begin();
    const std::string tag = first.key();
    const Json& value = first.value();
    if (tag == "string" && value.is_string()) {
        return makeStringFromUtf8(value.get<std::string>());
    }
    if (tag == "integer" && value.is_number_integer()) {
        const std::int64_t integer = value.get<std::int64_t>();
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &integer);
    }
    // Unlike the integer tag, which refuses 1.5, this one also accepts a whole number such as 1
    // and stores it as a double.
    if (tag == "real" && value.is_number()) {
        const double real = value.get<double>();
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &real);
    }
    if (tag == "boolean" && value.is_boolean()) {
        // The shared constants are retained so that the caller can release any decoded value in
        // the same way as a newly created one.
        return CFRetain(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
    }
    if (tag == "data" && value.is_string()) {
        // Text that does not decode as hex gives no bytes and so a null result, which rejects the
        // enclosing settings.
        const auto bytes = platform_base::hexBytes(value.get<std::string>());
        return bytes ? CFDataCreate(nullptr, bytes->data(), static_cast<CFIndex>(bytes->size()))
                     : nullptr;
    }
    if (tag == "policy" && value.is_object() && value.contains("kind") &&
        value["kind"].is_string()) {
        std::optional<std::string> host;
        if (value.contains("host")) {
            if (!value["host"].is_string()) {
                return nullptr;
            }
            host = value["host"].get<std::string>();
        }
        // Looks for the kind whose exported name equals the text. The host is moved at most once
        // since a match returns at once, and an unknown kind falls through to null.
        for (PolicyKind kind : {PolicyKind::BasicX509, PolicyKind::SslServer, PolicyKind::SslClient,
                                PolicyKind::Revocation}) {
            if (value["kind"].get<std::string>() == policyKindName(kind)) {
                return toRef<CFTypeRef>(new PolicyObject(kind, std::move(host)));
            }
        }
    }
    return nullptr;
}

// The settings array decoded, or null when any part is not of this format.
CFArrayRef decodeSettings(const Json& settings) {
    // Null means failure only: an empty JSON array yields an empty CFArray, which is a valid
    // setting. The caller owns the result.
    if (!settings.is_array()) {
        return nullptr;
    }
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const Json& entry : settings) {
        if (!entry.is_object()) {
            CFRelease(array);
            return nullptr;
        }
        CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (const auto& [key, encoded] : entry.items()) {
            CFTypeRef value = decodeValue(encoded);
            CFStringRef name = makeStringFromUtf8(key);
            // Either of the two may have failed, so each is released only if it exists, followed
            // by the unfinished dictionary and the array with the entries added so far.
            if (value == nullptr || name == nullptr) {
                if (value != nullptr) {
                    CFRelease(value);
                }
                if (name != nullptr) {
                    CFRelease(name);
                }
                CFRelease(dictionary);
                CFRelease(array);
                return nullptr;
            }
            // The dictionary retains the key and the value, so the references made in this loop
            // are given up right after.
            CFDictionarySetValue(dictionary, name, value);
            CFRelease(name);
            CFRelease(value);
        }
        CFArrayAppendValue(array, dictionary);
        CFRelease(dictionary);
    }
    return array;
}

}  // namespace

extern "C" {

// Exported keys for the settings dictionaries. The code here stores and exports whatever string
// keys it is given and does not interpret these.
const CFStringRef kSecTrustSettingsResult = makeStringFromUtf8("kSecTrustSettingsResult");
const CFStringRef kSecTrustSettingsPolicy = makeStringFromUtf8("kSecTrustSettingsPolicy");
const CFStringRef kSecTrustSettingsAllowedError =
    makeStringFromUtf8("kSecTrustSettingsAllowedError");

OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings) {
    return copyFromStored(certRef, domain, trustSettings, [](const StoredTrustSettings& stored) {
        // The caller gets an array of its own and must release it; adding to or removing from it
        // does not touch the stored one.
        return static_cast<CFArrayRef>(CFArrayCreateMutableCopy(nullptr, 0, stored.settings));
    });
}

// Brings all accepted inputs to one form, an array of dictionaries: an array is rebuilt entry by
// entry, a single dictionary becomes an array of one, and null leaves the array empty. Earlier
// settings for the same certificate and domain are replaced, not merged.
OSStatus SecTrustSettingsSetTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                          CFTypeRef trustSettingsDictOrArray) {
    const auto* certificate = certificateOf(certRef);
    if (certificate == nullptr) {
        return errSecParam;
    }
    if (const OSStatus writable = checkWritable(domain); writable != errSecSuccess) {
        return writable;
    }
    // A new array rather than the caller's own, so that later additions to the caller's array do
    // not change the stored list.
    CFMutableArrayRef settings = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (const auto* array = as<ArrayObject>(trustSettingsDictOrArray, ObjectType::Array)) {
        for (CFTypeRef entry : array->values) {
            // Export dereferences each entry as a dictionary without a test, so anything else has
            // to be turned away here.
            if (as<DictionaryObject>(entry, ObjectType::Dictionary) == nullptr) {
                CFRelease(settings);
                return errSecParam;
            }
            CFArrayAppendValue(settings, entry);
        }
    } else if (as<DictionaryObject>(trustSettingsDictOrArray, ObjectType::Dictionary) != nullptr) {
        CFArrayAppendValue(settings, trustSettingsDictOrArray);
    } else if (trustSettingsDictOrArray != nullptr) {
        CFRelease(settings);
        return errSecParam;
    }
    std::lock_guard lock(trustSettingsMutex);
    // Creates an entry without an array if the key is new. The assignment below does not release
    // anything, so the old array must go first.
    StoredTrustSettings& stored = trustSettingsStore[{domain, certificate->der}];
    releaseStored(stored);
    stored = {settings, CFAbsoluteTimeGetCurrent()};
    return errSecSuccess;
}

OSStatus SecTrustSettingsRemoveTrustSettings(SecCertificateRef certRef,
                                             SecTrustSettingsDomain domain) {
    const auto* certificate = certificateOf(certRef);
    if (certificate == nullptr) {
        return errSecParam;
    }
    if (const OSStatus writable = checkWritable(domain); writable != errSecSuccess) {
        return writable;
    }
    std::lock_guard lock(trustSettingsMutex);
    const auto found = trustSettingsStore.find({domain, certificate->der});
    if (found == trustSettingsStore.end()) {
        return errSecItemNotFound;
    }
    // Erasing the map node would not release the array it points to.
    releaseStored(found->second);
    trustSettingsStore.erase(found);
    return errSecSuccess;
}

OSStatus SecTrustSettingsCopyModificationDate(SecCertificateRef certRef,
                                              SecTrustSettingsDomain domain,
                                              CFDateRef* modificationDate) {
    return copyFromStored(certRef, domain, modificationDate, [](const StoredTrustSettings& stored) {
        return CFDateCreate(nullptr, stored.modified);
    });
}

OSStatus SecTrustSettingsCreateExternalRepresentation(SecTrustSettingsDomain domain,
                                                      CFDataRef* trustSettings) {
    // An unknown domain is refused here, as it would otherwise look like a valid domain without
    // certificates.
    if (trustSettings == nullptr || domain > kSecTrustSettingsDomainSystem) {
        return errSecParam;
    }
    *trustSettings = nullptr;
    Json certificates = Json::array();
    {
        std::lock_guard lock(trustSettingsMutex);
        // The map is ordered by domain and then by DER bytes, so the certificates come out in byte
        // order, not in the order they were set.
        for (const auto& [key, stored] : trustSettingsStore) {
            if (key.first != domain) {
                continue;
            }
            Json settings = Json::array();
            // Neither cast is tested for null: both ways into the map, the set call and
            // decodeSettings, store only arrays of dictionaries.
            for (CFTypeRef entry : as<ArrayObject>(stored.settings, ObjectType::Array)->values) {
                Json encoded = Json::object();
                for (const auto& [name, value] :
                     as<DictionaryObject>(entry, ObjectType::Dictionary)->entries) {
                    const auto* text = as<StringObject>(name, ObjectType::String);
                    std::optional<Json> encodedValue = encodeValue(value);
                    // One key that is not a string or one value without an encoding fails the
                    // whole export. The output stays null, and the lock is released by leaving the
                    // scope.
                    if (text == nullptr || !encodedValue) {
                        return errSecDecode;
                    }
                    encoded[text->utf8] = std::move(*encodedValue);
                }
                settings.push_back(std::move(encoded));
            }
            certificates.push_back(
                Json{{"der", platform_base::hexText(key.second.data(), key.second.size(), false)},
                     {"modified", stored.modified},
                     {"settings", std::move(settings)}});
        }
    }
    const std::string text = Json{{"version", 1}, {"certificates", std::move(certificates)}}.dump();
    *trustSettings = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                  static_cast<CFIndex>(text.size()));
    return errSecSuccess;
}

// Works in two stages: the JSON is decoded into a separate map, and the store is touched only once
// every certificate has been accepted. Valid data with an empty certificate list therefore empties
// the domain.
OSStatus SecTrustSettingsImportExternalRepresentation(SecTrustSettingsDomain domain,
                                                      CFDataRef trustSettings) {
    const auto* data = as<DataObject>(trustSettings, ObjectType::Data);
    if (data == nullptr) {
        return errSecParam;
    }
    if (const OSStatus writable = checkWritable(domain); writable != errSecSuccess) {
        return writable;
    }
    // The last argument turns exceptions off, so malformed text gives a discarded value, which
    // fails the is_object test below.
    const Json parsed = Json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false);
    if (!parsed.is_object() || parsed.value("version", 0) != 1 ||
        !parsed.contains("certificates") || !parsed["certificates"].is_array()) {
        return errSecDecode;
    }
    TrustSettingsMap imported;
    OSStatus status = errSecSuccess;
    for (const Json& certificate : parsed["certificates"]) {
        std::optional<std::vector<UInt8>> der;
        CFArrayRef settings = nullptr;
        // Each contains test must come before its lookup, because operator[] on a constant JSON
        // object requires the key to exist.
        if (certificate.is_object() && certificate.contains("der") &&
            certificate["der"].is_string() && certificate.contains("settings") &&
            certificate.contains("modified") && certificate["modified"].is_number()) {
            der = platform_base::hexBytes(certificate["der"].get<std::string>());
            // An empty certificate encoding is refused as well; null settings stand for every kind
            // of bad entry in the test that follows.
            settings = der && !der->empty() ? decodeSettings(certificate["settings"]) : nullptr;
        }
        if (settings == nullptr) {
            status = errSecDecode;
            break;
        }
        // If the same certificate is listed twice, the later entry wins and the array of the
        // earlier one is released.
        StoredTrustSettings& stored = imported[{domain, std::move(*der)}];
        releaseStored(stored);
        stored = {settings, certificate["modified"].get<double>()};
    }
    std::lock_guard lock(trustSettingsMutex);
    if (status != errSecSuccess) {
        // The entries decoded before the bad one own their arrays, and the map's destructor would
        // not release them.
        for (auto& [key, stored] : imported) {
            releaseStored(stored);
        }
        return status;
    }
    for (auto it = trustSettingsStore.begin(); it != trustSettingsStore.end();) {
        if (it->first.first == domain) {
            releaseStored(it->second);
            it = trustSettingsStore.erase(it);
        } else {
            ++it;
        }
    }
    // Every imported key carries this domain, whose old entries are gone, so no key collides. This
    // matters because merge leaves colliding nodes behind, and their arrays would leak with the
    // imported map.
    trustSettingsStore.merge(imported);
    return errSecSuccess;
}

}  // extern "C"
