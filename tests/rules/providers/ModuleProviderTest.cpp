/*
 * Exercises the property provider that describes a loaded module to the rules, against a mocked
 * module cache and a fixed clock. The fixture binds the provider to a module load; reads then
 * combine the event's hashes with the metadata record, cloud data, tags and file origin that the
 * cache returns. Call counts on the mock pin what the provider remembers between reads and
 * bindings and what it asks for again. Property ids double as indexes into the printed lines, so
 * reordering the properties shifts the numbers used here. Pattern parsing and an unbound client
 * variant are tested without a cache.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/ModuleProviderTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/MockModuleInfo.h"

namespace rules {
namespace {

using rules_test::moduleIdentity;
using rules_test::moduleLoad;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Lines = std::vector<std::string>;

// The near-miss time of the PE record is set relative to this instant, so the day count is the
// same on whatever date the tests run.
constexpr utils::TimePoint kModuleTestNow = utils::toTimePoint(1'800'000'000'000'000);

utils::TimePoint moduleTestClock() {
    return kModuleTestNow;
}

// The texts carry capitals because the provider is expected to print them in lower case. The
// product version and the SFX name stay unset, so their lines must read absent.
std::shared_ptr<const ModuleMetadata> peRecord(const UniqueModuleIdentifier& id) {
    auto record = std::make_shared<ModuleMetadata>(id);
    StaticBufferHash<16> md5;
    // Only the two end bytes are set: the printed digest must be ab, 28 zeros and cd, which shows
    // both the byte order and the full length of 32 digits.
    md5.data()[0] = 0xab;
    md5.data()[15] = 0xcd;
    record->md5 = Md5Hash(md5);
    record->packerName = L"UPX";
    record->fileSize = 4096;
    record->processSignerName = L"Example Corp";
    record->processSignType = ModuleSignType::Valid;
    // 0x104 is the PE format bit 0x100 plus the library bit 0x4, hence IsPe and IsDLL are true and
    // IsExe is false.
    record->moduleFlags = 0x104;
    record->lastNearMissReport =
        utils::time::NoSubsecondPrecision{kModuleTestNow - std::chrono::hours(36)};
    record->omrinScore = 12;
    PEMetadata pe;
    pe.emulationStatus = 3;
    pe.fileVersionInfo.companyName = L"Example Corp";
    pe.fileVersionInfo.fileDescription = L"Build Tool";
    pe.fileVersionInfo.productName = L"Tool";
    pe.fileVersionInfo.fileVersion = L"1.2.3";
    pe.fileVersionInfo.internalName = L"tool";
    pe.fileVersionInfo.originalFileName = L"TOOL.EXE";
    record->moduleTypeMetaData = pe;
    return record;
}

std::shared_ptr<const ModuleMetadata> machoRecord(const UniqueModuleIdentifier& id) {
    auto record = std::make_shared<ModuleMetadata>(id);
    record->moduleFlags = 0x200;
    // A type stored in the record is answered as it stands: the mock gives no cloud data for this
    // module, and the line still reads "Whitelist: 3".
    record->whitelistType = hv::AndvarWhitelistType::Certificate;
    MachoMetadata macho;
    macho.machoIsProtected = true;
    // The process signer name is left unset here, and this id is then expected under both
    // SignerName and MachoSignatureId.
    macho.signatureId = L"com.Example.Tool";
    macho.machoFileSignatureInfo =
        MachoMetadata::MachoFileSignatureInfo{L"TEAM1", {L"Example CA", L"EXAMPLE ca"}};
    record->moduleTypeMetaData = macho;
    return record;
}

// A provider bound to one module load; `context` lives as long as the fixture.
class ModuleProviderTest : public ::testing::Test {
protected:
    // The provider is built with the address of this mock, so the mock has to be declared before
    // it: members are constructed in this order and destroyed in reverse. NiceMock lets calls
    // without an expectation pass quietly with a default answer, such as a null record.
    NiceMock<MockModuleInfoCache> cache;
    std::unique_ptr<IPropertiesProvider> provider = createModuleProvider(&cache, &moduleTestClock);
    rules_test::FakeEvaluationContext context;

    // Returns false when the provider refuses the event. The context stores only the event's
    // address, so a test must keep the event alive for as long as it reads properties.
    bool bind(const BaseEvent& event) {
        context.event = &event;
        return provider->setContext(context);
    }
    // Keeps "no value" apart from a value of 0: the out parameter counts only when getProperty
    // returns true.
    std::optional<std::int64_t> integer(std::uint32_t id) {
        std::int64_t value = 0;
        return provider->typed<PT_Integer>().getProperty(id, value) ? std::optional(value)
                                                                    : std::nullopt;
    }
    std::string read(std::uint32_t id) { return rules_test::printedPropertyLine(*provider, id); }
};

TEST_F(ModuleProviderTest, ReadsEveryPropertyOfAPeAndAMachoModule) {
    const UniqueModuleIdentifier pe = moduleIdentity('1', true, true);
    ON_CALL(cache, getMetadata(pe)).WillByDefault(Return(peRecord(pe)));
    // Cloud status 1 decides the whitelist type before the signature does: the result is 2,
    // although a Valid signature with another status gives 0.
    ON_CALL(cache, getModuleNimbra(pe, _))
        .WillByDefault(Return(std::make_shared<const cloudutils::CloudData>(
            std::nullopt, std::nullopt, cloudutils::CloudDetectionStatus{1}, std::nullopt)));
    ON_CALL(cache, getModuleTags(pe))
        .WillByDefault(Return(
            std::set<utils::ciwstring>{utils::ciwstring(L"Beta"), utils::ciwstring(L"alpha")}));
    // The fixture puts no computer into the context, so the origin is asked for with id 0. The
    // answer 0 is a value too and must not print as absent.
    ON_CALL(cache, getModuleFileOrigin(pe, 0)).WillByDefault(Return(0));
    const auto peLoad = moduleLoad(pe);
    ASSERT_TRUE(bind(*peLoad));
    EXPECT_EQ(rules_test::printedProperties(*provider), (Lines{
                                                            R"(SignerName: "example corp")",
                                                            R"(CompanyName: "example corp")",
                                                            R"(FileDescription: "build tool")",
                                                            R"(ProductName: "tool")",
                                                            R"(FileVersion: "1.2.3")",
                                                            "ProductVersion: absent",
                                                            R"(InternalName: "tool")",
                                                            R"(OriginalFileName: "tool.exe")",
                                                            R"(PackerName: "upx")",
                                                            "SFXName: absent",
                                                            "MachoSignatureId: absent",
                                                            "MachoUserId: absent",
                                                            "Sha1: " + std::string(40, '1'),
                                                            "MD5: ab0000000000000000000000000000cd",
                                                            "Sha256: " + std::string(64, '1'),
                                                            "SignatureType: 80",
                                                            // The cloud calls it clean.
                                                            "Whitelist: 2",
                                                            "EmulationStatus: 3",
                                                            "FileSize: 4096",
                                                            "FileOrigin: 0",
                                                            "IsDLL: true",
                                                            "IsExe: false",
                                                            "IsNative: false",
                                                            "IsMacho: false",
                                                            "IsElf: false",
                                                            "IsPe: true",
                                                            // 36 hours are one whole day.
                                                            "DaysSinceLastNearMiss: 1",
                                                            "OmrinScore: 12",
                                                            "MachoSignerCns: absent",
                                                            "MachoIsProtected: absent",
                                                            R"(Tags: {"alpha", "beta"})",
                                                        }));

    const UniqueModuleIdentifier macho = moduleIdentity('2');
    ON_CALL(cache, getMetadata(macho)).WillByDefault(Return(machoRecord(macho)));
    const auto machoLoad = moduleLoad(macho);
    // Binding again without a reset in between has to replace all that was read from the PE
    // module, down to the tags.
    ASSERT_TRUE(bind(*machoLoad));
    // One line per property in id order, so lines[16] is the property with id 16.
    const Lines lines = rules_test::printedProperties(*provider);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
              (Lines{R"(SignerName: "com.example.tool")", "CompanyName: absent"}));
    EXPECT_EQ(lines[10], R"(MachoSignatureId: "com.example.tool")");
    EXPECT_EQ(lines[11], R"(MachoUserId: "team1")");
    EXPECT_EQ(lines[16], "Whitelist: 3");
    // The emulation status is part of the PE data, which this record does not have.
    EXPECT_EQ(lines[17], "EmulationStatus: absent");
    EXPECT_EQ(lines[23], "IsMacho: true");
    // Never reported counts as longest ago, and is a value.
    EXPECT_EQ(lines[26], "DaysSinceLastNearMiss: 9223372036854775807");
    // Names differing only in case are one.
    EXPECT_EQ(lines[28], R"(MachoSignerCns: {"example ca"})");
    EXPECT_EQ(lines[29], "MachoIsProtected: true");
    EXPECT_EQ(lines[30], "Tags: absent");
}

TEST_F(ModuleProviderTest, LoadsTheMetadataOncePerModuleAndCloneKeepsIt) {
    const UniqueModuleIdentifier id = moduleIdentity('1');
    // The single permitted call covers two bindings, a reset and the clone. A second lookup for
    // the same module would fail the test.
    EXPECT_CALL(cache, getMetadata(id)).Times(1).WillOnce(Return(peRecord(id)));
    const auto first = moduleLoad(id);
    const auto second = moduleLoad(id);
    ASSERT_TRUE(bind(*first));
    EXPECT_EQ(read(1), R"(CompanyName: "example corp")");
    // The reset ends the binding but must not discard the metadata, since the next event carries
    // the same identity and no further lookup is allowed.
    provider->resetContext();
    ASSERT_TRUE(bind(*second));
    EXPECT_EQ(read(15), "SignatureType: 80");
    // An event without a module is refused and leaves the binding and its copy in place.
    const auto anonymous = moduleLoad(UniqueModuleIdentifier{});
    EXPECT_FALSE(bind(*anonymous));
    EXPECT_EQ(read(18), "FileSize: 4096");
    // The clone answers from the copy it was given.
    const auto clone = provider->clone();
    EXPECT_EQ(rules_test::printedProperties(*clone)[7], R"(OriginalFileName: "tool.exe")");
}

TEST_F(ModuleProviderTest, SeesMetadataThatArrivesAfterTheBinding) {
    const UniqueModuleIdentifier id = moduleIdentity('1');
    // Exactly three lookups: one has returned null by the time the SHA-1 is read, the first IsPe
    // read gets the second null, and the next IsPe read gets the record. The MD5 read after that
    // must use the record already obtained, as a fourth call would fail.
    EXPECT_CALL(cache, getMetadata(id))
        .WillOnce(Return(nullptr))
        .WillOnce(Return(nullptr))
        .WillOnce(Return(peRecord(id)));
    const auto load = moduleLoad(id);
    ASSERT_TRUE(bind(*load));
    // Without a record the hashes still come from the event, nothing else does.
    EXPECT_EQ(read(12), "Sha1: " + std::string(40, '1'));
    EXPECT_EQ(read(25), "IsPe: absent");
    EXPECT_EQ(read(25), "IsPe: true");
    EXPECT_EQ(read(13), "MD5: ab0000000000000000000000000000cd");
}

TEST_F(ModuleProviderTest, ASharedSha1KeepsTheFirstIdentity) {
    const UniqueModuleIdentifier sha1Only = moduleIdentity('1');
    const UniqueModuleIdentifier both = moduleIdentity('1', true, true);
    EXPECT_CALL(cache, getMetadata(sha1Only)).WillOnce(Return(nullptr));
    // Both identities share the SHA-1, so the second load counts as the module already held. The
    // provider neither looks up the fuller identity nor takes over its SHA-256, which is why
    // property 14 stays absent.
    EXPECT_CALL(cache, getMetadata(both)).Times(0);
    const auto first = moduleLoad(sha1Only);
    const auto second = moduleLoad(both);
    ASSERT_TRUE(bind(*first));
    ASSERT_TRUE(bind(*second));
    EXPECT_EQ(read(14), "Sha256: absent");
}

TEST_F(ModuleProviderTest, AsksTheFileOriginOncePerBinding) {
    const UniqueModuleIdentifier id = moduleIdentity('1');
    ON_CALL(cache, getMetadata(id)).WillByDefault(Return(peRecord(id)));
    // The server keeps origins per computer: the node's id goes with the question.
    context.computer = std::make_shared<rules_test::GroupTreeNode>(L"Host-7", 12, nullptr);
    EXPECT_CALL(cache, getModuleFileOrigin(id, 12)).Times(1).WillOnce(Return(std::nullopt));
    const auto load = moduleLoad(id);
    ASSERT_TRUE(bind(*load));
    EXPECT_EQ(integer(19), std::nullopt);
    // An empty answer is remembered as well: this second read must not reach the cache again, or
    // Times(1) fails.
    EXPECT_EQ(integer(19), std::nullopt);
}

TEST_F(ModuleProviderTest, DerivesTheWhitelistTypeFromCloudAndSignature) {
    struct WhitelistCase {
        bool cloudData;
        std::optional<std::int32_t> status;
        std::optional<ModuleSignType> signature;
        std::optional<std::int64_t> expected;
    };
    // With cloud data present, status 1 gives 2. Otherwise a Trusted signature gives 3 and a Valid
    // one 0; a missing signature gives 0 if there is a status and no value if there is none.
    // Without cloud data there is no value even for a Trusted signature.
    const std::vector<WhitelistCase> cases{
        {true, 1, ModuleSignType::Valid, 2},
        {true, 5, ModuleSignType::Trusted, 3},
        {true, 5, ModuleSignType::Valid, 0},
        {true, 5, std::nullopt, 0},
        {true, std::nullopt, ModuleSignType::Trusted, 3},
        {true, std::nullopt, ModuleSignType::Valid, 0},
        {true, std::nullopt, std::nullopt, std::nullopt},
        {false, std::nullopt, ModuleSignType::Trusted, std::nullopt},
    };
    // Each row gets an identity of its own, '1' to '8', because the provider would keep the
    // metadata of a module it has already seen.
    char digit = '1';
    for (const WhitelistCase& row : cases) {
        const UniqueModuleIdentifier id = moduleIdentity(digit++);
        auto record = std::make_shared<ModuleMetadata>(id);
        record->processSignType = row.signature;
        ON_CALL(cache, getMetadata(id)).WillByDefault(Return(record));
        std::shared_ptr<const cloudutils::CloudData> cloud;
        // A null pointer and cloud data without a status are different inputs: with a Trusted
        // signature the first yields no value, the second yields 3.
        if (row.cloudData) {
            cloudutils::CloudData data;
            if (row.status) {
                data.status = cloudutils::CloudDetectionStatus{*row.status};
            }
            cloud = std::make_shared<const cloudutils::CloudData>(data);
        }
        // A derived value is kept for the binding: the cloud is asked once.
        EXPECT_CALL(cache, getModuleNimbra(id, _))
            .Times(row.expected ? 1 : 2)
            .WillRepeatedly(Return(cloud));
        const auto load = moduleLoad(id);
        ASSERT_TRUE(bind(*load));
        EXPECT_EQ(integer(16), row.expected) << row.cloudData << " " << row.status.value_or(-1);
        // The second read tells kept from repeated work. A derived 0 is a value and is kept, so
        // the cloud is asked once; a missing value is worked out again, which makes two calls.
        EXPECT_EQ(integer(16), row.expected);
        // The record is the cache's, which other readers hold: deriving never writes into it.
        EXPECT_EQ(record->whitelistType, std::nullopt);
    }
}

TEST_F(ModuleProviderTest, TestsTheFlagWord) {
    struct FlagCase {
        std::optional<std::uint32_t> flags;
        Lines expected;
    };
    // The native bit 0x8 overrides the library bits: 0x1004 is a DLL, while 0x100C, the same word
    // plus 0x8, is native and not a DLL. A word with neither kind of bit, such as 0 or 0x400, is
    // an executable. No word at all gives no value, not false.
    const std::vector<FlagCase> cases{
        {0x1004,
         {"IsDLL: true", "IsExe: false", "IsNative: false", "IsMacho: false", "IsElf: false",
          "IsPe: false"}},
        {0x100C,
         {"IsDLL: false", "IsExe: false", "IsNative: true", "IsMacho: false", "IsElf: false",
          "IsPe: false"}},
        {0,
         {"IsDLL: false", "IsExe: true", "IsNative: false", "IsMacho: false", "IsElf: false",
          "IsPe: false"}},
        {0x400,
         {"IsDLL: false", "IsExe: true", "IsNative: false", "IsMacho: false", "IsElf: true",
          "IsPe: false"}},
        {std::nullopt,
         {"IsDLL: absent", "IsExe: absent", "IsNative: absent", "IsMacho: absent", "IsElf: absent",
          "IsPe: absent"}},
    };
    char digit = '1';
    for (const FlagCase& row : cases) {
        const UniqueModuleIdentifier id = moduleIdentity(digit++);
        auto record = std::make_shared<ModuleMetadata>(id);
        record->moduleFlags = row.flags;
        ON_CALL(cache, getMetadata(id)).WillByDefault(Return(record));
        const auto load = moduleLoad(id);
        ASSERT_TRUE(bind(*load));
        const Lines lines = rules_test::printedProperties(*provider);
        // Ids 20 to 25 are the six flag properties; the end iterator is exclusive. In a failure
        // message 99 stands for a record without flags.
        EXPECT_EQ(Lines(lines.begin() + 20, lines.begin() + 26), row.expected)
            << row.flags.value_or(99);
    }
}

TEST(ModuleProviderPatterns, HashPatternsAreWholeDigests) {
    // Parsing a pattern needs no module, so the cache may be null here.
    const auto provider = createModuleProvider(nullptr, &moduleTestClock);
    struct HashPatternCase {
        std::uint32_t id;
        std::wstring text;
        bool accepted;
    };
    // The accepted length depends on the property: 40 digits for SHA-1 (12), 32 for MD5 (13) and
    // 64 for SHA-256 (14), in either case. One digit more or fewer, or a character that is not
    // hexadecimal, is refused.
    const std::vector<HashPatternCase> cases{
        {12, std::wstring(40, L'a'), true},
        {12, std::wstring(20, L'A') + std::wstring(20, L'f'), true},
        {12, std::wstring(39, L'a'), false},
        {12, std::wstring(41, L'a'), false},
        {12, std::wstring(39, L'a') + L"g", false},
        {13, std::wstring(32, L'0'), true},
        {13, std::wstring(40, L'0'), false},
        {14, std::wstring(64, L'9'), true},
        {14, std::wstring(40, L'9'), false},
        // Not a hash property.
        {15, std::wstring(40, L'a'), false},
    };
    for (const HashPatternCase& row : cases) {
        std::vector<std::uint8_t> pattern;
        EXPECT_EQ(provider->typed<PT_Hash>().parsePattern(row.id, row.text, pattern, 1),
                  row.accepted)
            << row.id << " " << row.text.size();
        if (row.accepted) {
            // Two digits make one byte, so 40 digits of SHA-1 become 20 bytes.
            EXPECT_EQ(pattern.size(), row.text.size() / 2);
        }
    }
}

TEST(ModuleProviderPatterns, ReadsSymbolicValues) {
    const auto provider = createModuleProvider(nullptr, &moduleTestClock);
    // Names are taken in varying case but only as a whole: certificate gives 3, Certificates gives
    // nothing.
    rules_test::expectEnumValues(*provider, 16,
                                 {{L"certificate", 3},
                                  {L"NIMBRA", 2},
                                  {L"None", 0},
                                  {L"Authoritative", 1},
                                  {L"Certificates", std::nullopt}});
    rules_test::expectEnumValues(*provider, 15,
                                 {{L"trusted", 90}, {L"Present", 50}, {L"Signed", std::nullopt}});
    rules_test::expectEnumValues(*provider, 19, {{L"rdp", 0}, {L"RDPX", std::nullopt}});
    // Property 17 has no symbolic names, so even None, which property 16 accepts, is refused.
    rules_test::expectEnumValues(*provider, 17, {{L"None", std::nullopt}});
}

TEST(ModuleProviderGroups, ClientModuleHasNoTranslatorAndUnboundReadsNothing) {
    const auto client = createClientModuleProvider(nullptr, &moduleTestClock);
    EXPECT_EQ(client->getName(), L"ClientModule");
    EXPECT_EQ(client->getPropertiesCount(), 31u);
    // The ids are 0 to 30, so 31 is the first without a name.
    EXPECT_EQ(client->getPropertyName(31), nullptr);
    rules_test::FakeSqlTranslationContext context;
    EXPECT_THROW((void)client->createSQLTranslator(&context), UnsupportedRuleSyntax);
    for (const std::string& line : rules_test::printedProperties(*client)) {
        // Never reported and unbound read alike: no record, no value.
        EXPECT_THAT(line, ::testing::EndsWith("absent"));
    }
}

}  // namespace
}  // namespace rules
