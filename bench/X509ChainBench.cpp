// Chain building: our X509Chain::Build beside OpenSSL's X509_verify_cert in the same binary on
// the same certificates, parsed once outside the loop on both sides. "ThreeCertificates" is
// leaf -> intermediate -> root of the chain tests' fixtures (RSA, made at build time),
// validity checked at the current time; "Pkits" builds every NIST PKITS path of the chain
// tests (sections 4.1, 4.2, 4.6, 4.7) once a pass, the anchor trusted, the intermediates
// offered as extra (untrusted) certificates, validity checked at 2020-01-01. Each pass also
// sets up what a caller sets up per chain: our chain object, OpenSSL's verification context.
// Items are builds.
//
//
// Measured (bench preset, g++ 12, pinned to one core of a machine at load 18-45 on 15 cores,
// the binaries before and after alternated three times, medians with their ranges, CPU time):
//   three certificates   ours 3.65 ms [3.64-3.83] before, 0.303 ms [0.286-0.307] after;
//                        OpenSSL 0.193 ms: 1.57 times as long (19.5 before)
//   PKITS, 36 paths      ours 8.98 ms [8.28-9.28] before, 7.17 ms [7.06-7.54] after;
//                        OpenSSL 2.94 ms: 2.4 times (3.2 before)
// The three-certificate chain's intermediate key is ECDSA P-256: its one ECDSA verification
// was almost all of the build. The PKITS paths are RSA-2048 throughout: three quarters of
// their time is the RSA exponentiation's Montgomery rows and squarings (perf), the rest
// parsing, copying and the chain logic.
// With the RSA rows on two carry chains (mulx, adcx, adox; bench/RsaBench.cpp), alternated
// three times on an AMD EPYC at load 17: PKITS ours 7.86 ms [6.83-8.67] before, 6.47 ms
// [6.05-7.36] after; OpenSSL 3.02 ms [3.01-3.30]: 2.15 times (2.6 before in those runs).
//
// What the PKITS pass checks (callgrind, call counts per pass). Ours: 119 signature checks,
// 116 of them RSA-2048 exponentiations: 90 for the parents that FindParents accepts (each
// link of each path, 3 of them by a DSA key, which fails before any arithmetic) and 29 for the
// trusted anchor's own signature, which AddLink checks on every path that reaches it; no
// CRLs (revocation is not asked for). OpenSSL: 53 X509_verify calls, 50 of them RSA_verify
// and one DSA_do_verify (the other two DSA keys fail before any arithmetic): it checks no
// anchor's self-signature, checks the basic constraints and key usage before any signature
// (12 of the paths fail there and check none) and stops at the first failure. So ours makes
// 2.3 times OpenSSL's checks, which the chain algorithm fixes: the build gets near 1.5 times
// OpenSSL's time only with each check cheaper than OpenSSL's (0.84 times now, RsaBench.cpp).
// OpenSSL keeps, across passes, what it read once: each X509's decoded extensions and public key,
// and the RSA key's Montgomery context (BN_MONT_CTX_set ran 30 times in the first pass, then no
// more). Before (perf), per check besides the arithmetic: the issuer's key decoded again and its
// Montgomery context set up, R^2 mod n by a long division (7 %), the DigestInfo built from the
// OID's text (4 %), both key identifier extensions decoded for every candidate parent (3 %),
// the basic constraints and key usage decoded for every candidate path (2 %), the signature
// and its power moved byte by byte; the arithmetic was 75 % of the build.
// Now the certificate keeps its RSA key with the key's Montgomery constants, its key
// identifiers and its CA extensions' facts, the DigestInfo prefixes come from a table, a
// parent's validity period is tested before its signature (2 checks fewer: 117, 114 of them
// RSA), and the arithmetic (89 % of the build now) has paired assembly steps inlined into its
// loops and a one-pass doubling of the squaring. Alternated three times with the binary before
// these changes, pinned to one core at load 6-7, medians of three repetitions with their ranges:
//   PKITS, 36 paths      ours 5.77 ms [5.28-6.35] before, 3.63 ms [3.51-3.64] after;
//                        OpenSSL 2.49 ms [2.48-2.88]: 1.42 times as long (1.26-1.46 in the
//                        three runs; 2.13 before, 1.94-2.30)
//   three certificates   ours 236 us [235-244] before, 210 us [204-223] after; OpenSSL 172 us
//                        [165-184]: 1.21 times (1.43 before)
// Then a trusted root keeps its own signature's verdict once it verified (29 of the 114 RSA
// checks of a pass were the anchor's self-signature), a certificate keeps its ECDSA key, whose
// second verification makes its tables of Q, and the RSA reduction runs eight rows at a time
// (EcdsaBench.cpp, RsaBench.cpp). One run of the bench preset pinned to one core (load 8-15
// on 15 cores), the binaries before and after alternated three times, medians of three
// repetitions, the median of the runs with their range and of the runs' ratios:
//   PKITS, 36 paths      ours 2.06 ms [1.93-3.41] before, 1.39 ms [1.34-1.48] after; OpenSSL
//                        1.35 ms [1.33-1.42]: 1.03 times as long [1.00-1.04] (1.49
//                        [0.90-1.58] before; 1.43-2.04 in three single runs before)
//   three certificates   ours 172 us [128-197] before, 76.0 us [71.5-76.9] after; OpenSSL
//                        88.8 us: 0.85 times [0.85-0.87] (1.52 before)
// Under callgrind (portable limb rows), per build: PKITS 1.31 M instructions before, 0.98 M
// after, OpenSSL's 0.58 M; three certificates 2.05 M before, 1.16 M after, OpenSSL's 1.30 M.
//
// "Decoys/..." are the chain tests' shapes of certificates met on many paths (X509ChainTest.cpp):
// leaf-fan under 5 fan copies under 4 or 10 mid copies under root, RSA-2048 throughout, beside
// decoys that name root's key identifier on keys that signed nothing (40 on RSA-2048, 16 on
// 16384-bit moduli with e = 2^64 - 1, one with a 16383-bit exponent); the fan of 11 by 10
// copies that ends at 100 candidates; and 50 paths beside 2,000 certificates that name none of
// them. Until each certificate's parents were kept for the build, each path looked for them
// again (every mid copy's 41 or 17 checks once per fan copy) and no bound stopped the checks.
// Bench preset, pinned to one core at load 9-11 on 15, the binaries before and after
// alternated three times, medians with their ranges (CPU time):
//   40 decoys, 4 mid copies      10.58 ms [10.49-10.89] before, 2.50 ms [2.42-2.51] after
//   40 decoys, 10 mid copies     26.10 ms [26.08-27.37] before, 5.50 ms [5.45-5.72] after
//                                (the bound: 431 checks)
//   16 decoys of 16384 bits      1,561 ms [1,552-1,597] before, 0.158 ms [0.155-0.163] after
//   a 16383-bit exponent         25,666 ms [25,218-26,061] before, 0.148 ms [0.142-0.150] after
//   the fan of 110 candidates    2.70 ms [2.67-2.71] before, 1.58 ms [1.53-1.61] after
//   50 paths beside 2,000 others 8.31 ms [8.00-8.40] before, 3.16 ms [3.09-3.26] after
//   three certificates           60.8 us [60.4-61.2] before, 62.8 us [60.6-64.2] after
// The dearest build is now 88 times the three-certificate build (it was 420,000 times);
// PKITS 1.16 ms [1.14-1.20] before, 1.20 ms [1.16-1.21] after in five alternations of their
// own, 41.0 M against 41.2 M instructions a pass under callgrind (the RSA key that a check
// would set up is set up to weigh the check, its cost moved, not added).
//
// "IssuerDecoys/..." are the shapes of decoys beside a real issuer, "Pkcs7VerifySigner_Copies/..."
// signed data carrying copies that name its signer (see each). One decoy whose key cost the
// whole bound used to be checked and then refused every later check, the real issuer's too;
// the bound is now shared out per search for parents, keys dearer than any issuer's are weighed
// from their numbers and not checked (weighing one by building it took 75 us at 16384 bits:
// 2,048 such decoys 81.5 ms), and the signer check has a bound of its own. Bench preset,
// pinned to one core at load 3-4 on 15, the binaries before and after alternated three times,
// medians of three repetitions each, the median of the runs with their range (CPU time), and
// the times of the three-certificate build (42: no chain):
//   three certificates          0.059 ms [0.057-0.061] before, 0.056 ms [0.055-0.057] after
//   PKITS                       1.083 ms [1.043-1.101] before, 1.033 ms [1.000-1.039] after
//   40 decoys, 4 mid copies     2.370 ms [2.264-2.386] before, 2.300 ms [2.183-2.348] after
//   40 decoys, 10 mid copies    5.295 ms [5.252-5.318] before, 5.189 ms [4.934-5.358] after:
//                               92 times, the dearest build after
//   16 decoys of 16384 bits     0.141 ms [0.139-0.142] before, 0.369 ms [0.351-0.374] after
//   a 16383-bit exponent        0.130 ms [0.130-0.135] before, 0.354 ms [0.341-0.366] after
//                               (the 29 pairs beside them are all checked now, 10 before)
//   the fan of 110 candidates   1.479 ms [1.476-1.512] before, 1.455 ms [1.389-1.492] after
//   50 paths beside 2,000 others 2.976 ms [2.968-3.073] before, 3.008 ms [2.958-3.073] after
//   beside inter: 1 of 16384 bits ahead     4.700 ms 42 before, 0.090 ms after
//                 16 of 16384 bits ahead    4.754 ms 42 before, 0.115 ms after
//                 2,048 of 16384 bits ahead 5.326 ms 42 before, 2.335 ms 42 after
//                 200 RSA-2048 ahead        2.876 ms before, 3.050 ms after
//                 431 RSA-2048 behind       5.869 ms 42 before, 3.316 ms after
//                 440 RSA-2048 ahead        5.929 ms 42 before, 3.190 ms 42 after
//                 within one root check     6.045 ms before, 3.466 ms after (the root keeps its
//                                           verdict across passes, so no pass but the first
//                                           wrapped the bound before)
//   signer alone                0.045 ms before, 0.046 ms after
//   256 signer copies of 16384 bits 1,182 ms [1,169-1,214] before, 0.057 ms after
//   200 RSA-2048 signer copies  2.659 ms before, 2.748 ms after
// Those signer rows served every pass the same certificates, which keep their keys' figures
// once read, so that after the first pass no copy was weighed. With the certificates parsed
// anew for each pass, outside the timing, as for a new message (one core, load 1-3, three
// runs of three, medians): signer alone 0.076 ms [0.075-0.077], 256 copies of 16384 bits
// 0.431 ms [0.427-0.455], 200 RSA-2048 copies 3.03 ms [2.99-3.03]; each pass now also reads
// the signer's own key.
// The dearest build before was 103 times the three-certificate build, after 92.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "crypto/pki/CPKCS7.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Chain.h"
#include "support/TestPaths.h"

