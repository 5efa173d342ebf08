/*
 * Serves keychain queries from two kinds of keychain: one reads root certificates from a folder,
 * the other holds password items in memory or in a text file. An item call checks the query,
 * resolves it to held keychain objects, then works on each password store through
 * withPasswordItems, which locks, loads and, for a change, saves. Root certificates come through a
 * cache keyed by folder and checked against its modification time. The test settings have a lock
 * of their own, and a keychain already open keeps the folder or store it was opened with.
 */
#include "platform/Security/SecKeychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/CoreFoundation/CFObjects.h"
#include "platform/Foundation/Foundation.h"
#include "platform/Security/SecItem.h"
#include "platform/Security/SecObjects.h"
#include "platform/Security/Security_control.h"
#include "platform/base/HexText.h"

namespace {

using namespace platform_detail::cf;
using platform_detail::security::CertificateObject;

constexpr char kSystemRootsKeychainPath[] =
    "/System/Library/Keychains/SystemRootCertificates.keychain";
constexpr char kDefaultRootsFolder[] = "/etc/ssl/certs";
constexpr char kAgentDataFolder[] = "/Library/Application Support/Norv/norvs_hva";
constexpr char kPasswordFileName[] = "System.keychain";
constexpr char kPasswordFileHeader[] = "norvs-keychain 1";

// Service and account together identify an item: adding refuses a second one with the same pair.
// Unset data means that the item was stored without any, which differs from data of zero bytes.
struct PasswordItem {
    std::string service;
    std::string account;  // macOS counts a missing account as an empty one
    std::optional<std::string> data;
};

// The items of one password keychain: kept here for a store in memory, read from and
// written back to `file` at every operation otherwise, so that two processes see each
// other's changes.
struct PasswordStore {
    // Unset for a store in memory. When it is set, `items` stays unused, since each operation
    // loads a list of its own.
    std::optional<std::string> file;
    std::vector<PasswordItem> items;
};

// A keychain has one of the two fields set: rootsFolder from SecKeychainOpen, passwords from the
// other makers. The item calls go by which one is present, so a query of the other class passes
// the keychain over. The store is shared, so several keychain objects can work on the same items.
struct KeychainObject final : Object {
    KeychainObject() : Object(ObjectType::Keychain) {}
    std::optional<std::string> rootsFolder;  // set for the system root keychain
    std::shared_ptr<PasswordStore> passwords;
};

// One lock for every password store: their operations are short and rare, and two stores
// over one file must not interleave their read-change-write.
std::mutex passwordStoresMutex;

// Guards the three settings below. It is held just while they are copied or replaced, not during
// file work and not together with passwordStoresMutex.
std::mutex keychainControlMutex;
std::optional<std::string> rootsFolderOverride;
std::shared_ptr<PasswordStore> memorySystemStore;
OSStatus defaultKeychainStatus = errSecSuccess;

// Lets unique_ptr give up one reference instead of deleting the object, which others may still
// hold.
struct ReleaseObject {
    void operator()(const Object* object) const { CFRelease(object); }
};
using KeychainHolder = std::unique_ptr<const KeychainObject, ReleaseObject>;

const StringObject* stringOf(CFTypeRef ref) {
    return as<StringObject>(ref, ObjectType::String);
}

// Compares by content rather than by pointer, so a caller's own string "genp" counts as
// kSecClassGenericPassword. A value that is not a string is no match.
bool isText(CFTypeRef ref, CFStringRef constant) {
    const StringObject* a = stringOf(ref);
    const StringObject* b = stringOf(constant);
    return a != nullptr && b != nullptr && a->scalars == b->scalars;
}

bool isTrue(CFTypeRef ref) {
    const auto* boolean = as<BooleanObject>(ref, ObjectType::Boolean);
    return boolean != nullptr && boolean->value;
}

// A missing key and a value that is not a string both give nullopt. itemMatches takes that as no
// restriction, SecItemAdd as an empty text.
std::optional<std::string> keychainTextOf(CFDictionaryRef query, CFStringRef key) {
    if (const StringObject* text = stringOf(CFDictionaryGetValue(query, key))) {
        return text->utf8;
    }
    return std::nullopt;
}

std::string hexOf(const std::string& text) {
    return platform_base::hexText(text.data(), text.size(), true);
}

// A field of the file: "-" for no value, "=" for an empty one, else hex digits.
std::string fileField(const std::optional<std::string>& value) {
    if (!value) {
        return "-";
    }
    // The text "ab" becomes "6162". Hex keeps spaces and line breaks out of the file, and the two
    // marks keep a field from being blank; the reader depends on both, as it splits lines at white
    // space.
    return value->empty() ? "=" : hexOf(*value);
}

// Reverses fileField: "-" gives no value, "=" an empty one, "6162" the text "ab". Returns false,
// with `value` untouched, when hexBytes refuses the field.
bool parseFileField(const std::string& field, std::optional<std::string>& value) {
    if (field == "-") {
        value.reset();
        return true;
    }
    if (field == "=") {
        value = std::string();
        return true;
    }
    auto bytes = platform_base::hexBytes(field);
    if (!bytes) {
        return false;
    }
    value = std::string(bytes->begin(), bytes->end());
    return true;
}

// A file that does not exist is an empty keychain, so that the first add can create it. A wrong
// header or a malformed line refuses the whole file; the caller then stops, which keeps a save
// from overwriting a file that was not understood. After a failure `items` may hold part of the
// list.
OSStatus loadPasswordFile(const std::string& file, std::vector<PasswordItem>& items) {
    items.clear();
    // O_NOFOLLOW refuses a symbolic link in the last path component; O_CLOEXEC keeps the
    // descriptor from programs this process starts.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? errSecSuccess : errSecNotAvailable;
    }
    std::string content;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // read gives 0 at the end and a negative value on failure. Content cut short by a failure must
    // not pass for the whole file, or the next save would drop the remaining items.
    if (got < 0) {
        return errSecNotAvailable;
    }
    std::istringstream lines(content);
    std::string line;
    if (!std::getline(lines, line) || line != kPasswordFileHeader) {
        return errSecInvalidKeychain;
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string service, account, data;
        std::optional<std::string> s, a;
        PasswordItem item;
        // An item with service "ab", an empty account and no data is the line "6162 = -". The
        // service needs a value; an account of "-" is accepted and becomes empty below.
        if (!(fields >> service >> account >> data) || !parseFileField(service, s) || !s ||
            !parseFileField(account, a) || !parseFileField(data, item.data)) {
            return errSecInvalidKeychain;
        }
        item.service = std::move(*s);
        item.account = a.value_or(std::string());
        items.push_back(std::move(item));
    }
    return errSecSuccess;
}

