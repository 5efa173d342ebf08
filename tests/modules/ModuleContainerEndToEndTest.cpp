// The module container loader end to end, with the host-services entry the agent hands out and
// a module that clang compiled for the Windows x64 target and lld-link linked
// (tests/data/legacy/container_test_module.c, lifted by make_clang_module.py and signed by gpg).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/platform/MappingProtection.h"
#include "legacy/platform/ModuleContainer.h"
#include "legacy/platform/OsCodeRegion_control.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "modules/HostServiceDispatcher.h"
#include "modules/NorvModulesFramework.h"
#include "support/FileTestSupport.h"
#include "support/MockReporting.h"

namespace {

using signed_container_test::fixture;

// What the module records, laid out as container_test_module.c declares it.
struct ClangModuleState {
    ModuleInterface iface;
    std::uint64_t entryArguments[7];
    const char16_t* probeName;
    const ClangModuleState* self;
    std::uint64_t platformResult;
    std::uint32_t platformValues[2];
    std::uint64_t serviceCount;
    std::uint64_t serviceIds[8];
    std::uint64_t openResult;
    std::uint64_t readResult;
    std::uint64_t closeResult;
    std::uint64_t bytesRead;
    unsigned char dataHead[32];
    unsigned char fileHead[64];
    char16_t path[512];
};

// The text the module's ".mdata" section holds, with its terminator.
const std::string kClangModuleData("data section of the clang-built module", 39);
const std::string kClangModuleProbeText = "read through the host file services\n";

class ClangModuleContainer : public ::testing::Test {
protected:
    static std::string signedModule() { return fixture("pgp/signed/clang-module.dat.gpg"); }
    static std::string certifiedSigner() { return fixture("pgp/signer-rsa.cert"); }

    void install(const std::string& bytes) const { folder_.addFile("vx000_64.dat", bytes); }

    signed_container_test::ScopedTestTrust trust_;
    test_support::TempFolder folder_;
    std::u16string folderText_ = [this] {
        const std::string path = folder_.path().string() + "/";
        return std::u16string(path.begin(), path.end());
    }();
};

TEST_F(ClangModuleContainer, StartsRelocatedThroughTheHostEntryAndReadsAFile) {
    folder_.addFile("probe.txt", kClangModuleProbeText);
    install(certifiedSigner() + signedModule());
    const std::uint64_t regionsBefore = legacy_control::codeRegionsCreated();
    ModuleContainerHandle handle = OpenModuleContainer(&HostServiceDispatcher, folderText_.c_str());
    ModuleContainerContext* context = GetModuleContainerContext(&handle);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(handle.serviceEntry, nullptr);
    EXPECT_EQ(legacy_control::codeRegionsCreated(), regionsBefore + 1);

    const auto base = reinterpret_cast<std::uintptr_t>(context->codeBase);
    const std::uintptr_t readOnly = base + context->info.codeSize;
    const std::uintptr_t writable = readOnly + context->info.readOnlySize;
    const std::uintptr_t end = writable + context->info.writableSize;
    const auto at = reinterpret_cast<std::uintptr_t>(context->moduleInterface);
    ASSERT_TRUE(at >= writable && at + sizeof(ClangModuleState) <= end) << std::hex << at;
    const auto* state = reinterpret_cast<const ClangModuleState*>(context->moduleInterface);

    // Both pointers the linker wrote absolute now hold addresses inside the region.
    EXPECT_EQ(state->self, state);
    const auto name = reinterpret_cast<std::uintptr_t>(state->probeName);
    ASSERT_TRUE(name >= readOnly && name < writable) << std::hex << name;
    EXPECT_EQ(std::u16string(state->probeName), u"probe.txt");
    EXPECT_EQ(test_support::mappingProtection(context->codeBase), "r-xp");
    EXPECT_EQ(test_support::mappingProtection(state->probeName), "r--p");
    EXPECT_EQ(test_support::mappingProtection(state), "rw-p");

    // The entry point's seven arguments, and the host entry working during initialisation.
    const std::uint64_t expectedArguments[7] = {
        0,
        reinterpret_cast<std::uintptr_t>(&context->moduleInterface),
        reinterpret_cast<std::uintptr_t>(context->data),
        context->dataSize,
        reinterpret_cast<std::uintptr_t>(&HostServiceDispatcher),
        0x8000,
        0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(state->entryArguments[i], expectedArguments[i]) << "argument " << i;
    }
    ASSERT_EQ(context->dataSize, kClangModuleData.size());
    EXPECT_EQ(std::string(static_cast<const char*>(context->data), context->dataSize),
              kClangModuleData);
    EXPECT_EQ(std::memcmp(state->dataHead, kClangModuleData.data(), sizeof state->dataHead), 0);
    EXPECT_EQ(state->platformResult, 0u);
    EXPECT_EQ(state->platformValues[0], 3u);
    EXPECT_EQ(state->platformValues[1], 5747u);

    // 3023 with the folder, which the module used to read a file through the host entry that
    // the loader wrote into its interface.
    EXPECT_EQ(state->iface.hostServices, &HostServiceDispatcher);
    ASSERT_EQ(state->serviceCount, 1u);
    EXPECT_EQ(state->serviceIds[0], kModuleServiceStarted);
    EXPECT_EQ(std::u16string(state->path), folderText_ + u"probe.txt");
    EXPECT_EQ(state->openResult, 0u);
    EXPECT_EQ(state->readResult, 0u);
    EXPECT_EQ(state->closeResult, 0u);
    ASSERT_EQ(state->bytesRead, kClangModuleProbeText.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(state->fileHead), state->bytesRead),
              kClangModuleProbeText);