namespace {

constexpr int64_t kPkitsTime = 1577836800;  // 2020-01-01 00:00:00 UTC

std::string chainBenchFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ByteArray chainBenchBytes(const std::string& der) {
    ByteArray bytes;
    bytes.assignBytes(static_cast<int64_t>(der.size()),
                      reinterpret_cast<const unsigned char*>(der.data()));
    return bytes;
}

// The certificates, each parsed anew, in order.
CountedPtr<X509CertificateCollection> chainBenchCollection(const std::vector<std::string>& ders) {
    CountedPtr<X509CertificateCollection> collection =
        RefCountObj<X509CertificateCollection>::create();
    for (const std::string& der : ders) {
        int64_t index = 0;
        collection->AddCertificate(CreateCertificate(chainBenchBytes(der)), &index, false);
    }
    return collection;
}

// One path as both libraries hold it, and the store of its anchor on both sides.
struct ChainBenchPath {
    CountedPtr<X509Certificate> leaf;
    CountedPtr<X509CertificateCollection> extras;
    X509* opensslLeaf = nullptr;
    STACK_OF(X509) * opensslExtras = nullptr;
};

class ChainBenchSet {
public:
    ChainBenchSet(const ChainBenchSet&) = delete;
    ChainBenchSet& operator=(const ChainBenchSet&) = delete;
    ChainBenchSet() : opensslStore_(X509_STORE_new()) {}
    ~ChainBenchSet() {
        for (ChainBenchPath& path : paths) {
            X509_free(path.opensslLeaf);
            sk_X509_pop_free(path.opensslExtras, X509_free);
        }
        X509_STORE_free(opensslStore_);
    }