// Replaces the file whole through a new file of mode 0600, so that a reader sees the old or
// the new items and the secrets are never readable by other users, whatever the old file's
// mode was.
OSStatus savePasswordFile(const std::string& file, const std::vector<PasswordItem>& items) {
    std::string content = std::string(kPasswordFileHeader) + "\n";
    for (const PasswordItem& item : items) {
        content += fileField(item.service) + " " + fileField(item.account) + " " +
                   fileField(item.data) + "\n";
    }
    std::error_code ignored;
    // The result is not looked at: if the folder is still missing, the open below fails and the
    // caller gets errSecWrPerm.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    // The new file lies beside the old one, so the rename stays within one directory and replaces
    // the target in one step. A leftover of an interrupted save is unlinked first, because O_EXCL
    // fails on an existing file.
    const std::string temporary = file + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errSecWrPerm;
    }
    // The umask can take bits from the mode given to open; fchmod sets 0600 exactly.
    bool written = ::fchmod(fd, 0600) == 0;
    // write may take less than it is offered: if 60 of 100 bytes go, the next round offers the
    // other 40. A result of zero or less ends the loop as a failure.
    for (std::size_t done = 0; written && done < content.size();) {
        const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        written = put > 0;
        done += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    // The calls stand before `&& written`, so the descriptor is closed even after a failed write.
    // fsync comes before the rename so that the new name does not go to a file whose content has
    // not been flushed.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return errSecWrPerm;
    }
    return errSecSuccess;
}

