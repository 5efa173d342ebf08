// Every root of /usr/share/ca-certificates/mozilla parsed into a certificate and checked
// against its own key: our CreateCertificate plus VerifySignedBy(self), beside OpenSSL's
// d2i_X509 plus X509_verify with the certificate's own key, in the same binary over the same
// DER bytes. The check dominates both: the roots are mostly RSA (2048 to 4096 bits, where the
// cost is the public-exponent power) and ECDSA on P-384 and P-256 (EcdsaBench.cpp measures
// that part alone). Items are certificates; bytes are DER bytes.
//
// Measured (bench preset, g++ 12, pinned to one core of a machine at load 18-45 on 15 cores,
// the binaries before and after alternated three times, medians with their ranges, CPU time):
// ours 243 ms [230-247] a pass before, 38.9 ms [36.8-39.1] after; OpenSSL 102 ms, so ours
// now takes 0.38 times as long (2.5 times before). The ECDSA roots were most of ours: the
// P-384 ones now verify in half OpenSSL's time. The deep ASN.1 decode of the same roots alone
// takes about 1 ms a pass (Asn1Bench.cpp), so parsing is a small part of ours.

#include <openssl/x509.h>

#include <string>

#include <benchmark/benchmark.h>

#include "MozillaCertificates.h"
#include "crypto/pki/X509Certificate.h"

namespace {

void BM_X509ParseAndVerifySelf_MozillaRoots(benchmark::State& state) {
    const MozillaCertificates* roots = mozillaCertificatesOrSkip(state);
    if (roots == nullptr) {
        return;
    }
    const MozillaCertificates& certificates = *roots;
    for (auto _ : state) {
        for (const ByteArray& array : certificates.arrays) {
            CountedPtr<X509Certificate> certificate = CreateCertificate(array);
            if (!certificate || !certificate->VerifySignedBy(certificate.get())) {
                state.SkipWithError("a root did not parse or verify");
                return;
            }
        }
    }
    countMozillaCertificates(state, certificates);
}
BENCHMARK(BM_X509ParseAndVerifySelf_MozillaRoots)->Unit(benchmark::kMillisecond);

void BM_OpenSslX509ParseAndVerifySelf_MozillaRoots(benchmark::State& state) {
    const MozillaCertificates* roots = mozillaCertificatesOrSkip(state);
    if (roots == nullptr) {
        return;
    }
    const MozillaCertificates& certificates = *roots;
    for (auto _ : state) {
        for (const std::string& der : certificates.der) {
            const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
            X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
            const bool verified = certificate != nullptr &&
                                  X509_verify(certificate, X509_get0_pubkey(certificate)) == 1;
            X509_free(certificate);
            if (!verified) {
                state.SkipWithError("a root did not parse or verify");
                return;
            }
        }
    }
    countMozillaCertificates(state, certificates);
}
BENCHMARK(BM_OpenSslX509ParseAndVerifySelf_MozillaRoots)->Unit(benchmark::kMillisecond);

}  // namespace