    // False when the DER does not parse on either side.
    bool setAnchor(const std::string& der) {
        const DerBlob blob{reinterpret_cast<const unsigned char*>(der.data()), der.size()};
        X509* anchor = opensslCertificate(der);
        const bool added = anchor != nullptr && X509_STORE_add_cert(opensslStore_, anchor) == 1;
        X509_free(anchor);
        return added && store.AddCertificates(&blob, 1, 0);
    }

    bool addPath(const std::string& leafDer, const std::vector<std::string>& extraDers) {
        ChainBenchPath path;
        path.leaf = CreateCertificate(chainBenchBytes(leafDer));
        path.opensslLeaf = opensslCertificate(leafDer);
        path.extras = RefCountObj<X509CertificateCollection>::create();
        path.opensslExtras = sk_X509_new_null();
        bool parsed = path.leaf && path.opensslLeaf != nullptr;
        for (const std::string& der : extraDers) {
            CountedPtr<X509Certificate> certificate = CreateCertificate(chainBenchBytes(der));
            X509* opensslExtra = opensslCertificate(der);
            int64_t index = 0;
            parsed = parsed && certificate && opensslExtra != nullptr &&
                     path.extras->AddCertificate(certificate, &index, false);
            if (opensslExtra != nullptr) {
                sk_X509_push(path.opensslExtras, opensslExtra);
            }
        }
        paths.push_back(std::move(path));
        return parsed;
    }

