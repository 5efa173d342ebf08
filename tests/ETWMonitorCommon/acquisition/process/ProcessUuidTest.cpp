#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfoBuilder.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;

// An independent reading of the start-key and UUID rules, with big integers, hashlib and
// the uuid module's view of the version and variant fields.
const char* const kOracle = R"(
import hashlib, struct, sys, uuid
M = 2**64 - 1
def mulx(a, b):
    p = a * b
    return (p & M) ^ (p >> 64)
def mix(x):
    x ^= x >> 32; x = (x * 0xe9846af9b1a615d) & M
    x ^= x >> 32; x = (x * 0xe9846af9b1a615d) & M
    return x ^ (x >> 28)
def h20(b):
    q, k = 0x9e3779b97f4a7c15, 0xdf442d22ce4859b9
    w = mulx(q, k); h = w ^ 20
    for chunk in (b[0:8], b[8:16], b[16:20]):
        w = (w + q) & M
        h ^= mulx((int.from_bytes(chunk, 'little') + w) & M, k)
    return mulx((h + w) & M, k)
def check(u):
    v = uuid.UUID(bytes=bytes(u))
    assert v.version == 8 and v.variant == uuid.RFC_4122, v
    return bytes(u).hex()
for line in sys.stdin:
    pid, t, sha1, sha256, ancestors, parent, key = line.split()
    pid, t, ancestors, parent, key = int(pid), int(t), int(ancestors), int(parent), int(key)
    sha1 = b'' if sha1 == '-' else bytes.fromhex(sha1)
    sha256 = b'' if sha256 == '-' else bytes.fromhex(sha256)
    k = mix(((t & M) + pid + 0x9e3779b9) & M)
    if sha1:
        k = mix((k + 0x9e3779b9 + h20(sha1)) & M)
    k = mix((k + 0x9e3779b9 + ancestors) & M)
    s = (abs(t) // 10**6 * (1 if t >= 0 else -1)) & 0xFFFFFFFF
    d = hashlib.sha1((sha256 or sha1) + struct.pack('<I', ancestors)).digest()
    common = bytearray(struct.pack('<I', s | 0x80000000)) + d[0:2]
    common += bytes([0x80 | (d[2] & 0x0F), d[3], 0x80 | (d[4] & 0x3F)]) + d[5:8]
    common += struct.pack('<I', pid)
    keyed = bytearray(struct.pack('<I', s | 0x80000000)) + struct.pack('<Q', key)[0:2]
    keyed += bytes([0x80 | (d[0] & 0x0F), d[1], 0x80 | (d[2] & 0x3F), d[3]])
    keyed += struct.pack('<Q', key)[2:8]
    p = hashlib.sha1(sha1 + struct.pack('<I', parent)).digest()
    byParent = bytearray(struct.pack('<I', s)) + p[0:2]
    byParent += bytes([0x80 | (p[2] & 0x0F), p[3], 0x80 | (p[4] & 0x3F)]) + p[5:8]
    byParent += struct.pack('<I', pid)
    print('%016x %s %s %s' % (k, check(common), check(keyed), check(byParent)))
)";

struct Case {
    std::uint32_t pid;
    std::int64_t startTime;
    UniqueModuleIdentifier image;
    std::uint32_t ancestors;
    std::uint64_t startKey;
};

std::string hexOf(const ProcessUuid& uuid) {
    return utils::toHex(uuid.data, 16, true, 0);
}

