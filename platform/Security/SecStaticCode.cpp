/*
 * Checks a file's detached CMS signature, kept in a second file beside it, against a local folder
 * of anchor certificates. A caller makes a code object from a path and, if it wants one, a
 * requirement object from text, then passes both to the validity check. Creation stores only the
 * path or the parsed value; both files and the anchors are read again at each check, so a result
 * reflects the disk at that moment. OpenSSL does the cryptography, and its handles are held in
 * smart pointers so that early returns release them.
 */
#include "platform/Security/SecStaticCode.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/CoreFoundation/CFObjects.h"
#include "platform/Foundation/Foundation.h"

namespace {

using namespace platform_detail::cf;

constexpr const char* kCodeSigningAnchorsFolder = "/Library/Security/CodeSigningAnchors";
// Appended to the whole path, extension included: "/opt/tool.bin" is checked against
// "/opt/tool.bin.cms".
constexpr std::string_view kSignatureSuffix = ".cms";
constexpr std::string_view kLeafOrganisationalUnitClause = "certificate leaf[subject.OU]";

struct StaticCodeObject final : Object {
    explicit StaticCodeObject(std::string filePath)
        : Object(ObjectType::StaticCode), path(std::move(filePath)) {}
    const std::string path;
};

// Holds the one condition supported here: the exact organisational unit the signing certificate
// must carry.
struct RequirementObject final : Object {
    explicit RequirementObject(std::string unit)
        : Object(ObjectType::Requirement), leafOrganisationalUnit(std::move(unit)) {}
    const std::string leafOrganisationalUnit;
};

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its own deleter type.
template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* object) const { Free(object); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslFree<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;

// For stacks whose elements carry their own reference, as CMS_get1_certs returns: drops each
// certificate, then the stack.
void freeCertificateStack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}
void freeSignerStack(STACK_OF(X509) * stack) {
    sk_X509_free(stack);  // CMS_get0_signers lends the certificates
}
using CertificateStackPtr =
    std::unique_ptr<STACK_OF(X509), OpenSslFree<STACK_OF(X509), freeCertificateStack>>;
using SignerStackPtr =
    std::unique_ptr<STACK_OF(X509), OpenSslFree<STACK_OF(X509), freeSignerStack>>;

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The quoted value of `certificate leaf[subject.OU] = "<value>"`, or nothing.
std::optional<std::string> parseLeafUnitClause(std::string_view text) {
    text = trimBlanks(text);
    // substr clamps its length, so text shorter than the clause compares unequal instead of
    // throwing. The match is exact, down to case and the single space inside the clause.
    if (text.substr(0, kLeafOrganisationalUnitClause.size()) != kLeafOrganisationalUnitClause) {
        return std::nullopt;
    }
    text = trimBlanks(text.substr(kLeafOrganisationalUnitClause.size()));
    if (text.empty() || text.front() != '=') {
        return std::nullopt;
    }
    text = trimBlanks(text.substr(1));
    // The size test comes first because a lone quote is both front and back, and the substr below
    // would then compute 1 - 2.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    const std::string_view value = text.substr(1, text.size() - 2);
    // Refuses compound text such as "A" or certificate leaf[subject.OU] = "B", which also begins
    // and ends with a quote and would otherwise pass as one long value.
    if (value.find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Every certificate of the PEM files in the anchor folder.
X509StorePtr loadCodeSigningAnchors() {
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        return store;
    }
    const std::string folder = platform::foundation::systemPath(kCodeSigningAnchorsFolder);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return store;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // The suffix is case-sensitive and needs a name before it: "a.pem" is read, ".pem" and
        // "a.PEM" are not.
        if (name.size() <= 4 || name.substr(name.size() - 4) != ".pem") {
            continue;
        }
        const std::string path = folder + "/" + std::string(name);
        BioPtr file(BIO_new_file(path.c_str(), "r"));
        // One file may hold several certificates. A null result means the end of the file or a
        // block that does not parse; either ends this file, keeping what was already added.
        while (file) {
            X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr);
            if (certificate == nullptr) {
                break;
            }
            X509_STORE_add_cert(store.get(), certificate);
            // The store took its own reference, so this one must be dropped.
            X509_free(certificate);
        }
    }
    closedir(dir);
    return store;
}

