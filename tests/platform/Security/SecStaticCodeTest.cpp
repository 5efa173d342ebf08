/*
 * Checks files against signatures stored beside them, through the Security framework's C calls.
 * Each fixture test starts with a temporary root holding one anchor certificate and an unsigned
 * copy of the daemon, then adds a signature and compares the status that comes back. One helper
 * carries a path and a requirement text through creation, parsing and validation, and returns the
 * first status that is not success. Requirement parsing and the texts for error codes are also
 * tested directly, without a file check.
 */
#include "platform/Security/SecStaticCode.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TempRoot.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;

CFStringRef makeCodeSigningText(const std::string& text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The status of checking `file` against `requirementText` (no requirement when empty).
OSStatus checkCodeSignature(const fs::path& file, const std::string& requirementText) {
    CFStringRef pathText = makeCodeSigningText(file.string());
    CFURLRef url =
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText, kCFURLPOSIXPathStyle, false);
    CFRelease(pathText);
    // Starts as null, like the requirement below, and is filled in through the out parameter. This
    // function owns both objects and releases them before its final return.
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
    CFRelease(url);
    if (status != errSecSuccess) {
        return status;
    }
    SecRequirementRef requirement = nullptr;
    // With an empty text the requirement stays null and the validity check runs on the signature
    // alone. The empty text is therefore never parsed here; the invalid list further down covers
    // that case.
    if (!requirementText.empty()) {
        CFStringRef text = makeCodeSigningText(requirementText);
        status = SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement);
        CFRelease(text);
    }
    // A requirement that did not parse skips the validity check, so the caller sees the parser's
    // status.
    if (status == errSecSuccess) {
        status = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
    }
    // CFRelease must not be given null, which is what the requirement is when no text was given.
    if (requirement != nullptr) {
        CFRelease(requirement);
    }
    CFRelease(code);
    return status;
}

const std::string kOtherTeamRequirement = "certificate leaf[subject.OU] = \"OTHERTEAM9\"";

// A root whose anchor folder trusts the fixtures' anchor, and a copy of the fixture daemon
// with the signature of one signer beside it.
class CodeSignatureCheck : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "/Library/Security/CodeSigningAnchors");
        fs::copy_file(fixtures / "anchors/anchor.pem",
                      root / "/Library/Security/CodeSigningAnchors/anchor.pem");
        // Tests append to this copy, so the fixture itself stays unchanged for the next test.
        fs::copy_file(fixtures / "daemon", daemon);
    }
    // Replaces the signature file, named after the daemon with .cms added. Overwriting is needed
    // because a test may sign twice, and copy_file reports an error for an existing target by
    // default.
    void signWith(const std::string& signer) {
        fs::copy_file(fixtures / ("daemon." + signer + ".cms"), daemon.string() + ".cms",
                      fs::copy_options::overwrite_existing);
    }

    // Must be declared before the daemon path, which is built from it: members are initialised in
    // the order of declaration.
    test_support::TempRoot root;
    const fs::path fixtures = test_support::codeSigningFixturesDir();
    const fs::path daemon = root.path() / "daemon";
};

TEST_F(CodeSignatureCheck, AnUnsignedFileIsUnsignedWithAndWithoutARequirement) {
    EXPECT_EQ(checkCodeSignature(daemon, ""), errSecCSUnsigned);
    // The missing signature is reported ahead of the requirement, which could not be met either.
    EXPECT_EQ(checkCodeSignature(daemon, kOtherTeamRequirement), errSecCSUnsigned);
    EXPECT_EQ(checkCodeSignature(root.path() / "missing", ""), errSecCSStaticCodeNotFound);
}

TEST_F(CodeSignatureCheck, TheSignersUnitMustMatchTheRequirement) {
    signWith("other-team");
    EXPECT_EQ(checkCodeSignature(daemon, ""), errSecSuccess);
    EXPECT_EQ(checkCodeSignature(daemon, kOtherTeamRequirement), errSecSuccess);
    // The spaces around the equals sign are optional.
    EXPECT_EQ(checkCodeSignature(daemon, "certificate leaf[subject.OU]=\"OTHERTEAM9\""),
              errSecSuccess);
    // The unit is compared whole and with case: a text one character short fails, and so does one
    // that differs only in the case of its first letters.
    EXPECT_EQ(checkCodeSignature(daemon, "certificate leaf[subject.OU] = \"OTHERTEAM\""),
              errSecCSReqFailed);
    EXPECT_EQ(checkCodeSignature(daemon, "certificate leaf[subject.OU] = \"othERTEAM9\""),
              errSecCSReqFailed);
}

TEST_F(CodeSignatureCheck, ASignatureOverOtherBytesFails) {
    signWith("other-team");
    // The signature file is left alone, so it now covers fewer bytes than the daemon holds.
    std::ofstream(daemon, std::ios::app) << "appended after signing\n";
    EXPECT_EQ(checkCodeSignature(daemon, kOtherTeamRequirement), errSecCSSignatureFailed);

    std::ofstream(daemon.string() + ".cms", std::ios::trunc) << "not a CMS structure";
    EXPECT_EQ(checkCodeSignature(daemon, ""), errSecCSSignatureFailed);
}

TEST_F(CodeSignatureCheck, OnlySignersUnderAnAnchorAreTrusted) {
    signWith("stranger");
    EXPECT_EQ(checkCodeSignature(daemon, ""), errSecCSSignatureNotVerifiable);

    signWith("other-team");
    // The signature is one that passes while the anchor is present. A check has already run in
    // this test with the anchor in place, so the result also shows that a removed anchor no longer
    // counts for later checks.
    fs::remove(root / "/Library/Security/CodeSigningAnchors/anchor.pem");
    EXPECT_EQ(checkCodeSignature(daemon, kOtherTeamRequirement), errSecCSSignatureNotVerifiable);
}

TEST_F(CodeSignatureCheck, OnlyTheOneClauseRequirementIsUnderstood) {
    signWith("other-team");
    // Each entry breaks the accepted form in one way, such as another subject field, missing
    // quotes, no equals sign, a quote inside the value or a second clause.
    const char* const invalid[] = {
        "",
        "anchor trusted",
        "certificate leaf[subject.CN] = \"OTHERTEAM9\"",
        "certificate leaf[subject.OU] = OTHERTEAM9",
        "certificate leaf[subject.OU] \"OTHERTEAM9\"",
        "certificate leaf[subject.OU] = \"OTHER\"TEAM9\"",
        "certificate leaf[subject.OU] = \"OTHERTEAM9\" or anchor trusted",
    };
    for (const char* text : invalid) {
        CFStringRef string = makeCodeSigningText(text);
        SecRequirementRef requirement = nullptr;
        EXPECT_EQ(SecRequirementCreateWithString(string, kSecCSDefaultFlags, &requirement),
                  errSecCSReqInvalid)
            << text;
        // A failed parse hands back no object, so there is nothing to release.
        EXPECT_EQ(requirement, nullptr);
        CFRelease(string);
    }
}

TEST(CodeSignatureMessages, EveryCheckStatusHasAText) {
    for (OSStatus status : {errSecCSReqFailed, errSecCSReqInvalid, errSecCSSignatureNotVerifiable,
                            errSecCSSignatureFailed, errSecCSUnsigned}) {
        CFStringRef text = SecCopyErrorMessageString(status, nullptr);
        EXPECT_NE(text, nullptr) << status;
        if (text != nullptr) {
            // The Copy in the function's name means the caller owns the text.
            CFRelease(text);
        }
    }
}

}  // namespace