// Runs `use` on the store's items under the stores' lock; with `change` set, writes the items
// back when `use` returns success.
template <typename Use>
OSStatus withPasswordItems(PasswordStore& store, bool change, Use use) {
    // The mutex is not recursive, so `use` must not call a function that comes back here, such as
    // SecItemAdd.
    std::lock_guard lock(passwordStoresMutex);
    // Items in memory are changed in place and `change` plays no part, so `use` must leave the
    // list as it was when it returns a failure.
    if (!store.file) {
        return use(store.items);
    }
    // With a file, `use` works on a private list; what it did is dropped unless it succeeds and
    // `change` is set.
    std::vector<PasswordItem> items;
    if (OSStatus status = loadPasswordFile(*store.file, items); status != errSecSuccess) {
        return status;
    }
    const OSStatus status = use(items);
    if (status != errSecSuccess || !change) {
        return status;
    }
    return savePasswordFile(*store.file, items);
}

std::string rootsFolder() {
    std::lock_guard lock(keychainControlMutex);
    return rootsFolderOverride.value_or(kDefaultRootsFolder);
}

std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // tolower is undefined for negative values, which a plain char can hold, so the characters
    // pass as unsigned char. ".CER" becomes ".cer".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

void appendPemCertificates(const std::string& content, std::vector<std::vector<UInt8>>& out) {
    BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    if (bio == nullptr) {
        return;
    }
    // One text can hold several certificates, as a bundle does, so reading goes on until OpenSSL
    // returns none, at the end or at a block it cannot read.
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        // With `der` null, i2d_X509 allocates the buffer itself and returns its length, or a
        // negative value on failure. The buffer is OpenSSL's, hence OPENSSL_free.
        const int length = i2d_X509(certificate, &der);
        if (length > 0) {
            out.emplace_back(der, der + length);
        }
        OPENSSL_free(der);
        X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text leaves a "no start line" error behind
}

std::vector<std::vector<UInt8>> loadRootCertificates(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // The error_code forms do not throw: a folder that cannot be read gives an empty list.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        files.push_back(it->path());
    }
    // Directory order is unspecified; sorting by path gives the same certificates in the same
    // order on each load.
    std::sort(files.begin(), files.end());
    std::vector<std::vector<UInt8>> found;
    for (const auto& file : files) {
        if (!std::filesystem::is_regular_file(file, error)) {
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // PEM is recognized by its content whatever the file is called, while binary DER is
        // recognized by the extension alone. Other files are passed over.
        if (content.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
            appendPemCertificates(content, found);
        } else if (const std::string extension = lowerExtension(file);
                   extension == ".cer" || extension == ".der") {
            found.emplace_back(content.begin(), content.end());
        }
    }
    std::vector<std::vector<UInt8>> unique;
    std::set<std::vector<UInt8>> seen;
    for (auto& der : found) {
        // insert copies the bytes, so moving them out afterwards leaves the set intact.
        // Certificates A, B, A come out as A, B: the first of each stays, in the order found.
        if (seen.insert(der).second) {
            unique.push_back(std::move(der));
        }
    }
    return unique;
}

