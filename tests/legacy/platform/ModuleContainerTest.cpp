// The module container loader on containers that make_module_containers.py wrote and gpg
// signed: the header, record and descriptor checks, sections, relocations, the limits a
// container is held to, and starting the hand-assembled module in them.

#include "legacy/platform/ModuleContainer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/platform/MappingProtection.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "support/FileTestSupport.h"

namespace {

namespace mcr = module_container_result;
using signed_container_test::fixture;

__attribute__((ms_abi)) std::int32_t noHostServices(std::uint32_t, ...) {
    return 5000;
}

// Where the hand-assembled module keeps its state: the interface, the last service id,
// then the two relocation targets (0x111 and 0x222 before relocation).
std::uint32_t lastServiceId(const ModuleContainerContext* context) {
    std::uint32_t id = 0;
    std::memcpy(&id, reinterpret_cast<const unsigned char*>(context->moduleInterface) + 24, 4);
    return id;
}

std::uint64_t marker(const ModuleContainerContext* context, int index) {
    std::uint64_t value = 0;
    std::memcpy(&value,
                reinterpret_cast<const unsigned char*>(context->moduleInterface) + 32 + 8 * index,
                8);
    return value;
}

class ModuleContainerTest : public ::testing::Test {
protected:
    // The case's signed container as the folder's "vx000_64.dat".
    void install(const std::string& name, bool sign = true) {
        std::string bytes =
            sign ? fixture("pgp/signer-rsa.cert") + fixture("pgp/signed/" + name + ".dat.gpg")
                 : fixture("modules/" + name + ".dat");
        folder_.addFile("vx000_64.dat", bytes);
    }
    std::uint32_t load(ModuleContainerContext* context) {
        return LoadModuleContainer(folderText_.c_str(), context, &noHostServices, nullptr, nullptr);
    }

    signed_container_test::ScopedTestTrust trust_;
    test_support::TempFolder folder_;
    std::u16string folderText_ = [this] {
        const std::string path = folder_.path().string() + "/";
        return std::u16string(path.begin(), path.end());
    }();
};

struct LoadCase {
    const char* name;
    std::uint32_t result;
};

TEST_F(ModuleContainerTest, ContainersLoadOrFailAsTheirDamageSays) {
    const LoadCase cases[] = {
        {"good", 0},
        {"flags-6", 0},
        {"flags-0fffff2", 0},
        {"unpacked-skipped", 0},  // UNPC/UNPR point far beyond the file: never read
        {"unknown-tag", 0},
        {"relo-replaced", 0},
        {"flags-1", mcr::kDamaged},
        {"flags-3", mcr::kDamaged},
        {"flags-10000002", mcr::kDamaged},
        {"version-4-bad-crc", mcr::kWrongVersion},  // the version is tested before the CRC
        {"magic-bit", mcr::kDamaged},
        {"header-crc", mcr::kDamaged},
        {"info-crc", mcr::kDamaged},
        {"descriptor-crc", mcr::kDamaged},
        {"unknown-tag-bad-crc", mcr::kDamaged},
        {"zlib-bad-crc", mcr::kDamaged},
        {"zlib-short", mcr::kDamaged},   // CRC matches the zeroed tail: zlib's size decides
        {"zlib-broken", mcr::kDamaged},  // truncated stream
        {"relo-outside", mcr::kDamaged},
        {"relo-huge", mcr::kDamaged},
        {"code-too-big", mcr::kDamaged},
        {"two-code", mcr::kDamaged},
        {"no-code", mcr::kDamaged},
        {"no-null", mcr::kDamaged},  // the descriptor walk ends at the payload's end
        {"refuses", mcr::kRefused},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.name);
        ModuleContainerContext context{};
        EXPECT_EQ(load(&context), c.result);
        EXPECT_EQ(context.loaded, c.result == 0);
        if (c.result != 0) {
            EXPECT_EQ(context.region, nullptr);
            EXPECT_EQ(context.data, nullptr);
            EXPECT_EQ(context.codeBase, nullptr);
        }
        UnloadModuleContainer(&context);
    }
}

