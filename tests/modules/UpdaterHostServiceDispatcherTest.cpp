// The update engine's restricted host entry: what it refuses, and its Ed25519 services against
// the RFC 8032 section 7.1 vectors and openssl.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "crypto/EdDsaTestSupport.h"
#include "modules/HostEntryTestModule.h"
#include "modules/HostServiceDispatcher.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using host_entry_test::callDirect;
using host_entry_test::callForwarded;
using host_entry_test::slot;
using host_entry_test::Slots;

std::string bytesOfHexText(const std::string& hex) {
    return utils::fromHex(hex.data(), hex.size());
}

// The RFC 8032 section 7.1 vectors: the first five records of ring's file (TEST 1024 and
// TEST SHA(abc), then TEST 1, 2 and 3).
std::vector<eddsa_test::RingRecord> readRfc8032Vectors() {
    std::vector<eddsa_test::RingRecord> records = eddsa_test::readRingRecords();
    records.resize(std::min<std::size_t>(records.size(), 5));
    return records;
}

std::uint64_t slotOf(const std::string& bytes) {
    return slot(bytes.data());
}

std::int32_t updaterCall(std::uint32_t service, const Slots& slots) {
    const std::int32_t direct = callDirect(&UpdaterHostServiceDispatcher, service, slots);
    EXPECT_EQ(callForwarded(&UpdaterHostServiceDispatcher, service, slots), direct) << service;
    return direct;
}

