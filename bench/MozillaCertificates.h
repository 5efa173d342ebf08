/*
 * Loads a folder of PEM certificates into memory on first use and keeps them until the process
 * ends, so benchmarks share one copy and file reading happens once. A benchmark first asks for the
 * certificates through the variant that can skip, returns if it gets null, runs its loop and then
 * reports its throughput through the counting helper. Files that do not yield a certificate are
 * passed over silently.
 */
#pragma once
// The certificates of /usr/share/ca-certificates/mozilla (the ca-certificates package) as DER,
// read once through OpenSSL's PEM reader, for the benchmarks that take certificates apart.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/core/ByteArray.h"

// Both vectors hold the same certificates in the same order, and `bytes` is the sum of their DER
// lengths.
struct MozillaCertificates {
    std::vector<std::string> der;
    std::vector<ByteArray> arrays;
    int64_t bytes = 0;
};

inline const MozillaCertificates& mozillaCertificates() {
    static const MozillaCertificates certificates = [] {
        MozillaCertificates loaded;
        const std::filesystem::path folder = "/usr/share/ca-certificates/mozilla";
        std::error_code error;
        // With the error code overload a missing folder gives an empty range instead of an
        // exception, which later shows up as a skipped benchmark.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            BIO* bio = BIO_new_file(entry.path().c_str(), "r");
            X509* certificate =
                bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
            // Must start as null: i2d_X509 then allocates the buffer itself, and the caller frees
            // it.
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
            // All three calls accept null, so a file that failed at any step takes the same way
            // out.
            OPENSSL_free(der);
            X509_free(certificate);
            BIO_free(bio);
        }
        return loaded;
    }();
    return certificates;
}

// Items are certificates; bytes are DER bytes.
inline void countMozillaCertificates(benchmark::State& state,
                                     const MozillaCertificates& certificates) {
    // Call it after the timed loop, when the iteration count is final: 10 iterations over 140
    // certificates report 1,400 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(certificates.arrays.size()));
    state.SetBytesProcessed(state.iterations() * certificates.bytes);
}

// The certificates, or null with the benchmark skipped when the folder holds none.
inline const MozillaCertificates* mozillaCertificatesOrSkip(benchmark::State& state) {
    const MozillaCertificates& certificates = mozillaCertificates();
    if (certificates.arrays.empty()) {
        state.SkipWithError("no certificates in /usr/share/ca-certificates/mozilla");
        return nullptr;
    }
    // Points at the function's static object, so the caller does not own it.
    return &certificates;
}
