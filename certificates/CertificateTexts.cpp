#include "certificates/CertificateTexts.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "certificates/OpenSslPointers.h"

namespace {

using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, certificates::OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;

GeneralNamesPtr subjectAltNamesOf(const X509* certificate) {
    return GeneralNamesPtr(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
}

std::string asn1Bytes(const ASN1_STRING* value) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::optional<std::string> sha1Fingerprint(const X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
        return std::nullopt;
    }
    return utils::toHex(digest, length, true, ':');
}

}  // namespace

std::optional<std::string> getCertificateSubject(const X509* certificate) {
    const X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    if (subject == nullptr) {
        return std::nullopt;
    }
    char buffer[256];
    if (X509_NAME_oneline(subject, buffer, sizeof buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::optional<std::string> getCertificateCommonName(const X509* certificate) {
    const X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    if (subject == nullptr) {
        return std::nullopt;
    }
    char buffer[256];
    const int length = X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName,
                                                 buffer, sizeof buffer);
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::optional<std::string> getLastCommonName(const X509* certificate) {
    const X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    if (subject == nullptr) {
        return std::nullopt;
    }
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        last = i;
    }
    if (last < 0) {
        return std::nullopt;
    }
    std::string value = asn1Bytes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> getSubjectAltNames(const X509* certificate) {
    if (certificate == nullptr) {
        return std::nullopt;
    }
    const GeneralNamesPtr names = subjectAltNamesOf(certificate);
    if (!names) {
        return std::nullopt;
    }
    std::string joined;
    auto append = [&joined](const std::string& text) {
        joined += joined.empty() ? text : ", " + text;
    };
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_IPADD) {
            const int length = ASN1_STRING_length(name->d.iPAddress);
            const int family = length == 16 ? AF_INET6 : length == 4 ? AF_INET : 0;
            char text[INET6_ADDRSTRLEN];
            if (family != 0 &&
                inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text)) {
                append(text);
            }
        } else if (name->type == GEN_DNS && ASN1_STRING_length(name->d.dNSName) > 0) {
            append(asn1Bytes(name->d.dNSName));
        }
    }
    if (joined.empty()) {
        return std::nullopt;
    }
    return joined;
}

std::optional<std::string> getCertificateFingerprint(const X509* certificate) {
    if (certificate == nullptr) {
        return std::nullopt;
    }
    return sha1Fingerprint(certificate);
}

std::string x509NameToString(const X509_NAME* name) {
    std::string text;
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        if (nid == NID_undef) {
            continue;
        }
        certificates::BioPtr bio(BIO_new(BIO_s_mem()));
        ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry), ASN1_STRFLGS_RFC2253);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        if (length <= 0) {
            continue;
        }
        text += OBJ_nid2sn(nid);
        text += '=';
        text.append(data, static_cast<std::size_t>(length));
        if (i != 0) {
            text += ';';
        }
    }
    return text;
}

std::string describeCertificate(const std::string& text) {
    certificates::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    certificates::X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
    if (certificate && X509_get_subject_name(certificate.get()) != nullptr) {
        return x509NameToString(X509_get_subject_name(certificate.get()));
    }
    ERR_clear_error();  // a text that is no certificate is an answer here, not an error
    return text.substr(0, 100);
}

bool CertificateInfoVerifier::operator()(bool preverified, X509_STORE_CTX* context) const {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    const X509* peer = chain != nullptr && sk_X509_num(chain) > 0
                           ? sk_X509_value(chain, 0)
                           : X509_STORE_CTX_get0_cert(context);
    std::string subject, issuer, fingerprint;
    if (peer != nullptr) {
        subject = x509NameToString(X509_get_subject_name(peer));
        issuer = x509NameToString(X509_get_issuer_name(peer));
        fingerprint = sha1Fingerprint(peer).value_or(std::string());
    }
    const bool accepted = callback_(subject, issuer, fingerprint);
    return preverified && accepted;
}
