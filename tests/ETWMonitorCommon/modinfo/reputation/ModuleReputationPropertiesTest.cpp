// The reputation check of rule actions: trust from cloud data, the exceptions by signature
// type, Linux path, macOS signature identifier and Windows signer or file name, and the list
// settings as a real settings file gives them.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/modinfo/reputation/ModuleReputationProperties.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

using cloudutils::CloudData;
using cloudutils::CloudDetectionStatus;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Settings = ModuleReputationProperties::Settings;
using Kind = ModuleReputationProperties::MatchKind;

// The mocks answer for this identifier and reputationProcess puts it in each process, so the
// lookups of the code under test meet the prepared data.
const UniqueModuleIdentifier kReputationImage(test_support::sha1Of(7), Sha256Hash());

// The path id selects the platform's rules: the cases use 3 for Windows, 64 for macOS and 256 for
// Linux. The path text matters only to the Linux exception.
ProcessInfo reputationProcess(std::uint32_t pathId, const wchar_t* path) {
    return ProcessInfo(42, kReputationImage, false, false, false, UserInfo{}, Path(pathId, path),
                       Path(), L"", 0, std::nullopt, 0, Path(), false);
}

// The rating is 10 minus the stored reputation and is untrusted when below the default trust level
// of 8: a stored 3 gives 7, untrusted, and a stored 2 gives 8, trusted. Without any cloud data the
// process is not called untrusted, even when missing values count against it.
TEST(ModuleReputation, TrustFollowsCloudData) {
    struct Case {
        const char* name;
        std::optional<CloudData> cloud;
        bool treatMissingAsUntrusted;
        bool untrusted;
    };
    const Case cases[] = {
        {"no cloud data", std::nullopt, true, false},
        {"unrecognized, missing counts", CloudData(0, 2, CloudDetectionStatus{0}, 1), true, true},
        {"unrecognized, rated trusted", CloudData(0, 2, CloudDetectionStatus{0}, 1), false, false},
        {"no status, no reputation", CloudData(10, 2, std::nullopt, 1), true, false},
        {"reputation 7", CloudData(10, 3, CloudDetectionStatus{0}, 1), true, true},
        {"reputation 8", CloudData(10, 2, CloudDetectionStatus{0}, 1), true, false},
    };
    for (const auto& c : cases) {
        // Fresh mocks for each row, so the default answer of one case cannot carry over to the
        // next.
        NiceMock<MockModuleInfoCache> cache;
        NiceMock<MockReporting> reporting;
        ON_CALL(cache, getModuleNimbra(kReputationImage, _))
            .WillByDefault(Return(c.cloud ? std::make_shared<const CloudData>(*c.cloud) : nullptr));
        const ModuleReputationProperties properties(&reporting, &cache, Settings{});
        EXPECT_EQ(
            properties.isUntrusted(reputationProcess(64, L"/bin/ls"), 3, c.treatMissingAsUntrusted),
            c.untrusted)
            << c.name;
    }
}

// Fills the same field that peNamed fills with PE details, so a test record describes one kind of
// image or the other.
ModuleMetadata machoWithSignatureId(const wchar_t* signatureId) {
    ModuleMetadata metadata(kReputationImage);
    MachoMetadata macho;
    macho.signatureId = signatureId;
    metadata.moduleTypeMetaData = macho;
    return metadata;
}

ModuleMetadata peNamed(const wchar_t* originalFileName, const wchar_t* signer) {
    ModuleMetadata metadata(kReputationImage);
    PEMetadata pe;
    pe.fileVersionInfo.originalFileName = originalFileName;
    metadata.moduleTypeMetaData = pe;
    // A null signer leaves the name unset; the pointer must not be turned into a string.
    if (signer != nullptr) {
        metadata.processSignerName = signer;
    }
    return metadata;
}

