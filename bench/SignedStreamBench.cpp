// The signed-stream check of update files (`VerifySignedStream`) over a 1 MB and a 64 MB file
// that gpg signed over SHA-256 (tests/data/crypto/make_pgp_fixtures.sh), led by the signer's
// certificate and read from a `MemoryInputStream`, beside SHA-256 and SHA-1 of the same bytes
// through OpenSSL's EVP_Digest and the library's own SHA-256 alone.
//
// The check copies the payload through the binary stream into one 4,096-byte buffer and
// hashes it there, then verifies two RSA-2048 signatures (the certification and the
// payload's, about 35 µs each, bench/RsaBench.cpp): from a megabyte on its time is the
// SHA-256 of the payload, so it is set beside the hash rows rather than beside gpg.
//
// Measured (bench preset, g++ 12, medians of three runs of 0.5 s on a machine at load 13 of
// 8 cores whose CPU has the SHA extensions):
//   1 MB:  check 0.78 ms, our SHA-256 0.65 ms, OpenSSL SHA-256 0.65 ms, SHA-1 0.65 ms;
//   64 MB: check 44.5 ms, our SHA-256 41.6 ms, OpenSSL SHA-256 41.3 ms, SHA-1 40.0 ms.
// The check costs 6 to 7 % over the bare hash at 64 MB (the copy into the buffer) and 0.13 ms
// more at 1 MB (the two signatures and the copy); hashing straight from the memory block by a direct read was
// not tried, as that margin does not pay for a second read path.

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "crypto/core/HashAlgorithm.h"
#include "crypto/openpgp/PgpPacket.h"
#include "crypto/openpgp/SignedStream.h"
#include "legacy/BinaryInputStream.h"

namespace {

std::string signedStreamBenchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The signed files and the certifier's key, made once by the fixture script.
class SignedStreamBenchFixture {
public:
    SignedStreamBenchFixture() {
        std::string pattern = std::filesystem::temp_directory_path() / "norvs-pgp-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "cannot make a scratch folder";
            return;
        }
        folder_ = pattern;
        std::string payload(64u << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (char& c : payload) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        std::ofstream(folder_ + "/payload-1MB", std::ios::binary) << payload.substr(0, 1u << 20);
        std::ofstream(folder_ + "/payload-64MB", std::ios::binary) << payload;
        const std::string command = std::string("bash '") + NORVS_PGP_FIXTURE_SCRIPT + "' '" +
                                    folder_ + "/made' '" + folder_ + "/payload-1MB' '" + folder_ +
                                    "/payload-64MB' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            error_ = "make_pgp_fixtures.sh failed (is gnupg installed?)";
            return;
        }
        const std::string made = folder_ + "/made/";
        const std::string cert = signedStreamBenchFile(made + "signer-rsa.cert");
        small_ = cert + signedStreamBenchFile(made + "signed/payload-1MB.gpg");
        large_ = cert + signedStreamBenchFile(made + "signed/payload-64MB.gpg");
        certifierBytes_ = signedStreamBenchFile(made + "certifier.pub.gpg");
        MemoryInputStream memory;
        BinaryInputStream stream(&memory);
        PgpPacketHeader header;
        if (memory.SetBuffer(certifierBytes_.data(), certifierBytes_.size(), false) != 0 ||
            ReadPgpPacketHeader(&header, &stream) != 0 ||
            ReadPgpPublicKey(&certifier_, &stream, &header) != 0) {
            error_ = "cannot read the certifier's key";
        }
    }
    ~SignedStreamBenchFixture() {
        FreePgpKeyMaterial(&certifier_.material);
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    const std::string& error() const { return error_; }
    const std::string& stream(bool large) const { return large ? large_ : small_; }
    const PgpKeyMaterial* certifier() const { return &certifier_.material; }

private:
    std::string folder_;
    std::string error_;
    std::string small_;
    std::string large_;
    std::string certifierBytes_;
    PgpPublicKey certifier_;
};

const SignedStreamBenchFixture& signedStreamFixture() {
    static const SignedStreamBenchFixture made;
    return made;
}

constexpr char kBenchSignerUserId[] = "Test RSA Signer <rsa-signer@test.invalid>";

void BM_VerifySignedStream(benchmark::State& state) {
    const SignedStreamBenchFixture& f = signedStreamFixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    const std::string& bytes = f.stream(state.range(0) == 64);
    const PgpKeyMaterial* anchors[] = {f.certifier()};
    const PgpKeyList certifying{1, anchors};
    const PgpByteString userId{sizeof(kBenchSignerUserId) - 1,
                               reinterpret_cast<const unsigned char*>(kBenchSignerUserId)};
    std::uint64_t length = 0;
    for (auto _ : state) {
        MemoryInputStream memory;
        memory.SetBuffer(bytes.data(), bytes.size(), false);
        BinaryInputStream stream(&memory);
        std::uint64_t offset = 0;
        if (VerifySignedStream(&stream, false, &certifying, nullptr, nullptr, &userId, nullptr,
                               &offset, &length, nullptr, nullptr) != 0) {
            state.SkipWithError("the stream did not verify");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(length) * state.iterations());
}
BENCHMARK(BM_VerifySignedStream)->Arg(1)->Arg(64)->ArgName("MB")->Unit(benchmark::kMillisecond);

void runOpenSslDigest(benchmark::State& state, const EVP_MD* md) {
    const SignedStreamBenchFixture& f = signedStreamFixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    const std::string& bytes = f.stream(state.range(0) == 64);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}

void BM_SignedStreamSha256_OpenSsl(benchmark::State& state) {
    runOpenSslDigest(state, EVP_sha256());
}
BENCHMARK(BM_SignedStreamSha256_OpenSsl)
    ->Arg(1)
    ->Arg(64)
    ->ArgName("MB")
    ->Unit(benchmark::kMillisecond);

void BM_SignedStreamSha1_OpenSsl(benchmark::State& state) {
    runOpenSslDigest(state, EVP_sha1());
}
BENCHMARK(BM_SignedStreamSha1_OpenSsl)
    ->Arg(1)
    ->Arg(64)
    ->ArgName("MB")
    ->Unit(benchmark::kMillisecond);

void BM_SignedStreamSha256_Ours(benchmark::State& state) {
    const SignedStreamBenchFixture& f = signedStreamFixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    const std::string& bytes = f.stream(state.range(0) == 64);
    CountedPtr<HashAlgorithm> hash = createHashAlgorithm(5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(computeHash(
            hash.get(), reinterpret_cast<const unsigned char*>(bytes.data()), 0, bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_SignedStreamSha256_Ours)
    ->Arg(1)
    ->Arg(64)
    ->ArgName("MB")
    ->Unit(benchmark::kMillisecond);

}  // namespace