// The text of the first OU entry of the subject, or nothing.
std::optional<std::string> subjectOrganisationalUnit(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // Searching from -1 includes entry 0; a negative result means no such entry.
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return std::nullopt;
    }
    // Built from the length, not a terminator, so an embedded zero byte stays in the text and
    // counts in the comparison.
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The order decides the error reported: missing signature, bad signature, untrusted chain, then
// unmet requirement. errSecCSReqFailed therefore means everything before it passed.
OSStatus checkSignature(const std::string& path, const RequirementObject* requirement) {
    const std::string signaturePath = path + std::string(kSignatureSuffix);
    struct stat info {};
    // Only an absent signature file counts as unsigned; other stat errors go on to the reads,
    // whose failure reports a failed signature.
    if (::stat(signaturePath.c_str(), &info) != 0 && errno == ENOENT) {
        return errSecCSUnsigned;
    }
    const std::optional<std::string> signature = readWholeFile(signaturePath);
    const std::optional<std::string> content = readWholeFile(path);
    if (!signature || !content) {
        return errSecCSSignatureFailed;
    }
    // The BIO reads the string's memory without copying it, so the string must outlive it.
    BioPtr signatureBio(BIO_new_mem_buf(signature->data(), static_cast<int>(signature->size())));
    CmsPtr cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    BioPtr contentBio(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    // Only the signature over these bytes here; the signer's chain is checked below against
    // our anchors alone, with no S/MIME purpose imposed on a code-signing certificate.
    if (!cms || !contentBio ||
        CMS_verify(cms.get(), nullptr, nullptr, contentBio.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return errSecCSSignatureFailed;
    }
    SignerStackPtr signers(CMS_get0_signers(cms.get()));
    // Exactly one signer is accepted, so the chain and unit checks below concern the certificate
    // that made the signature. The signers are known only after CMS_verify has succeeded.
    if (!signers || sk_X509_num(signers.get()) != 1) {
        return errSecCSSignatureFailed;
    }
    X509* leaf = sk_X509_value(signers.get(), 0);

    X509StorePtr anchors = loadCodeSigningAnchors();
    // Certificates carried in the message only help to build the chain, as intermediates; trust
    // still has to come from the anchors.
    CertificateStackPtr carried(CMS_get1_certs(cms.get()));
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!anchors || !context ||
        X509_STORE_CTX_init(context.get(), anchors.get(), leaf, carried.get()) != 1) {
        return errSecAllocate;
    }
    if (X509_verify_cert(context.get()) != 1) {
        return errSecCSSignatureNotVerifiable;
    }
    if (requirement != nullptr &&
        subjectOrganisationalUnit(leaf) != requirement->leafOrganisationalUnit) {
        return errSecCSReqFailed;
    }
    return errSecSuccess;
}

}  // namespace

extern "C" {

OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags, SecStaticCodeRef* staticCode) {
    const URLObject* url = as<URLObject>(path, ObjectType::URL);
    if (url == nullptr || staticCode == nullptr) {
        return errSecParam;
    }
    struct stat info {};
    // Only existence is tested here; a missing or bad signature shows up at the validity check.
    if (::stat(url->path.c_str(), &info) != 0) {
        return errSecCSStaticCodeNotFound;
    }
    *staticCode = toRef<SecStaticCodeRef>(new StaticCodeObject(url->path));
    return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags,
                                        SecRequirementRef* requirement) {
    const StringObject* string = as<StringObject>(text, ObjectType::String);
    if (string == nullptr || requirement == nullptr) {
        return errSecParam;
    }
    std::optional<std::string> unit = parseLeafUnitClause(string->utf8);
    if (!unit) {
        return errSecCSReqInvalid;
    }
    *requirement = toRef<SecRequirementRef>(new RequirementObject(std::move(*unit)));
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags,
                                    SecRequirementRef requirement) {
    const auto* code = as<StaticCodeObject>(staticCode, ObjectType::StaticCode);
    const auto* wanted = as<RequirementObject>(requirement, ObjectType::Requirement);
    // A null requirement means no condition, while a non-null object of another type is an error,
    // so it cannot silently drop the condition.
    if (code == nullptr || (requirement != nullptr && wanted == nullptr)) {
        return errSecParam;
    }
    return checkSignature(code->path, wanted);
}

}  // extern "C"