TEST(UpdaterHostServiceDispatcher, RefusesWhatOnlyTheFullEntryOffersAndNeverReachesTheLoader) {
    host_entry_test::FakeLoaderScope loader;
    const Slots block{};
    for (std::uint32_t service :
         {0u, 10u, 11u, 12u, 20u, 600u, 611u, 2000u, 2002u, 2065u, 2110u, 3000u, 3005u, 3999u}) {
        EXPECT_EQ(callDirect(&UpdaterHostServiceDispatcher, service, block), 7000) << service;
        EXPECT_EQ(callForwarded(&UpdaterHostServiceDispatcher, service, block), 7000) << service;
    }
    EXPECT_EQ(host_entry_test::loaderCall.calls, 0);
    EXPECT_EQ(UpdaterHostServiceDispatcher(600 | kHostServiceForwarded, nullptr), 7000);
    EXPECT_EQ(UpdaterHostServiceDispatcher(2074 | kHostServiceForwarded, nullptr), 7010);

    // What it shares with the full entry: heap memory and the always-refusing service.
    void* heap = nullptr;
    EXPECT_EQ(callDirect(&UpdaterHostServiceDispatcher, 100, {16, slot(&heap)}), 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(callForwarded(&UpdaterHostServiceDispatcher, 101, {slot(heap)}), 0);
    EXPECT_EQ(updaterCall(703, {}), 7000);
}

TEST(UpdaterHostServiceDispatcher, DerivesSignsAndVerifiesTheRfc8032Vectors) {
    const std::vector<eddsa_test::RingRecord> vectors = readRfc8032Vectors();
    ASSERT_EQ(vectors.size(), 5u);
    for (const eddsa_test::RingRecord& v : vectors) {
        SCOPED_TRACE(utils::toHex(v.publicKey.data(), v.publicKey.size(), true, 0));
        std::string publicKey(32, '\0');
        ASSERT_EQ(updaterCall(2074, {slotOf(v.seed), 32, slotOf(publicKey), 32}), 0);
        EXPECT_EQ(publicKey, v.publicKey);

        std::string signature(64, '\0');
        const std::uint64_t message = v.message.empty() ? 0 : slotOf(v.message);
        ASSERT_EQ(updaterCall(2075, {message, v.message.size(), slotOf(v.seed), 32,
                                     slotOf(v.publicKey), 32, slotOf(signature), 64}),
                  0);
        EXPECT_EQ(signature, v.signature);

        std::uint8_t verdict = 7;
        ASSERT_EQ(updaterCall(2076, {message, v.message.size(), slotOf(v.publicKey), 32,
                                     slotOf(v.signature), 64, slot(&verdict)}),
                  0);
        EXPECT_EQ(verdict, 1);
        std::string changed = v.signature;
        changed[10] = static_cast<char>(changed[10] ^ 0x04);
        verdict = 7;
        ASSERT_EQ(updaterCall(2076, {message, v.message.size(), slotOf(v.publicKey), 32,
                                     slotOf(changed), 64, slot(&verdict)}),
                  0);
        EXPECT_EQ(verdict, 0);
    }
}

TEST(UpdaterHostServiceDispatcher, RefusesBadArgumentsWithoutWritingAnything) {
    const eddsa_test::RingRecord v = readRfc8032Vectors().at(2);  // TEST 1: the empty message
    const std::string untouched(64, '\xAA');
    std::string out = untouched;
    std::uint8_t verdict = 7;
    const struct {
        const char* what;
        std::uint32_t service;
        Slots slots;
    } cases[] = {
        {"seed length 31", 2074, {slotOf(v.seed), 31, slotOf(out), 32}},
        {"key buffer 33", 2074, {slotOf(v.seed), 32, slotOf(out), 33}},
        {"null seed", 2074, {0, 32, slotOf(out), 32}},
        {"null message of length 1",
         2075,
         {0, 1, slotOf(v.seed), 32, slotOf(v.publicKey), 32, slotOf(out), 64}},
        {"signature buffer 63",
         2075,
         {0, 0, slotOf(v.seed), 32, slotOf(v.publicKey), 32, slotOf(out), 63}},
        {"key length 31",
         2075,
         {0, 0, slotOf(v.seed), 32, slotOf(v.publicKey), 31, slotOf(out), 64}},
        {"another seed's key",
         2075,
         {0, 0, slotOf(v.seed), 32, slotOf(v.signature), 32, slotOf(out), 64}},
        {"signature length 63",
         2076,
         {0, 0, slotOf(v.publicKey), 32, slotOf(v.signature), 63, slot(&verdict)}},
        {"null verdict", 2076, {0, 0, slotOf(v.publicKey), 32, slotOf(v.signature), 64, 0}},
        {"null message of length 1 to verify",
         2076,
         {0, 1, slotOf(v.publicKey), 32, slotOf(v.signature), 64, slot(&verdict)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(updaterCall(c.service, c.slots), 7010);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(verdict, 7);
    }
    // A null message of length 0 is the empty message.
    ASSERT_EQ(
        updaterCall(2075, {0, 0, slotOf(v.seed), 32, slotOf(v.publicKey), 32, slotOf(out), 64}), 0);
    EXPECT_EQ(out, v.signature);
}

// openssl signs with a key made from our seed, and checks our signature.
TEST(UpdaterHostServiceDispatcher, AgreesWithOpensslPkeyutl) {
    test_support::TempDir dir;
    const std::string seed =
        bytesOfHexText("a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00");
    // PKCS#8 of an Ed25519 seed: the fixed prefix, then the 32 bytes.
    test_support::writeFile(dir.path() / "key.der",
                            bytesOfHexText("302e020100300506032b657004220420") + seed);
    const std::string message = "the modules' update list, signed";
    test_support::writeFile(dir.path() / "message", message);
    const std::string run = fmt::format(
        "cd '{}' && openssl pkeyutl -sign -rawin -keyform DER -inkey key.der -in message "
        "-out openssl.sig && openssl pkey -inform DER -in key.der -pubout -out pub.pem && "
        "openssl pkey -pubin -in pub.pem -outform DER -out pub.der",
        dir.path().string());
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    const std::string opensslKey = test_support::readFile(dir.path() / "pub.der").substr(12);
    ASSERT_EQ(opensslKey.size(), 32u);

    std::string publicKey(32, '\0');
    ASSERT_EQ(updaterCall(2074, {slotOf(seed), 32, slotOf(publicKey), 32}), 0);
    EXPECT_EQ(publicKey, opensslKey);
    std::string signature(64, '\0');
    ASSERT_EQ(updaterCall(2075, {slotOf(message), message.size(), slotOf(seed), 32,
                                 slotOf(publicKey), 32, slotOf(signature), 64}),
              0);
    EXPECT_EQ(signature, test_support::readFile(dir.path() / "openssl.sig"));

    const std::string other = "another message";
    ASSERT_EQ(updaterCall(2075, {slotOf(other), other.size(), slotOf(seed), 32, slotOf(publicKey),
                                 32, slotOf(signature), 64}),
              0);
    test_support::writeFile(dir.path() / "other", other);
    test_support::writeFile(dir.path() / "ours.sig", signature);
    const std::string verify = fmt::format(
        "cd '{}' && openssl pkeyutl -verify -rawin -pubin -inkey pub.pem -in other "
        "-sigfile ours.sig > /dev/null",
        dir.path().string());
    EXPECT_EQ(std::system(verify.c_str()), 0) << verify;
}

}  // namespace