TEST_F(ModuleContainerTest, StartedModuleIsRelocatedProtectedAndTold3023) {
    install("good");
    ModuleContainerHandle handle = OpenModuleContainer(&noHostServices, folderText_.c_str());
    ModuleContainerContext* context = GetModuleContainerContext(&handle);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(handle.serviceEntry, nullptr);
    const auto base = reinterpret_cast<std::uintptr_t>(context->codeBase);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(context->moduleInterface), base + 4096);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(handle.serviceEntry), base + 0x40);
    EXPECT_EQ(context->moduleInterface->hostServices, &noHostServices);
    EXPECT_EQ(lastServiceId(context), kModuleServiceStarted);
    EXPECT_EQ(marker(context, 0), base + 0x111);
    EXPECT_EQ(marker(context, 1), base + 0x222);
    EXPECT_EQ(test_support::mappingProtection(context->codeBase), "r-xp");
    EXPECT_EQ(test_support::mappingProtection(context->moduleInterface), "rw-p");

    const std::string data(static_cast<const char*>(context->data), context->dataSize);
    std::string expectedData;
    for (int i = 0; i < 40; ++i) {
        expectedData += "module data ";
    }
    EXPECT_EQ(data, expectedData);
    EXPECT_EQ(std::u16string(GetModuleContainerVersion(&handle)), u"5.0.1234");
    EXPECT_EQ(GetModuleContainerBuild(&handle), 1234u);
    char expectedDescription[60];
    std::snprintf(expectedDescription, sizeof(expectedDescription), "%12s=0x%p,0x%x,0x%x", "vxcore",
                  reinterpret_cast<void*>(base - 0x1000), 0x22u, 0x33u);
    EXPECT_STREQ(context->description, expectedDescription);

    ModuleInfo info{};
    for (const std::uint32_t stamp : {211u, 213u}) {
        info.size = stamp;
        EXPECT_EQ(GetModuleContainerInfo(context, &info), 5000u);
    }
    info.size = kModuleInfoSize;
    ASSERT_EQ(GetModuleContainerInfo(context, &info), 0u);
    EXPECT_EQ(std::u16string(info.version), u"5.0.1234");
    EXPECT_EQ(info.build, 1234u);
    EXPECT_EQ(info.flag1, 7);
    EXPECT_EQ(info.flag2, 9);
    EXPECT_EQ(info.flag3, 0x0A0B);
    EXPECT_EQ(std::memcmp(info.ident, "IDENT-01", 8), 0);

    // A second load into the busy context changes nothing.
    void* const region = context->region;
    EXPECT_EQ(load(context), mcr::kBusy);
    EXPECT_EQ(context->region, region);
    EXPECT_TRUE(context->initialised);

    EXPECT_EQ(UnloadModuleContainer(context), 0u);
    EXPECT_FALSE(context->loaded);
    EXPECT_EQ(context->codeBase, nullptr);
    EXPECT_EQ(GetModuleContainerInfo(context, &info), 5000u);
    CloseModuleContainer(&handle);
}

TEST_F(ModuleContainerTest, RelocationTableIsReadInWholeOffsets) {
    install("relo-3");
    ModuleContainerContext context{};
    ASSERT_EQ(load(&context), 0u);
    EXPECT_EQ(marker(&context, 0), 0x111u);
    EXPECT_EQ(marker(&context, 1), 0x222u);
    UnloadModuleContainer(&context);

    install("relo-9");
    ASSERT_EQ(load(&context), 0u);
    const auto base = reinterpret_cast<std::uintptr_t>(context.codeBase);
    EXPECT_EQ(marker(&context, 0), base + 0x111);
    EXPECT_EQ(marker(&context, 1), base + 0x222);
    UnloadModuleContainer(&context);
}

TEST_F(ModuleContainerTest, NotGenuineContainersAreNeverMapped) {
    ModuleContainerContext context{};
    install("good", false);
    EXPECT_EQ(load(&context), mcr::kDamaged);

    std::string tampered = fixture("pgp/signer-rsa.cert") + fixture("pgp/signed/good.dat.gpg");
    tampered[tampered.size() / 2] ^= 0x01;
    folder_.addFile("vx000_64.dat", tampered);
    EXPECT_EQ(load(&context), mcr::kDamaged);
    EXPECT_EQ(context.region, nullptr);

    // Without trust nothing verifies.
    install("good");
    ClearSignedContainerTrust();
    EXPECT_EQ(load(&context), mcr::kDamaged);
}

TEST_F(ModuleContainerTest, OpenFailuresReturnTwoNulls) {
    install("refuses");
    ModuleContainerHandle handle = OpenModuleContainer(&noHostServices, folderText_.c_str());
    EXPECT_EQ(handle.context, nullptr);
    EXPECT_EQ(handle.serviceEntry, nullptr);
    CloseModuleContainer(&handle);  // a null context is ignored

    ModuleContainerContext context{};
    EXPECT_EQ(LoadModuleContainer(nullptr, &context, &noHostServices, nullptr, nullptr), 7010u);
    const std::u16string missing = folderText_ + u"missing/";
    EXPECT_EQ(LoadModuleContainer(missing.c_str(), &context, &noHostServices, nullptr, nullptr),
              mcr::kOpenFailed);
    const std::u16string tooLong(1020, u'a');
    EXPECT_EQ(LoadModuleContainer(tooLong.c_str(), &context, &noHostServices, nullptr, nullptr),
              mcr::kOpenFailed);
}

}  // namespace