    int buildOurs(const ChainBenchPath& path, int64_t time) {
        X509Chain chain(&store);
        chain.SetExtraCertificates(path.extras);
        const ChainPolicy policy{0, nullptr};
        return chain.Build(path.leaf, kChainCheckTime, time, &policy);
    }

    // X509_verify_cert's result (1: trusted).
    int buildOpenssl(const ChainBenchPath& path, int64_t time) {
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        int result = -1;
        if (X509_STORE_CTX_init(context, opensslStore_, path.opensslLeaf, path.opensslExtras) ==
            1) {
            X509_STORE_CTX_set_time(context, 0, static_cast<time_t>(time));
            result = X509_verify_cert(context);
        }
        X509_STORE_CTX_free(context);
        return result;
    }

    TrustStore store;
    std::vector<ChainBenchPath> paths;

private:
    static X509* opensslCertificate(const std::string& der) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
        return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    }

    X509_STORE* opensslStore_;
};

ChainBenchSet* threeCertificateSet() {
    static ChainBenchSet* set = [] {
        auto* made = new ChainBenchSet;
        const std::string folder = test_support::cryptoFixturesDir() + "/chain/";
        if (!made->setAnchor(chainBenchFileText(folder + "root.der")) ||
            !made->addPath(chainBenchFileText(folder + "leaf.der"),
                           {chainBenchFileText(folder + "inter.der")})) {
            delete made;
            return static_cast<ChainBenchSet*>(nullptr);
        }
        return made;
    }();
    return set;
}

