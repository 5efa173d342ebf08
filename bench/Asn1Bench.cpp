// A deep ASN1::decode of every certificate in /usr/share/ca-certificates/mozilla (the
// ca-certificates package), beside OpenSSL's d2i_X509 of the same DER bytes. Both take the
// whole certificate apart; d2i_X509 also builds its typed structures (names, keys, extension
// caches), while our decode only splits views on the input and allocates one child array per
// constructed node, so it should run well ahead. Items are certificates; bytes are DER bytes.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/ByteArray.h"

namespace {

struct MozillaCertificates {
    std::vector<std::string> der;
    std::vector<ByteArray> arrays;
    int64_t bytes = 0;
};

const MozillaCertificates& mozillaCertificates() {
    static const MozillaCertificates certificates = [] {
        MozillaCertificates loaded;
        const std::filesystem::path folder = "/usr/share/ca-certificates/mozilla";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            BIO* bio = BIO_new_file(entry.path().c_str(), "r");
            X509* certificate =
                bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
            unsigned char* der = nullptr;
            const int length = certificate != nullptr ? i2d_X509(certificate, &der) : -1;
            if (length > 0) {
                loaded.der.emplace_back(reinterpret_cast<const char*>(der),
                                        static_cast<size_t>(length));
                ByteArray array;
                array.assignBytes(length, der);
                loaded.arrays.push_back(array);
                loaded.bytes += length;
            }
            OPENSSL_free(der);
            X509_free(certificate);
            BIO_free(bio);
        }
        return loaded;
    }();
    return certificates;
}

void countCertificates(benchmark::State& state, const MozillaCertificates& certificates) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(certificates.arrays.size()));
    state.SetBytesProcessed(state.iterations() * certificates.bytes);
}

void BM_Asn1DecodeDeep_MozillaRoots(benchmark::State& state) {
    const MozillaCertificates& certificates = mozillaCertificates();
    if (certificates.arrays.empty()) {
        state.SkipWithError("no certificates in /usr/share/ca-certificates/mozilla");
        return;
    }
    for (auto _ : state) {
        for (const ByteArray& array : certificates.arrays) {
            CountedPtr<ASN1> root = ASN1::decode(array, true);
            if (!root) {
                state.SkipWithError("a certificate did not decode");
                return;
            }
            benchmark::DoNotOptimize(root.get());
        }
    }
    countCertificates(state, certificates);
}
BENCHMARK(BM_Asn1DecodeDeep_MozillaRoots);

void BM_OpenSslD2iX509_MozillaRoots(benchmark::State& state) {
    const MozillaCertificates& certificates = mozillaCertificates();
    if (certificates.der.empty()) {
        state.SkipWithError("no certificates in /usr/share/ca-certificates/mozilla");
        return;
    }
    for (auto _ : state) {
        for (const std::string& der : certificates.der) {
            const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
            X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
            if (certificate == nullptr) {
                state.SkipWithError("a certificate did not decode");
                return;
            }
            benchmark::DoNotOptimize(certificate);
            X509_free(certificate);
        }
    }
    countCertificates(state, certificates);
}
BENCHMARK(BM_OpenSslD2iX509_MozillaRoots);

}  // namespace
