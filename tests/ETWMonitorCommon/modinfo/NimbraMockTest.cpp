// The mock cloud client: its "MockNimbra" section, its answers, and digests it learns.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudUtils.h"
#include "ETWMonitorCommon/modinfo/cloud/NimbraMock.h"
#include "certificates/CertificateTestSupport.h"

namespace {

// Feeds entries to the mock cloud client, through a settings section or directly, and compares the
// whole records that queries bring back. The helpers build identifiers from repeated bytes and
// unwrap a reply, so a test states only which digests it asks by and which record it expects. The
// later tests reach the table behind the client, where a lookup by both digests may also write: it
// adds a missing SHA-256 to the entry found by SHA-1. That makes the order of queries matter, and
// is why the last test runs them from several threads.
constexpr const char* kMockSha1 = "00112233445566778899AABBCCDDEEFF00112233";

// A digest is one seed byte repeated, so different seeds never share a digest. Without the second
// seed the SHA-256 stays absent, which is not the same as a present digest of zero bytes.
UniqueModuleIdentifier mockModule(std::uint8_t sha1Seed, std::optional<std::uint8_t> sha256Seed) {
    std::array<std::uint8_t, 20> sha1{};
    sha1.fill(sha1Seed);
    Sha256Hash sha256;
    if (sha256Seed) {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(*sha256Seed);
        sha256 = Sha256Hash(StaticBufferHash<32>(bytes));
    }
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)), sha256);
}

// Leaves the SHA-256 as the only way to a match, so a hit proves that the table already knows that
// digest.
UniqueModuleIdentifier sha256OnlyOf(const UniqueModuleIdentifier& id) {
    return UniqueModuleIdentifier(Sha1Hash(), id.sha256());
}

// A missing reply is recorded as a failure and replaced by a default-constructed record, so the
// caller's own comparison still runs and no empty optional is dereferenced.
cloudutils::CloudData mockAnswer(cloudutils::ICloudUtils& client,
                                 const UniqueModuleIdentifier& id) {
    std::optional<cloudutils::CloudData> reply;
    EXPECT_EQ(client.query(id, &reply), 0);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(cloudutils::CloudData());
}

TEST(NimbraMock, AnswersItsEntriesAndTheDefaultRecordElse) {
    certificate_tests::TestSettings settings(std::string("[MockNimbra]\n") + kMockSha1 +
                                             " = 30, 2, 0, 1000\n");
    const auto client = cloudutils::createCloudUtils(true, settings.get(), nullptr);
    const cloudutils::CloudData listed =
        mockAnswer(*client, UniqueModuleIdentifier::fromHexText(kMockSha1, 40));
    EXPECT_EQ(listed, cloudutils::CloudData(30, 2, cloudutils::CloudDetectionStatus{0}, 1000));
    // These two values are worked out from the record, not listed in the entry: 30, 2, 0, 1000
    // gives 8 and 4.
    EXPECT_EQ(listed.hvReputation(), 8);
    EXPECT_EQ(listed.hvPopularity(), 4);
    const cloudutils::CloudData unlisted = mockAnswer(*client, mockModule(9, std::nullopt));
    EXPECT_EQ(unlisted, cloudutils::CloudData::defaultRecord());
    EXPECT_TRUE(unlisted.isUnrecognized());
    EXPECT_EQ(client->requestedModulesCount(), 0);
}

TEST(NimbraMock, TheCatchAllEntryAnswersEveryUnlistedModule) {
    // The catch-all stands before the listed hash, yet the hash still gets its own record: '*'
    // answers only when no entry matches.
    certificate_tests::TestSettings settings(std::string("[MockNimbra]\n* = 1, 9, 1, 1\n") +
                                             kMockSha1 + " = 30, 2, 0, 1000\n");
    cloudutils::NimbraMock mock(settings.get());
    EXPECT_EQ(mockAnswer(mock, mockModule(9, 9)),
              cloudutils::CloudData(1, 9, cloudutils::CloudDetectionStatus{1}, 1));
    EXPECT_EQ(mockAnswer(mock, UniqueModuleIdentifier::fromHexText(kMockSha1, 40)).age, 30u);
}

TEST(NimbraMock, TheFirstBadEntryIsThrownWithItsReason) {
    const std::string sha1(kMockSha1);
    const struct {
        std::wstring name;
        std::wstring value;
        // The text must match in full. The two '*' values have three and five fields instead of
        // four. The short name counts as 20 characters, so the blanks around it are removed before
        // the check. The last name has the right length of 40, so it gets as far as its digits,
        // where 'G' is reported by its character code, 71.
        std::string error;
    } cases[] = {
        {L"*", L"1, 2, 3",
         "Invalid parameter in MockNimbra section. Expected format: <hash> || '*' = <age>, "
         "<reputation>, <status>, <volume>"},
        {L"*", L"1, 2, 3, 4, 5",
         "Invalid parameter in MockNimbra section. Expected format: <hash> || '*' = <age>, "
         "<reputation>, <status>, <volume>"},
        {L" 00112233445566778899 ", L"1, 2, 3, 4",
         "Hash size incorrect (20) in NimbraMock section. Expected size : 40"},
        {L"0011223344556677889G" + std::wstring(20, L'0'), L"1, 2, 3, 4",
         "Hash byte incorrect. Its value: '71'"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.error);
        cloudutils::NimbraMock mock(nullptr);
        try {
            mock.addEntry(one.name, one.value);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), one.error);
        }
    }
    cloudutils::NimbraMock mock(nullptr);
    // Four fields pass the count, then "x" fails as a number. std::invalid_argument is a
    // logic_error, so a handler for std::runtime_error alone does not catch this one.
    EXPECT_THROW(mock.addEntry(L"*", L"1, x, 3, 4"), std::invalid_argument);

    // Out of the factory, so that a set-up with a broken section does not start.
    certificate_tests::TestSettings settings("[MockNimbra]\nabc = 1, 2, 3\n");
    EXPECT_THROW(cloudutils::createCloudUtils(true, settings.get(), nullptr), std::runtime_error);
}