ChainBenchSet* pkitsSet() {
    static ChainBenchSet* set = [] {
        auto* made = new ChainBenchSet;
        const auto der = [](const std::string& name) {
            return chainBenchFileText(
                test_support::dataPath("crypto/pkits/certs/" + name + ".crt"));
        };
        bool parsed = made->setAnchor(der("TrustAnchorRootCertificate"));
        std::istringstream lines(
            chainBenchFileText(test_support::dataPath("crypto/pkits/cases.txt")));
        for (std::string line; parsed && std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream fields(line);
            std::string section;
            std::string verdict;
            std::string leaf;
            fields >> section >> verdict >> leaf;
            std::vector<std::string> extras;
            for (std::string name; fields >> name;) {
                extras.push_back(der(name));
            }
            parsed = made->addPath(der(leaf), extras);
        }
        if (!parsed || made->paths.empty()) {
            delete made;
            return static_cast<ChainBenchSet*>(nullptr);
        }
        return made;
    }();
    return set;
}

// Builds every path of `set` once a pass; `trustedOnly` stops at the first path not trusted.
void runChainBuilds(benchmark::State& state, ChainBenchSet* set, bool ours, int64_t time,
                    bool trustedOnly) {
    if (set == nullptr) {
        state.SkipWithError("the certificates did not load");
        return;
    }
    for (auto _ : state) {
        for (const ChainBenchPath& path : set->paths) {
            const bool trusted = ours ? set->buildOurs(path, time) == kChainTrusted
                                      : set->buildOpenssl(path, time) == 1;
            if (trustedOnly && !trusted) {
                state.SkipWithError("the chain was not trusted");
                return;
            }
            benchmark::DoNotOptimize(trusted);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set->paths.size()));
}

void BM_X509ChainBuild_ThreeCertificates(benchmark::State& state) {
    runChainBuilds(state, threeCertificateSet(), true, std::time(nullptr), true);
}
BENCHMARK(BM_X509ChainBuild_ThreeCertificates)->Unit(benchmark::kMicrosecond);

void BM_OpenSslX509VerifyCert_ThreeCertificates(benchmark::State& state) {
    runChainBuilds(state, threeCertificateSet(), false, std::time(nullptr), true);
}
BENCHMARK(BM_OpenSslX509VerifyCert_ThreeCertificates)->Unit(benchmark::kMicrosecond);

// Verdicts differ on a few paths (the chain tests list them); both sides build every path.
void BM_X509ChainBuild_Pkits(benchmark::State& state) {
    runChainBuilds(state, pkitsSet(), true, kPkitsTime, false);
}
BENCHMARK(BM_X509ChainBuild_Pkits)->Unit(benchmark::kMillisecond);

void BM_OpenSslX509VerifyCert_Pkits(benchmark::State& state) {
    runChainBuilds(state, pkitsSet(), false, kPkitsTime, false);
}
BENCHMARK(BM_OpenSslX509VerifyCert_Pkits)->Unit(benchmark::kMillisecond);

// The chain tests' decoy shapes (X509ChainTest.cpp): leaf-fan under `fans` fan copies under
// `mids` mid copies under root, and certificates naming root's key on keys that signed
// nothing, which every mid copy meets on every path through it; `junk` more copies of inter,
// which names none of them, only lengthen every search for parents.
ChainBenchSet* decoySet(int fans, int mids, const std::string& decoy, int decoys, int junk) {
    auto* made = new ChainBenchSet;
    const std::string folder = test_support::cryptoFixturesDir() + "/chain/";
    const auto der = [&](const std::string& name) {
        return chainBenchFileText(folder + name + ".der");
    };
    std::vector<std::string> extras;
    for (int i = 1; i <= fans; ++i) {
        extras.push_back(der("fan-" + std::to_string(i)));
    }
    for (int i = 1; i <= mids; ++i) {
        extras.push_back(der("mid-" + std::to_string(i)));
    }
    for (int i = 1; i <= decoys; ++i) {
        extras.push_back(der(decoys == 1 ? decoy : decoy + "-" + std::to_string(i)));
    }
    extras.insert(extras.end(), static_cast<size_t>(junk), der("inter"));
    if (!made->setAnchor(der("root")) || !made->addPath(der("leaf-fan"), extras)) {
        delete made;
        return nullptr;
    }
    return made;
}