    char description[60];
    std::snprintf(description, sizeof description, "%12s=0x%p,0x%x,0x%x", "clangmodule",
                  reinterpret_cast<void*>(base - 0x1000), 0x22u, 0x33u);
    EXPECT_STREQ(context->description, description);

    // The handle's entry is the module's service entry.
    EXPECT_EQ(invokeModuleFunction(handle.serviceEntry, module_function::kQueryInstanceInformation,
                                   nullptr),
              0);
    ASSERT_EQ(state->serviceCount, 2u);
    EXPECT_EQ(state->serviceIds[1], module_function::kQueryInstanceInformation);
    CloseModuleContainer(&handle);
}

TEST_F(ClangModuleContainer, NotGenuineContainersGive6000AndNeverAnyCodeRegion) {
    const std::string content = fixture("modules/clang-module.dat");
    const std::string stream = signedModule();
    const std::size_t payload = stream.find(content);
    ASSERT_NE(payload, std::string::npos);
    // The 256 bytes at the payload's start are covered by no CRC: only the signature
    // guards them.
    std::string unreadByteFlipped = stream;
    unreadByteFlipped[payload + 100] ^= 0x01;
    std::string signatureByteFlipped = stream;
    signatureByteFlipped.back() ^= 0x01;

    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"the bare content, unsigned", content},
        {"signed by a signer the certifier never certified",
         fixture("pgp/signer-rsa-uncertified.cert") + stream},
        {"one unread payload byte flipped", certifiedSigner() + unreadByteFlipped},
        {"one signature byte flipped", certifiedSigner() + signatureByteFlipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.file);
        const std::uint64_t regionsBefore = legacy_control::codeRegionsCreated();
        ModuleContainerContext context{};
        EXPECT_EQ(LoadModuleContainer(folderText_.c_str(), &context, &HostServiceDispatcher,
                                      nullptr, nullptr),
                  module_container_result::kDamaged);
        EXPECT_EQ(legacy_control::codeRegionsCreated(), regionsBefore);
        EXPECT_FALSE(context.loaded);
        EXPECT_EQ(context.moduleInterface, nullptr);
        const ModuleContainerHandle handle =
            OpenModuleContainer(&HostServiceDispatcher, folderText_.c_str());
        EXPECT_EQ(handle.context, nullptr);
        EXPECT_EQ(handle.serviceEntry, nullptr);
        EXPECT_EQ(legacy_control::codeRegionsCreated(), regionsBefore);
    }
}

// The modules framework takes the container as its loader: the folder it was made for reaches
// the module with 3023, the module reads through the host entry, and the new loader is told of
// its predecessor (3039, none here) before it is installed.
TEST_F(ClangModuleContainer, TheModulesFrameworkLoadsItAsItsLoader) {
    folder_.addFile("probe.txt", kClangModuleProbeText);
    install(certifiedSigner() + signedModule());
    RecordingReporting reporting;
    std::shared_ptr<INorvModulesFramework> framework =
        norv_modules_framework::createModulesFramework(
            &reporting, std::filesystem::path(folder_.path().string()), std::nullopt, {});
    ASSERT_NE(framework, nullptr);
    ASSERT_TRUE(framework->loadModules());

    const LoadedModule loader = framework->acquireLoader();
    ASSERT_NE(loader.context, nullptr);
    const auto* context = static_cast<const ModuleContainerContext*>(loader.context);
    const auto* state = reinterpret_cast<const ClangModuleState*>(context->moduleInterface);
    ASSERT_GE(state->serviceCount, 2u);
    EXPECT_EQ(state->serviceIds[0], kModuleServiceStarted);
    EXPECT_EQ(state->serviceIds[1], 3039u);
    EXPECT_EQ(std::u16string(state->path), folderText_ + u"probe.txt");
    EXPECT_EQ(state->readResult, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(state->fileHead), state->bytesRead),
              kClangModuleProbeText);
    framework->releaseLoader(loader);

    const std::vector<std::string> debug = reporting.messagesAt(ReportingLevelDebug);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
        return line.rfind("NORV Modules: loaded module loader (", 0) == 0;
    })) << testing::PrintToString(debug);
    clearCurrentModule(framework);
}

// A container that is not genuine leaves the framework without a loader: loadModules answers
// false with its Error line, and no byte of the container was ever mapped executable.
TEST_F(ClangModuleContainer, TheModulesFrameworkRefusesAnUnsignedLoader) {
    install(fixture("modules/clang-module.dat"));
    RecordingReporting reporting;
    const std::uint64_t regionsBefore = legacy_control::codeRegionsCreated();
    std::shared_ptr<INorvModulesFramework> framework =
        norv_modules_framework::createModulesFramework(
            &reporting, std::filesystem::path(folder_.path().string()), std::nullopt, {});
    ASSERT_NE(framework, nullptr);
    EXPECT_FALSE(framework->loadModules());
    EXPECT_EQ(legacy_control::codeRegionsCreated(), regionsBefore);
    const LoadedModule loader = framework->acquireLoader();
    EXPECT_EQ(loader.context, nullptr);
    framework->releaseLoader(loader);
    const std::vector<std::string> errors = reporting.messagesAt(ReportingLevelError);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "NORV Modules: failed loading module loader"),
              errors.end())
        << testing::PrintToString(errors);
    clearCurrentModule(framework);
}

}  // namespace