std::string hashHex(const UniqueModuleIdentifier::Bytes& bytes) {
    return bytes.first ? utils::toHex(bytes.first, bytes.second, true, 0) : "-";
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> listed{
            {4242, 1700000000123456, UniqueModuleIdentifier(sha1Of(0), Sha256Hash()), 0,
             0x0123456789ABCDEF},
            {1, -1500000, UniqueModuleIdentifier(), 2, 0xFFFFFFFFFFFF0000},
            {0xFFFFFFFE, 0, UniqueModuleIdentifier(sha1Of(7), sha256Of(9)), 5, 1},
            {500, 4102444800999999, UniqueModuleIdentifier(Sha1Hash(), sha256Of(3)), 1,
             0x8000000000000001},
            // Images and depths met before, together and apart, as programs start again.
            {4243, 1700000000223456, UniqueModuleIdentifier(sha1Of(0), Sha256Hash()), 0, 2},
            {4244, 1700000000323456, UniqueModuleIdentifier(sha1Of(0), Sha256Hash()), 1, 3},
            {501, 4102444800999998, UniqueModuleIdentifier(sha1Of(8), sha256Of(9)), 2, 4},
            {502, 4102444800999997, UniqueModuleIdentifier(sha1Of(7), sha256Of(9)), 5, 5},
        };
        // More images than a thread keeps digests of, at two depths, twice over.
        for (std::uint32_t round = 0; round < 2; ++round) {
            for (std::uint32_t i = 0; i < 40; ++i) {
                listed.push_back({600 + i, 1700000000000000 + i,
                                  UniqueModuleIdentifier(sha1Of(20 + i), Sha256Hash()), i % 2,
                                  round * 100 + i});
            }
        }
        return listed;
    }();
    return all;
}

// The records of a case: the process with `ancestors` records above it.
std::shared_ptr<ProcessInfo> recordOf(const Case& c, ProcessInfoBuilder& builder) {
    std::shared_ptr<ProcessInfo> parent =
        c.ancestors == 0 ? nullptr : test_support::makeChain(c.ancestors, 70);
    return builder
        .build(c.pid, c.image, false, false, false, {}, Path(64, L"/bin/x"), {}, L"", c.startTime,
               std::nullopt, 0, {})
        .attachToParent(parent)
        .generateUuid({})
        .release();
}

// Each case's start key and three UUIDs, made in the cases' order by one builder, against the
// oracle's.
void expectOracleAgrees(const std::vector<Case>& list) {
    std::string input;
    for (const auto& c : list) {
        // The chain's leaf (the parent) has pid 70 + ancestors - 1.
        const std::uint32_t parentPid = c.ancestors == 0 ? 0xFFFFFFFF : 70 + c.ancestors - 1;
        input +=
            fmt::format("{} {} {} {} {} {} {}\n", c.pid, c.startTime, hashHex(c.image.sha1Bytes()),
                        hashHex(c.image.sha256Bytes()), c.ancestors, parentPid, c.startKey);
    }
    const auto expected = test_support::runPython(kOracle, input);
    ASSERT_EQ(expected.size(), list.size());

    ProcessInfoBuilder builder(dummyReporting(), 2000, true);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Case& c = list[i];
        const auto record = recordOf(c, builder);
        const std::string actual = fmt::format(
            "{:016x} {} {} {}", record->startKey, hexOf(*record->uuid),
            hexOf(makeStartKeyProcessUuid(c.startKey, c.startTime, c.image, c.ancestors + 1)),
            hexOf(processUuidOf(record.get())));
        EXPECT_EQ(actual, expected[i]) << "case " << i;
    }
}

TEST(ProcessUuid, StartKeysAndUuidsMatchAnIndependentImplementation) {
    expectOracleAgrees(cases());
}

// The kept digests are found by an image's first bytes: images alike there share where they are
// kept, and each must still get the digest of its own bytes, whichever was kept before it.
TEST(ProcessUuid, ImagesAlikeInTheirFirstBytesGetTheirOwnDigests) {
    const auto image = [](std::uint8_t last, bool withSha256) {
        StaticBufferHash<20> sha1;
        StaticBufferHash<32> sha256;
        std::fill(sha1.data(), sha1.data() + 20, std::uint8_t{0xA5});
        std::fill(sha256.data(), sha256.data() + 32, std::uint8_t{0xA5});
        sha1.data()[19] = last;
        sha256.data()[31] = last;
        return withSha256 ? UniqueModuleIdentifier(Sha1Hash(sha1), Sha256Hash(sha256))
                          : UniqueModuleIdentifier(Sha1Hash(sha1), Sha256Hash());
    };
    std::vector<Case> list;
    // Five images of one first word, more than are kept together, started in turn at one
    // depth and then at another, twice over; with and without a SHA-256.
    for (std::uint32_t round = 0; round < 2; ++round) {
        for (std::uint32_t i = 0; i < 10; ++i) {
            list.push_back({900 + i, 1700000000000000 + i,
                            image(static_cast<std::uint8_t>(i % 5), i < 5), round, i});
        }
    }
    expectOracleAgrees(list);
}

