// A deep ASN1::decode of every certificate in /usr/share/ca-certificates/mozilla (the
// ca-certificates package), beside OpenSSL's d2i_X509 of the same DER bytes. Both take the
// whole certificate apart; d2i_X509 also builds its typed structures (names, keys, extension
// caches), while our decode only splits views on the input and allocates one child array per
// constructed node, so it should run well ahead. Items are certificates; bytes are DER bytes.

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "MozillaCertificates.h"
#include "crypto/core/ASN1.h"
#include "crypto/core/ByteArray.h"

namespace {

void BM_Asn1DecodeDeep_MozillaRoots(benchmark::State& state) {
    const MozillaCertificates* roots = mozillaCertificatesOrSkip(state);
    if (roots == nullptr) {
        return;
    }
    const MozillaCertificates& certificates = *roots;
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
    countMozillaCertificates(state, certificates);
}
BENCHMARK(BM_Asn1DecodeDeep_MozillaRoots);

void BM_OpenSslD2iX509_MozillaRoots(benchmark::State& state) {
    const MozillaCertificates* roots = mozillaCertificatesOrSkip(state);
    if (roots == nullptr) {
        return;
    }
    const MozillaCertificates& certificates = *roots;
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
    countMozillaCertificates(state, certificates);
}
BENCHMARK(BM_OpenSslD2iX509_MozillaRoots);

}  // namespace
