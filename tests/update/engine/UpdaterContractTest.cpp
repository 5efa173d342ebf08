// The update engine's contract with its hosts: the module-container callbacks through a
// recording callback, and the signature check of gpg-signed streams against the certifying
// key of tests/data/crypto/make_pgp_fixtures.sh (gpg's listings as the reference for the key
// ID and the payload's place).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "crypto/openpgp/PgpTestSupport.h"
#include "support/FileTestSupport.h"
#include "update/engine/UpdateTrustedKeyTestSupport.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterSignature.h"

namespace {

struct RecordedCall {
    std::uint32_t code;
    std::uintptr_t context;
    std::u16string path;
    const void* payload;
};

std::vector<RecordedCall>& recordedCalls() {
    static std::vector<RecordedCall> calls;
    return calls;
}

std::int64_t recordingCallback(std::uint32_t code, void* payload, std::uintptr_t context) {
    RecordedCall call{code, context, {}, payload};
    if (code == updater_callback::kOpenModuleContainer) {
        auto* open = static_cast<UpdaterOpenContainerPayload*>(payload);
        call.path = open->path;
        open->result->context = reinterpret_cast<void*>(0x1111);
    } else if (code == updater_callback::kAcquireLoader) {
        static_cast<LoadedModule*>(payload)->context = reinterpret_cast<void*>(0x2222);
    }
    recordedCalls().push_back(call);
    return 0;
}

TEST(UpdaterContract, ModuleContainerCallsReachTheHost) {
    recordedCalls().clear();
    UPDATER_SETTINGS settings{};
    EXPECT_FALSE(HasStateCallback(&settings));
    const LoadedModule none = EngineOpenModuleContainer(&settings, "/modules");
    EXPECT_EQ(none.context, nullptr);
    EXPECT_EQ(none.entry, nullptr);
    EXPECT_EQ(AcquireLoaderModule(nullptr).context, nullptr);

    settings.stateCallback = recordingCallback;
    settings.callbackContext = 77;
    LoadedModule container = EngineOpenModuleContainer(&settings, "/modules/\xC3\xA9");
    EXPECT_EQ(container.context, reinterpret_cast<void*>(0x1111));
    EngineCloseModuleContainer(&settings, &container);
    LoadedModule loader = AcquireLoaderModule(&settings);
    EXPECT_EQ(loader.context, reinterpret_cast<void*>(0x2222));
    ReleaseLoaderModule(&settings, &loader);

    const std::vector<RecordedCall>& calls = recordedCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].code, 26u);
    EXPECT_EQ(calls[0].path, u"/modules/\u00e9/");
    EXPECT_EQ(calls[1].code, 27u);
    EXPECT_EQ(calls[1].payload, &container);
    EXPECT_EQ(calls[2].code, 28u);
    EXPECT_EQ(calls[3].code, 29u);
    EXPECT_EQ(calls[3].payload, &loader);
    for (const RecordedCall& call : calls) {
        EXPECT_EQ(call.context, 77u);
    }
}

class UpdaterSignatureTest : public ::testing::Test {
protected:
    void TearDown() override { ClearUpdateTrustedKey(); }
};

TEST_F(UpdaterSignatureTest, ChecksSignedStreamsAgainstTheTrustedKey) {
    const std::string cert = pgp_test::pgpFixture("signer-rsa.cert");
    const std::string stream = cert + pgp_test::pgpFixture("rsa.gpg");
    const pgp_test::GpgLiteralData literal = pgp_test::gpgLiteralData("rsa.gpg");
    const std::string payload = pgp_test::pgpFixture("payload.bin");
    std::uint64_t offset = 1;
    std::uint64_t length = 1;

    // No key set: every check fails.
    EXPECT_FALSE(VerifySignedBuffer(stream.data(), stream.size(), &offset, &length));
    EXPECT_EQ(offset, 0u);

    const UpdateTrustedKey key = certifierKey();
    ASSERT_TRUE(SetUpdateTrustedKey(key));
    ASSERT_TRUE(VerifySignedBuffer(stream.data(), stream.size(), &offset, &length));
    EXPECT_EQ(offset, cert.size() + literal.payloadOffset());
    EXPECT_EQ(length, literal.length);
    EXPECT_EQ(stream.substr(offset, length), payload);

    test_support::TempFolder folder;
    const auto file = folder.addFile("signed.ver", stream);
    offset = length = 0;
    ASSERT_TRUE(VerifySignedFile(file.c_str(), &offset, &length));
    EXPECT_EQ(offset, cert.size() + literal.payloadOffset());
    EXPECT_EQ(length, payload.size());
    EXPECT_FALSE(VerifySignedFile((folder.path() / "missing").c_str(), &offset, &length));

    std::string flipped = stream;
    flipped[cert.size() + literal.payloadOffset() + 100] ^= 0x01;
    EXPECT_FALSE(VerifySignedBuffer(flipped.data(), flipped.size(), &offset, &length));
    EXPECT_EQ(length, 0u);

    // Another key, given as the verifier, does not vouch for the stream.
    UpdateTrustedKey other = key;
    other.keyId[7] ^= 0x01;
    EXPECT_FALSE(VerifySignedBuffer(stream.data(), stream.size(), &offset, &length, &other));
    EXPECT_TRUE(VerifySignedBuffer(stream.data(), stream.size(), &offset, &length, &key));

    // Only a 2048-bit RSA key can be set.
    UpdateTrustedKey shortKey = key;
    shortKey.modulus.resize(128);
    EXPECT_FALSE(SetUpdateTrustedKey(shortKey));
    ClearUpdateTrustedKey();
    EXPECT_FALSE(VerifySignedBuffer(stream.data(), stream.size(), &offset, &length));
}

}  // namespace