TEST(ProcessUuid, OnlyTheRightInputsChangeEachIdentifier) {
    const Sha1Hash sha1 = sha1Of(0);
    const auto withSha256 = UniqueModuleIdentifier(sha1, sha256Of(1));
    const auto withoutSha256 = UniqueModuleIdentifier(sha1, Sha256Hash());
    const auto parent = test_support::makeProcess(1);
    const auto grandparentChain = test_support::makeChain(2);

    EXPECT_NE(computeProcessStartKey(7, 100, sha1, parent),
              computeProcessStartKey(7, 100, sha1, grandparentChain));
    EXPECT_NE(computeProcessStartKey(7, 100, sha1, nullptr),
              computeProcessStartKey(7, 100, Sha1Hash(), nullptr));

    // The SHA-256 changes the builder's UUIDs only.
    EXPECT_NE(makeCommonProcessUuid(7, 100, withSha256, 1),
              makeCommonProcessUuid(7, 100, withoutSha256, 1));
    EXPECT_NE(makeStartKeyProcessUuid(9, 100, withSha256, 1),
              makeStartKeyProcessUuid(9, 100, withoutSha256, 1));
    EXPECT_EQ(makeProcessUuid(7, 100, withSha256.sha1(), 1),
              makeProcessUuid(7, 100, withoutSha256.sha1(), 1));
}

TEST(ProcessUuid, DecodingGivesBackWhatWentIn) {
    const auto image = UniqueModuleIdentifier(sha1Of(0), Sha256Hash());
    const ProcessUuid common = makeCommonProcessUuid(4242, 1700000000123456, image, 3);
    EXPECT_EQ(common.data[0] | common.data[1] << 8 | common.data[2] << 16 |
                  static_cast<std::uint32_t>(common.data[3]) << 24,
              1700000000U | 0x80000000U);
    const ProcessUuidParts parts = decodeProcessUuid(common);
    EXPECT_EQ(parts.pid, 4242U);
    EXPECT_EQ(parts.startSeconds, 1700000000U);
    EXPECT_EQ(parts.marked, 1U);
    EXPECT_EQ(parts.hashBits >> 20 & 0xF, 8U);  // the version nibble of byte 6

    // Before 1970 the second is truncated toward zero: -1.5 s is second -1.
    const ProcessUuid early = makeProcessUuid(1, -1500000, Sha1Hash(), 0xFFFFFFFF);
    EXPECT_EQ(hexOf(early).substr(0, 8), "ffffffff");
    EXPECT_EQ(decodeProcessUuid(early).startSeconds, 0x7FFFFFFFU);
    EXPECT_EQ(decodeProcessUuid(makeProcessUuid(1, 5000000, Sha1Hash(), 3)).marked, 0U);

    for (const std::uint64_t key : {0x0123456789ABCDEFULL, 0xFFFFFFFFFFFF0000ULL, 0ULL}) {
        const ProcessUuid keyed = makeStartKeyProcessUuid(key, 1700000000123456, image, 1);
        const StartKeyProcessUuidParts decoded = decodeStartKeyProcessUuid(keyed);
        EXPECT_EQ(decoded, StartKeyProcessUuidParts(key, 1700000000, decoded.hashBits));
        EXPECT_EQ(keyed.data[6] >> 4, 8);
        EXPECT_EQ(keyed.data[8] >> 6, 2);
    }
    EXPECT_EQ(makeStartKeyProcessUuid(0xFFFFFFFFFFFF0000ULL, 0, image, 1).data[4], 0);
}

TEST(ProcessUuid, NullRecordsGiveTheNilUuid) {
    EXPECT_EQ(makeCommonProcessUuid(nullptr), ProcessUuid{});
    EXPECT_EQ(processUuidOf(nullptr), ProcessUuid{});
    const auto root = test_support::makeProcess(9, L"/bin/x", 0, UniqueModuleIdentifier());
    EXPECT_EQ(processUuidOf(root.get()), makeProcessUuid(9, 0, Sha1Hash(), 0xFFFFFFFF));
}

TEST(ProcessUuid, PartsText) {
    EXPECT_EQ(fmt::format("{}", ProcessUuidParts(4242, 1700000000, 0x0807060504030201, 1)),
              "4242, 2023-11-14 22:13:20, 0x0102030405060708");
}

}  // namespace