TEST(NimbraMock, TheFirstEntryOfAModuleWins) {
    cloudutils::NimbraMock mock(nullptr);
    mock.addEntry(L"aabbccddeeff00112233445566778899aabbccdd", L"5, 1, 0, 10");
    // The same digest in the other letter case is a duplicate, as the hex text is turned into
    // bytes. It is dropped without an error and the record with age 5 stays.
    mock.addEntry(L"AABBCCDDEEFF00112233445566778899AABBCCDD", L"6, 2, 0, 100");
    const auto id =
        UniqueModuleIdentifier::fromHexText("AABBCCDDEEFF00112233445566778899AABBCCDD", 40);
    EXPECT_EQ(mockAnswer(mock, id),
              cloudutils::CloudData(5, 1, cloudutils::CloudDetectionStatus{0}, 10));
}

TEST(NimbraMock, AQueryWithBothDigestsTeachesTheEntryItsSha256) {
    cloudutils::MockModuleTable table;
    const UniqueModuleIdentifier full = mockModule(1, 0xA1);
    const cloudutils::CloudData record(30, 2, cloudutils::CloudDetectionStatus{0}, 1000);
    table.insert({UniqueModuleIdentifier(full.sha1(), Sha256Hash()), record});
    EXPECT_FALSE(table.find(sha256OnlyOf(full)).has_value());

    // The match is made by SHA-1, and the lookup then stores the SHA-256 in the entry. The
    // returned identifier therefore equals the full one, although the entry was inserted with a
    // SHA-1 only.
    const auto found = table.find(full);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, full);
    const auto bySha256 = table.find(sha256OnlyOf(full));
    ASSERT_TRUE(bySha256.has_value());
    EXPECT_EQ(bySha256->data, record);

    // When the two digests name two entries, the SHA-1's entry stays and takes the SHA-256.
    const UniqueModuleIdentifier other = mockModule(2, std::nullopt);
    const cloudutils::CloudData otherRecord(5, 1, cloudutils::CloudDetectionStatus{0}, 10);
    table.insert({other, otherRecord});
    const UniqueModuleIdentifier crossed(other.sha1(), full.sha256());
    EXPECT_EQ(table.find(crossed)->data, otherRecord);
    EXPECT_EQ(table.find(sha256OnlyOf(full))->data, otherRecord);
    // The entry that lost its SHA-256 is removed altogether; it does not live on under its own
    // SHA-1.
    EXPECT_FALSE(table.find(UniqueModuleIdentifier(full.sha1(), Sha256Hash())).has_value());
}

// Run under the tsan preset too: queries that teach the table digests change it.
TEST(NimbraMock, ConcurrentQueriesAgreeOnEveryRecord) {
    cloudutils::NimbraMock mock(nullptr);
    constexpr int kModules = 64;
    std::vector<UniqueModuleIdentifier> modules;
    for (int i = 0; i < kModules; ++i) {
        modules.push_back(mockModule(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)));
        // Entries are keyed by SHA-1 alone and their ages run from 1 to 64, which leaves age 0
        // free to mean a module not yet known by its SHA-256.
        mock.addEntry(utils::utf8ToWide(modules.back().writeHex(true, false).value()),
                      std::to_wstring(i + 1) + L", 2, 0, 10");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Even threads start with both digests and odd ones with the SHA-256 alone, and each
            // thread swaps every round, so teaching queries overlap with lookups that depend on
            // them.
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < kModules; ++i) {
                    const UniqueModuleIdentifier& id = modules[i];
                    // By the SHA-256 alone a module is unknown until a query taught it.
                    const bool bySha256Only = (round + t) % 2 != 0;
                    std::optional<cloudutils::CloudData> reply;
                    mock.query(bySha256Only ? sha256OnlyOf(id) : id, &reply);
                    // An absent reply or age becomes 999, an age no entry has, so it is counted as
                    // wrong.
                    const std::uint32_t age = reply ? reply->age.value_or(999) : 999;
                    if (age != static_cast<std::uint32_t>(i + 1) && !(bySha256Only && age == 0)) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // By now every module has been asked by both digests, so age 0 is no longer accepted for a
    // SHA-256 alone.
    for (int i = 0; i < kModules; ++i) {
        EXPECT_EQ(mockAnswer(mock, sha256OnlyOf(modules[i])).age,
                  static_cast<std::uint32_t>(i + 1));
    }
}

}  // namespace