void BM_X509ChainBuild_Decoys(benchmark::State& state, int fans, int mids, const char* decoy,
                              int decoys, int junk, bool trusted) {
    static std::map<std::string, ChainBenchSet*> sets;
    const std::string key = std::to_string(fans) + "/" + std::to_string(mids) + decoy +
                            std::to_string(decoys) + "/" + std::to_string(junk);
    if (sets.count(key) == 0) {
        sets[key] = decoySet(fans, mids, decoy, decoys, junk);
    }
    // A build past the bound warns once; the warnings are not what is measured.
    const spdlog::level::level_enum level = spdlog::default_logger()->level();
    spdlog::set_level(spdlog::level::off);
    runChainBuilds(state, sets[key], true, std::time(nullptr), trusted);
    spdlog::set_level(level);
}
BENCHMARK_CAPTURE(BM_X509ChainBuild_Decoys, FortyOnRsa2048, 5, 4, "decoy-2048", 40, 0, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_Decoys, FortyOnRsa2048PastTheBound, 5, 10, "decoy-2048", 40, 0,
                  true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_Decoys, SixteenOn16384BitKeys, 5, 4, "decoy-16384", 16, 0, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_Decoys, A16383BitExponent, 5, 4, "decoy-huge", 1, 0, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_Decoys, FanOf110Candidates, 11, 10, "", 0, 0, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_Decoys, FiftyPathsBesideTwoThousandOthers, 5, 10, "", 0, 2000,
                  true)
    ->Unit(benchmark::kMillisecond);

// The chain tests' shapes of decoys beside a real issuer (X509ChainTest.cpp): leaf <- inter <-
// root, with certificates carrying inter's key identifier on made-up keys ahead of inter or
// behind it, so that the leaf's search checks each: RSA-2048 (e = 65537) or 16384-bit keys with
// e = 2^64 - 1, which are weighed and refused; and the shape that brings the bound to within one
// root check before the first root (inter-by-mid, then two dear decoys of mid's key
// identifier). The extra certificates are given as "<file>" or "<bundle>*<count>", the count
// repeating the bundle's certificates, each repeat parsed as a certificate of its own, as a
// sender could repeat them.
std::vector<std::string> chainBenchBundle(const std::string& name) {
    const std::string bytes =
        chainBenchFileText(test_support::cryptoFixturesDir() + "/chain/" + name + ".der");
    std::vector<std::string> ders;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        // Every certificate of a bundle has a long-form length of two or three bytes.
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
        const size_t octets = byte(at + 1) & 0x7F;
        size_t length = 0;
        for (size_t i = 0; i < octets; ++i) {
            length = (length << 8) | byte(at + 2 + i);
        }
        ders.push_back(bytes.substr(at, 2 + octets + length));
        at += 2 + octets + length;
    }
    return ders;
}