// Every TLS set-up asks for the roots, and parsing the system bundle takes a good part of
// a second (several seconds under the sanitizers). The folder's own time changes whenever
// a certificate is added, removed or replaced (the bundle tools write a new file and rename
// it), so an unchanged time gives the answer read before.
std::vector<std::vector<UInt8>> readRootCertificates(const std::string& folder) {
    static std::mutex cacheMutex;
    static std::map<std::string,
                    std::pair<std::filesystem::file_time_type, std::vector<std::vector<UInt8>>>>
        cache;
    std::error_code error;
    // The time is taken before the files are read. If the folder changes during the load, the
    // result is stored under the older time and the next call reads again.
    const auto changed = std::filesystem::last_write_time(folder, error);
    // Without a time there is nothing to check a cached answer against, so the folder is read and
    // the cache left alone.
    if (error) {
        return loadRootCertificates(folder);
    }
    {
        std::lock_guard lock(cacheMutex);
        const auto found = cache.find(folder);
        if (found != cache.end() && found->second.first == changed) {
            return found->second.second;
        }
    }
    // The lock is not held during the slow load, so callers for other folders need not wait. Two
    // threads may load the same folder at once; the later one to finish sets the entry.
    std::vector<std::vector<UInt8>> roots = loadRootCertificates(folder);
    std::lock_guard lock(cacheMutex);
    cache[folder] = {changed, roots};
    return roots;
}

// A status set by a test comes first, then the memory store if there is one, then a store over the
// password file. On success the caller owns the one reference; on failure `*keychain` is null.
OSStatus copyDefaultKeychain(SecKeychainRef* keychain) {
    if (keychain == nullptr) {
        return errSecParam;
    }
    *keychain = nullptr;
    auto* object = new KeychainObject;
    {
        std::lock_guard lock(keychainControlMutex);
        if (defaultKeychainStatus != errSecSuccess) {
            delete object;
            return defaultKeychainStatus;
        }
        object->passwords = memorySystemStore;
    }
    if (!object->passwords) {
        // Just the path is recorded here. The file is first opened by an item operation, so this
        // succeeds even when there is no file yet.
        object->passwords = std::make_shared<PasswordStore>();
        object->passwords->file =
            platform::foundation::systemPath(kAgentDataFolder) + "/" + kPasswordFileName;
    }
    *keychain = toRef<SecKeychainRef>(object);
    return errSecSuccess;
}

// The keychains a query searches, each held by one reference; false for a malformed list.
bool searchedKeychains(CFDictionaryRef query, std::vector<KeychainHolder>& keychains) {
    // Retains before the holder takes over, since the query keeps its own reference and the holder
    // will release one. Returns false for an object that is not a keychain.
    auto hold = [&keychains](CFTypeRef ref) {
        const auto* keychain = as<KeychainObject>(ref, ObjectType::Keychain);
        if (keychain != nullptr) {
            CFRetain(keychain);
            keychains.emplace_back(keychain);
        }
        return keychain != nullptr;
    };
    // kSecUseKeychain is looked at first; when it is present, a search list in the same query is
    // ignored.
    if (CFTypeRef use = CFDictionaryGetValue(query, kSecUseKeychain)) {
        return hold(use);
    }
    if (CFTypeRef list = CFDictionaryGetValue(query, kSecMatchSearchList)) {
        const auto* array = as<ArrayObject>(list, ObjectType::Array);
        if (array == nullptr) {
            return false;
        }
        // Stops at the first value that is not a keychain; the vector releases those already held.
        // An empty list succeeds with no keychains, so a search then finds nothing instead of
        // turning to the default keychain.
        return std::all_of(array->values.begin(), array->values.end(), hold);
    }
    SecKeychainRef fallback = nullptr;
    if (copyDefaultKeychain(&fallback) != errSecSuccess) {
        return false;
    }
    // No retain here: copyDefaultKeychain already made the reference that the holder takes over.
    keychains.emplace_back(as<KeychainObject>(fallback, ObjectType::Keychain));
    return true;
}

// An attribute the query leaves out matches every item. A query with just a service takes all its
// accounts, and one with neither takes the whole keychain, for SecItemDelete as well as for
// searches.
bool itemMatches(const PasswordItem& item, CFDictionaryRef query) {
    const auto service = keychainTextOf(query, kSecAttrService);
    const auto account = keychainTextOf(query, kSecAttrAccount);
    return (!service || *service == item.service) && (!account || *account == item.account);
}

CFStringRef keychainString(const std::string& text) {
    return makeStringFromUtf8(text);
}

CFDataRef keychainData(const std::string& bytes) {
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                        static_cast<CFIndex>(bytes.size()));
}