// Each row pairs one kind of exception with an input that meets it or just misses it. The row with
// path id 300 carries an identifier that is on the list and still gets no exception, because the
// path id lies outside the macOS range.
TEST(ModuleReputation, ExceptionsByKindOfImage) {
    ModuleMetadata adhoc(kReputationImage);
    adhoc.processSignType = ModuleSignType::Adhoc;
    ModuleMetadata valid(kReputationImage);
    valid.processSignType = ModuleSignType::Valid;
    Settings signType;
    // The comparison is strict: the ad hoc type lies below 80 and is excepted, while the valid
    // type sits at 80 and is not.
    signType.signatureType = 80;
    Settings macOs;
    // An exact entry must match in full, so com.maker.tools fails against com.maker.tool. A prefix
    // entry includes its final dot, so org.maker alone is too short. Both are case-sensitive.
    macOs.macOsSignatureIds = {{Kind::Exact, L"com.maker.tool"}, {Kind::Prefix, L"org.maker."}};
    Settings windows;
    // The original file name is compared without regard to case, the signer name with it, so
    // SETUP.EXE matches but maker ltd does not.
    windows.exceptions = {L"Setup.exe"};
    windows.signerNames = {L"Maker Ltd"};
    Settings linux;
    // The path alone decides here: the Linux row has no metadata at all.
    linux.linuxPaths = {Path::fromText(L"/usr/bin/agent", kOsKindLinux)};

    struct Case {
        const char* name;
        std::uint32_t pathId;
        std::optional<ModuleMetadata> metadata;
        // Points at one of the settings above, which several rows share.
        const Settings* settings;
        bool exception;
    };
    const Case cases[] = {
        {"sign type below the setting", 64, adhoc, &signType, true},
        {"sign type at the setting", 64, valid, &signType, false},
        {"macOS exact", 64, machoWithSignatureId(L"com.maker.tool"), &macOs, true},
        {"macOS exact, longer identifier", 64, machoWithSignatureId(L"com.maker.tools"), &macOs,
         false},
        {"macOS prefix", 64, machoWithSignatureId(L"org.maker.helper"), &macOs, true},
        {"macOS shorter than the prefix", 64, machoWithSignatureId(L"org.maker"), &macOs, false},
        {"macOS other case", 64, machoWithSignatureId(L"COM.maker.tool"), &macOs, false},
        {"macOS without metadata", 64, std::nullopt, &macOs, false},
        {"macOS without Mach-O details", 64, ModuleMetadata(kReputationImage), &macOs, false},
        {"Windows name in another case", 3, peNamed(L"SETUP.EXE", nullptr), &windows, true},
        {"Windows other name", 3, peNamed(L"other.exe", nullptr), &windows, false},
        {"Windows signer", 3, peNamed(L"other.exe", L"Maker Ltd"), &windows, true},
        {"Windows signer in another case", 3, peNamed(L"other.exe", L"maker ltd"), &windows, false},
        {"outside both ranges, no PE details", 300, machoWithSignatureId(L"com.maker.tool"), &macOs,
         false},
        {"Linux path", 256, std::nullopt, &linux, true},
    };
    for (const auto& c : cases) {
        NiceMock<MockModuleInfoCache> cache;
        NiceMock<MockReporting> reporting;
        ON_CALL(cache, getMetadata(kReputationImage))
            .WillByDefault(
                Return(c.metadata ? std::make_shared<const ModuleMetadata>(*c.metadata) : nullptr));
        // The constructor takes its settings by move, so each case hands over a copy and leaves
        // the shared one intact for later rows.
        Settings settings = *c.settings;
        const ModuleReputationProperties properties(&reporting, &cache, std::move(settings));
        // Only the Linux case gets the listed path; the others use one that is on no list, so
        // their result has to come from the metadata.
        const wchar_t* path = c.pathId == 256 ? L"/usr/bin/agent" : L"/bin/tool";
        EXPECT_EQ(properties.hasReputationException(reputationProcess(c.pathId, path), 9),
                  c.exception)
            << c.name;
    }
}

class ReputationSettings : public ::testing::Test {
protected:
    // Goes through a real file and the configuration manager, so key names and splitting are
    // tested as well. The manager is gone when this returns, and the settings must stand on their
    // own.
    ModuleReputationProperties::Settings load(const std::string& ini) {
        const auto file = dir.path() / "settings.ini";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the manager reads it. Opening it also truncates the file, so a second load() does
        // not see the first one's keys.
        std::ofstream(file) << ini;
        const ConfigurationManager config(&reporting, ApplicationKind::Agent, file.string());
        return ModuleReputationProperties::loadSettings(config);
    }
    test_support::TempDir dir;
    NiceMock<MockReporting> reporting;
};

TEST_F(ReputationSettings, EmptyPiecesAreDropped) {
    // A key that is present but has no value must give an empty list, not a list with one empty
    // entry.
    const auto unset = load("[Agent]\nReputationExceptionsPrefixesMacOS=\n");
    EXPECT_TRUE(unset.exceptions.empty());
    EXPECT_TRUE(unset.signerNames.empty());
    EXPECT_TRUE(unset.linuxPaths.empty());
    EXPECT_TRUE(unset.macOsSignatureIds.empty());
    EXPECT_EQ(unset.signatureType, std::nullopt);
    EXPECT_EQ(unset.trustLevel, 8);

    // An unset prefix list gives no exception to a signed macOS process.
    NiceMock<MockModuleInfoCache> cache;
    ON_CALL(cache, getMetadata(_))
        .WillByDefault(Return(
            std::make_shared<const ModuleMetadata>(machoWithSignatureId(L"com.maker.tool"))));
    auto settings = unset;
    const ModuleReputationProperties properties(&reporting, &cache, std::move(settings));
    EXPECT_FALSE(properties.hasReputationException(reputationProcess(64, L"/bin/tool"), 1));

    // Separators at the start, at the end and doubled produce empty pieces: org.||net. splits into
    // three, of which two are kept. Every identifier starts with an empty prefix, so keeping such
    // a piece would except each signed macOS process.
    const auto set = load(
        "[Agent]\nReputationExceptionsMacOS=com.a|\nReputationExceptionsPrefixesMacOS=org.||net.\n"
        "ReputationExceptions=|a.exe\nReputationExceptionsSignatureTypeEnum=80\n"
        "ReputationTrustLevel=6\nReputationExceptionsLinux=/opt/x|\n");
    // Exact and prefix entries share one list, exact ones first, and the kind tells them apart.
    EXPECT_EQ(set.macOsSignatureIds,
              (std::vector<std::pair<Kind, std::wstring>>{
                  {Kind::Exact, L"com.a"}, {Kind::Prefix, L"org."}, {Kind::Prefix, L"net."}}));
    EXPECT_EQ(set.exceptions, std::vector<std::wstring>{L"a.exe"});
    EXPECT_EQ(set.signatureType, 80);
    EXPECT_EQ(set.trustLevel, 6);
    // Fatal, since the next line takes the first element; the trailing separator must not have
    // added a second path.
    ASSERT_EQ(set.linuxPaths.size(), 1u);
    EXPECT_TRUE(set.linuxPaths[0].equals(Path::fromText(L"/opt/x", kOsKindLinux)));
}

}  // namespace