// A certificate keeps the RSA key that a check built: each pass parses the extra certificates
// again, outside the timing, as every new message would bring its own.
void BM_X509ChainBuild_IssuerDecoys(benchmark::State& state, const char* extrasSpec) {
    const std::string folder = test_support::cryptoFixturesDir() + "/chain/";
    std::vector<std::string> extras;
    std::istringstream words(extrasSpec);
    for (std::string word; words >> word;) {
        const size_t star = word.find('*');
        if (star == std::string::npos) {
            extras.push_back(chainBenchFileText(folder + word + ".der"));
            continue;
        }
        const std::vector<std::string> ders = chainBenchBundle(word.substr(0, star));
        const int count = std::stoi(word.substr(star + 1));
        for (int i = 0; i < count && !ders.empty(); ++i) {
            extras.push_back(ders[static_cast<size_t>(i) % ders.size()]);
        }
    }
    ChainBenchSet set;
    if (!set.setAnchor(chainBenchFileText(folder + "root.der")) ||
        !set.addPath(chainBenchFileText(folder + "leaf.der"), {})) {
        state.SkipWithError("the certificates did not load");
        return;
    }
    const spdlog::level::level_enum level = spdlog::default_logger()->level();
    spdlog::set_level(spdlog::level::off);
    bool trusted = false;
    for (auto _ : state) {
        state.PauseTiming();
        ChainBenchPath& path = set.paths.front();
        path.extras = chainBenchCollection(extras);
        state.ResumeTiming();
        trusted = set.buildOurs(path, std::time(nullptr)) == kChainTrusted;
    }
    spdlog::set_level(level);
    state.counters["trusted"] = trusted ? 1 : 0;
}
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, OneOn16384BitKeysAhead,
                  "inter-decoys-16384*1 inter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, SixteenOn16384BitKeysAhead,
                  "inter-decoys-16384*16 inter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, TwoThousandOn16384BitKeysAhead,
                  "inter-decoys-16384*2048 inter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, TwoHundredOnRsa2048Ahead,
                  "inter-decoys-2048*200 inter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, FourHundredThirtyOneOnRsa2048Behind,
                  "inter inter-decoys-2048*431")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, FourHundredFortyOnRsa2048Ahead,
                  "inter-decoys-2048*440 inter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X509ChainBuild_IssuerDecoys, RootWithinOneCheckOfTheBound,
                  "inter inter-by-mid mid-1 inter-decoys-2048*413 mid-decoys-16384*2")
    ->Unit(benchmark::kMillisecond);

// The signer check of signed data (cms-attr.der, signed by a P-256 key) carrying, ahead of the
// signer's own certificate, copies that name the signer on made-up keys: `VerifySigner` alone,
// the message parsed once outside the loop and its certificates anew for every pass, outside
// the timing, since a certificate keeps its key's figures once they are read.
void BM_Pkcs7VerifySigner_Copies(benchmark::State& state, const char* bundle, int copies) {
    const std::string folder = test_support::cryptoFixturesDir() + "/chain/";
    const ByteArray message = chainBenchBytes(chainBenchFileText(folder + "cms-attr.der"));
    const CountedPtr<CPKCS7::ContentInfo> info = ParseContentInfo(message, false);
    CountedPtr<CPKCS7::SignedData> data =
        info ? ParseSignedData(info->GetContent(), false) : CountedPtr<CPKCS7::SignedData>();
    if (!data) {
        state.SkipWithError("the signed data did not parse");
        return;
    }
    const std::vector<std::string> ders =
        copies == 0 ? std::vector<std::string>() : chainBenchBundle(bundle);
    std::vector<std::string> all(ders.begin(),
                                 ders.begin() + std::min<size_t>(ders.size(), copies));
    all.push_back(chainBenchFileText(folder + "signer.der"));
    for (auto _ : state) {
        state.PauseTiming();
        data->certificates = chainBenchCollection(all);
        state.ResumeTiming();
        if (VerifySigner(data.get(), "1.2.840.113549.1.7.1") != kPkcs7Success) {
            state.SkipWithError("the signer did not verify");
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_Pkcs7VerifySigner_Copies, None, "", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pkcs7VerifySigner_Copies, TwoHundredFiftySixOn16384BitKeys,
                  "signer-copies-16384", 256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pkcs7VerifySigner_Copies, TwoHundredOnRsa2048, "signer-copies-2048", 200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