// What a query returns for one password item, or null when it asks for nothing.
CFTypeRef passwordResult(const PasswordItem& item, CFDictionaryRef query) {
    const bool data = isTrue(CFDictionaryGetValue(query, kSecReturnData));
    if (!isTrue(CFDictionaryGetValue(query, kSecReturnAttributes))) {
        // Data asked for on its own is never null: an item stored without data gives an empty data
        // object.
        return data ? keychainData(item.data.value_or(std::string())) : nullptr;
    }
    CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Takes over the caller's reference to `value`: the dictionary retains it, then this one is
    // released. A null value leaves its key out.
    auto put = [attributes](CFStringRef key, CFTypeRef value) {
        if (value != nullptr) {
            CFDictionarySetValue(attributes, key, value);
            CFRelease(value);
        }
    };
    // The class is a shared constant and not a new object, so it is set directly; `put` would
    // release a reference that nobody took.
    CFDictionarySetValue(attributes, kSecClass, kSecClassGenericPassword);
    put(kSecAttrService, keychainString(item.service));
    put(kSecAttrAccount, keychainString(item.account));
    if (data && item.data) {
        put(kSecValueData, keychainData(*item.data));
    }
    return attributes;
}

}  // namespace

// Looks up the folder setting at each call, unlike an opened keychain, which keeps the folder it
// was given.
std::vector<std::vector<UInt8>> platform_detail::security::systemRootCertificates() {
    return readRootCertificates(rootsFolder());
}

extern "C" {

// These strings are made during static initialization, so a static initializer in another source
// file cannot count on them. They are compared by content, so the texts used as keys must differ
// from one another, and so must the alternatives for one value.
const CFStringRef kSecClass = makeStringFromUtf8("class");
const CFStringRef kSecClassGenericPassword = makeStringFromUtf8("genp");
const CFStringRef kSecClassCertificate = makeStringFromUtf8("cert");
const CFStringRef kSecAttrService = makeStringFromUtf8("svce");
const CFStringRef kSecAttrAccount = makeStringFromUtf8("acct");
const CFStringRef kSecAttrSynchronizable = makeStringFromUtf8("sync");
const CFStringRef kSecValueData = makeStringFromUtf8("v_Data");
const CFStringRef kSecUseKeychain = makeStringFromUtf8("u_Keychain");
const CFStringRef kSecMatchLimit = makeStringFromUtf8("m_Limit");
const CFStringRef kSecMatchLimitOne = makeStringFromUtf8("m_LimitOne");
const CFStringRef kSecMatchLimitAll = makeStringFromUtf8("m_LimitAll");
const CFStringRef kSecMatchSearchList = makeStringFromUtf8("m_SearchList");
const CFStringRef kSecMatchTrustedOnly = makeStringFromUtf8("m_TrustedOnly");
const CFStringRef kSecReturnRef = makeStringFromUtf8("r_Ref");
const CFStringRef kSecReturnData = makeStringFromUtf8("r_Data");
const CFStringRef kSecReturnAttributes = makeStringFromUtf8("r_Attributes");

OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain) {
    if (pathName == nullptr || keychain == nullptr) {
        return errSecParam;
    }
    *keychain = nullptr;
    // The path is compared as text, so another spelling of the same path gives
    // errSecNoSuchKeychain.
    if (std::string(pathName) != kSystemRootsKeychainPath) {
        return errSecNoSuchKeychain;
    }
    auto* object = new KeychainObject;
    object->rootsFolder = rootsFolder();
    *keychain = toRef<SecKeychainRef>(object);
    return errSecSuccess;
}

OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain) {
    return copyDefaultKeychain(keychain);
}

