#include "ETWMonitorCommon/Utility/PathUtils.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/PathOrInlineData.h"
#include "ETWMonitorCommon/Utility/PlatformStubs.h"
#include "platform/mach-o/dyld_control.h"
#include "support/TempRoot.h"

namespace {

namespace sfs = std::filesystem;

TEST(ResolvePath, RelativeJoinsBaseAbsoluteNormalisedOnlyWithDotDot) {
    struct Case {
        const wchar_t* path;
        const char* base;
        const wchar_t* out;
    };
    const Case cases[] = {
        {L"../y.pem", "/etc/x", L"/etc/y.pem"},
        {L"certs", "/etc/hv", L"/etc/hv/certs"},
        {L"./a//b", "/etc", L"/etc/a/b"},
        {L"/a/./b", "/etc", L"/a/./b"},
        {L"/a/../b", "/etc", L"/b"},
        {L"", "/etc", L""},
        {L"\u00e9/f", "/d", L"/d/\u00e9/f"},
    };
    for (const Case& c : cases) {
        std::wstring path = c.path;
        utils::resolvePath(path, c.base);
        EXPECT_EQ(path, c.out) << utils::pathToString(c.base);
    }
}

TEST(PathBesideExecutable, JoinsExecutableFolderUnlessAbsolute) {
    platform_control::setExecutablePath("/opt/hv/bin/norvs_hva");
    EXPECT_EQ(utils::pathBesideExecutable("../lib/x.dylib").string(), "/opt/hv/lib/x.dylib");
    EXPECT_EQ(utils::pathBesideExecutable("/abs/x").string(), "/abs/x");
    platform_control::setExecutablePath("");
    EXPECT_THROW(utils::pathBesideExecutable("x"), std::logic_error);
    EXPECT_EQ(utils::pathBesideExecutable("/abs/x").string(), "/abs/x");
    platform_control::setExecutablePath(std::nullopt);
}

TEST(AppDataDirectory, CreatesDefaultOrConfiguredFolder) {
    test_support::TempRoot root;
    EXPECT_EQ(utils::appDataDirectory(std::nullopt, ApplicationKind::Agent),
              root.agentDataDir().string());
    EXPECT_TRUE(sfs::is_directory(root.agentDataDir()));
    EXPECT_EQ(utils::appDataDirectory(std::nullopt, static_cast<ApplicationKind>(9)),
              (root.appSupport() / "Norv/").string());

    const sfs::path configured = root.path() / "custom/data";
    EXPECT_EQ(utils::appDataDirectory(boost::filesystem::path(configured.string()),
                                      ApplicationKind::Server),
              configured.string());
    EXPECT_TRUE(sfs::is_directory(configured));

    // A folder that cannot be created is still returned.
    test_support::writeFile(root.path() / "file", "");
    EXPECT_EQ(utils::appDataDirectory(boost::filesystem::path((root.path() / "file/sub").string()),
                                      ApplicationKind::Agent),
              (root.path() / "file/sub").string());
}

TEST(PathOrInlineData, InlineDataNeverTouchesFiles) {
    PathOrInlineData inline_("bytes");
    EXPECT_EQ(inline_.content(), "bytes");
    EXPECT_FALSE(inline_.hasPath());
    EXPECT_EQ(inline_.resolvedPath(), "");
    EXPECT_EQ(PathOrInlineData().content(), "");
}

TEST(PathOrInlineData, ReadsRelativeFileOnceItHasContent) {
    test_support::TempDir dir;
    PathOrInlineData value("ca.pem", dir.path().string());
    EXPECT_EQ(value.resolvedPath(), (dir.path() / "ca.pem").string());
    EXPECT_EQ(value.content(), "");  // missing

    test_support::writeFile(dir.path() / "ca.pem", "");
    EXPECT_EQ(value.content(), "");  // empty, read each time
    test_support::writeFile(dir.path() / "ca.pem", std::string("PEM\0x", 5));
    EXPECT_EQ(value.content(), std::string("PEM\0x", 5));
    // Kept once read.
    test_support::writeFile(dir.path() / "ca.pem", "changed");
    EXPECT_EQ(value.content(), std::string("PEM\0x", 5));
    EXPECT_EQ(*value.path(), "ca.pem");
    EXPECT_EQ(value.baseDirectory(), dir.path().string());
}

TEST(PlatformStubs, TranslateNothingAndTrustEverything) {
    std::wstring out = L"kept";
    EXPECT_FALSE(utils::translateNativeName(L"\\Device\\x", out));
    EXPECT_EQ(utils::translateTransferName(L"job", out), 0);
    EXPECT_EQ(utils::identityToAccountName(&out, out), 0);
    EXPECT_EQ(out, L"kept");
    EXPECT_FALSE(utils::lookupNameTranslation(L"x"));
    const auto trust = createVerifyFileTrust();
    EXPECT_TRUE(trust->verify(L"/no/such", 8, 0xFFFFFFFFu));
}

}  // namespace