OSStatus SecKeychainCopyDomainDefault(SecPreferencesDomain domain, SecKeychainRef* keychain) {
    if (keychain != nullptr) {
        *keychain = nullptr;
    }
    // The domain is checked before the pointer: a null `keychain` gives errSecNoDefaultKeychain
    // for another domain and errSecParam for the system one.
    if (domain != kSecPreferencesDomainSystem) {
        return errSecNoDefaultKeychain;
    }
    return copyDefaultKeychain(keychain);
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
    const auto* object = as<CertificateObject>(certificate, ObjectType::Certificate);
    if (object == nullptr) {
        return nullptr;
    }
    return CFDataCreate(kCFAllocatorDefault, object->der.data(),
                        static_cast<CFIndex>(object->der.size()));
}

// A certificate without a common name is a success with null in `*commonName`, so callers must
// check the string as well as the status.
OSStatus SecCertificateCopyCommonName(SecCertificateRef certificate, CFStringRef* commonName) {
    const auto* object = as<CertificateObject>(certificate, ObjectType::Certificate);
    if (object == nullptr || commonName == nullptr) {
        return errSecParam;
    }
    *commonName = nullptr;
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one.
    const unsigned char* bytes = object->der.data();
    X509* x509 = d2i_X509(nullptr, &bytes, static_cast<long>(object->der.size()));
    if (x509 == nullptr) {
        ERR_clear_error();
        return errSecDecode;
    }
    // The subject and its entries belong to `x509`, which is therefore freed after the text has
    // been copied.
    X509_NAME* subject = X509_get_subject_name(x509);
    int last = -1;
    // Each call searches after index i, so -1 starts at the first entry. With common names at 0
    // and 2 the loop ends with `last` at 2: the last name in the subject is the one returned.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        last = i;
    }
    if (last >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
        unsigned char* utf8 = nullptr;
        // The name may be stored in one of several string types; this converts it to UTF-8 in a
        // new buffer and returns a negative length on failure.
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            *commonName = makeStringFromUtf8(std::string_view(reinterpret_cast<const char*>(utf8),
                                                              static_cast<std::size_t>(length)));
        }
        OPENSSL_free(utf8);
    }
    X509_free(x509);
    return errSecSuccess;
}

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (as<DictionaryObject>(query, ObjectType::Dictionary) == nullptr) {
        return errSecParam;
    }
    const CFTypeRef itemClass = CFDictionaryGetValue(query, kSecClass);
    const bool certificates = isText(itemClass, kSecClassCertificate);
    if (!certificates && !isText(itemClass, kSecClassGenericPassword)) {
        return errSecParam;
    }
    std::vector<KeychainHolder> keychains;
    if (!searchedKeychains(query, keychains)) {
        return errSecParam;
    }
    // Holds one reference for each object, and null for an item that matched a query asking for
    // neither data nor attributes.
    std::vector<CFTypeRef> found;
    for (const KeychainHolder& keychain : keychains) {
        if (certificates && keychain->rootsFolder) {
            // Every root of the folder counts as trusted, so kSecMatchTrustedOnly changes
            // nothing; password keychains hold no certificates.
            for (auto& der : readRootCertificates(*keychain->rootsFolder)) {
                found.push_back(toRef<CFTypeRef>(new CertificateObject(std::move(der))));
            }
        } else if (!certificates && keychain->passwords) {
            withPasswordItems(*keychain->passwords, false, [&](std::vector<PasswordItem>& items) {
                for (const PasswordItem& item : items) {
                    if (itemMatches(item, query)) {
                        found.push_back(passwordResult(item, query));
                    }
                }
                return errSecSuccess;
            });
        }
    }
    // Null entries count as matches, so a query that asks for nothing back can test whether an
    // item exists: the status is errSecSuccess and the result null.
    if (found.empty()) {
        return errSecItemNotFound;
    }
    const bool all = isText(CFDictionaryGetValue(query, kSecMatchLimit), kSecMatchLimitAll);
    CFTypeRef answer = nullptr;
    if (all) {
        answer = CFArrayCreate(kCFAllocatorDefault, found.data(),
                               static_cast<CFIndex>(found.size()), &kCFTypeArrayCallBacks);
    } else {
        // Retained so that the loop below can release every entry alike; in the other branch the
        // array's callbacks retain what it holds.
        answer = found.front() != nullptr ? CFRetain(found.front()) : nullptr;
    }
    for (CFTypeRef object : found) {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
    if (result != nullptr) {
        *result = answer;
    } else if (answer != nullptr) {
        // With no place to put the answer, its reference has to be given up here.
        CFRelease(answer);
    }
    return errSecSuccess;
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (as<DictionaryObject>(attributes, ObjectType::Dictionary) == nullptr ||
        !isText(CFDictionaryGetValue(attributes, kSecClass), kSecClassGenericPassword)) {
        return errSecParam;
    }
    std::vector<KeychainHolder> keychains;
    // An add needs a single target that holds passwords, so a list of two keychains or the system
    // root keychain gives errSecParam.
    if (!searchedKeychains(attributes, keychains) || keychains.size() != 1 ||
        !keychains.front()->passwords) {
        return errSecParam;
    }
    PasswordItem item;
    item.service = keychainTextOf(attributes, kSecAttrService).value_or(std::string());
    item.account = keychainTextOf(attributes, kSecAttrAccount).value_or(std::string());
    if (const auto* data =
            as<DataObject>(CFDictionaryGetValue(attributes, kSecValueData), ObjectType::Data)) {
        item.data = std::string(data->bytes.begin(), data->bytes.end());
    }
    return withPasswordItems(
        *keychains.front()->passwords, true, [&item](std::vector<PasswordItem>& items) {
            // The check and the insertion run under one hold of the stores' lock, so two threads
            // adding the same pair cannot both pass.
            for (const PasswordItem& existing : items) {
                if (existing.service == item.service && existing.account == item.account) {
                    return errSecDuplicateItem;
                }
            }
            items.push_back(std::move(item));
            return errSecSuccess;
        });
}

OSStatus SecItemDelete(CFDictionaryRef query) {
    if (as<DictionaryObject>(query, ObjectType::Dictionary) == nullptr ||
        !isText(CFDictionaryGetValue(query, kSecClass), kSecClassGenericPassword)) {
        return errSecParam;
    }
    std::vector<KeychainHolder> keychains;
    if (!searchedKeychains(query, keychains)) {
        return errSecParam;
    }
    bool deleted = false;
    for (const KeychainHolder& keychain : keychains) {
        if (!keychain->passwords) {
            continue;
        }
        // Each keychain is saved by itself, so what was deleted from earlier ones stays deleted
        // when a later one fails. errSecItemNotFound from one keychain does not end the loop.
        const OSStatus status =
            withPasswordItems(*keychain->passwords, true, [&](std::vector<PasswordItem>& items) {
                const auto removed = std::erase_if(
                    items, [&](const PasswordItem& item) { return itemMatches(item, query); });
                // Nothing to write back when nothing went.
                return removed > 0 ? errSecSuccess : errSecItemNotFound;
            });
        if (status == errSecSuccess) {
            deleted = true;
        } else if (status != errSecItemNotFound) {
            return status;
        }
    }
    return deleted ? errSecSuccess : errSecItemNotFound;
}

}  // extern "C"

#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setSystemRootCertificatesFolder(std::optional<std::string> folder) {
    std::lock_guard lock(keychainControlMutex);
    rootsFolderOverride = std::move(folder);
}

void useMemorySystemKeychain(bool inMemory) {
    std::lock_guard lock(keychainControlMutex);
    // Each call with true starts a new, empty store. Keychains already open keep the former one
    // alive through their shared_ptr and go on using it.
    memorySystemStore = inMemory ? std::make_shared<PasswordStore>() : nullptr;
}

void setDefaultKeychainStatus(OSStatus status) {
    std::lock_guard lock(keychainControlMutex);
    defaultKeychainStatus = status;
}

// The store belongs to this keychain alone and is not the default, so queries reach it by naming
// the keychain. The caller owns the reference.
SecKeychainRef createMemoryKeychain() {
    auto* object = new KeychainObject;
    object->passwords = std::make_shared<PasswordStore>();
    return toRef<SecKeychainRef>(object);
}

}  // namespace platform_control
#endif
