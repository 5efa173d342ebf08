#include "modules/ModuleExportsBase.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "modules/EdrServerModuleExports.h"
#include "modules/ModuleCalls.h"
#include "modules/ModulesFrameworkFixture.h"
#include "modules/TranslatorExports.h"

namespace {

using modules_test::BoundedRun;
using modules_test::ModulesFrameworkFixture;
using Manager = ModuleExportsBase::Manager;

// A wrapper that only pins, for the base's own behaviour.
class PinningExports final : public ModuleExportsBase {
public:
    using ModuleExportsBase::ModuleExportsBase;
};

// Whether the manager's lock can be taken exclusive within the bound, that is whether no
// wrapper holds it any more. The attempt runs on its own thread, so a leaked hold fails the
// test instead of hanging it.
bool exclusiveLockFree(Manager& manager) {
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    std::thread([&manager, taken] {
        manager.lock().lockExclusive();
        manager.lock().unlock();
        taken->set_value();
    }).detach();
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Records the code and four argument slots of the last call.
std::vector<std::uint64_t> seenCallSlots;
__attribute__((ms_abi)) std::int32_t recordingCallTarget(std::uint32_t code, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    seenCallSlots = {code};
    for (int index = 0; index < 4; ++index) {
        seenCallSlots.push_back(__builtin_va_arg(arguments, std::uint64_t));
    }
    __builtin_ms_va_end(arguments);
    return 2999;
}

TEST(ModuleExportsPinning, AWrapperHoldsTheLockUntilItOrItsMoveTargetGoes) {
    {
        PinningExports none(nullptr);
        EXPECT_FALSE(none.isAvailable());
    }
    Manager manager(40, nullptr, 0);
    {
        PinningExports notLoaded(&manager);
        EXPECT_FALSE(notLoaded.isAvailable());
    }
    EXPECT_TRUE(exclusiveLockFree(manager));

    auto source = std::make_unique<PinningExports>(&manager);
    auto target = std::make_unique<PinningExports>(std::move(*source));
    source.reset();  // moved from: gives nothing back
    BoundedRun writer([&] {
        manager.lock().lockExclusive();
        manager.lock().unlock();
    });
    EXPECT_FALSE(writer.finishedWithin(std::chrono::milliseconds(200)));
    target.reset();
    EXPECT_TRUE(writer.finishedWithin(std::chrono::seconds(5)));
}

TEST(ModuleCallFunctions, AMissingFunctionAnswers7015AndWidthsReachTheModule) {
    EXPECT_EQ(ConfengModuleCall<21517>::call(nullptr), kModuleEntryMissing);
    EXPECT_EQ(ConfengModuleCall<21526>::call(nullptr, 1, 2, 3, 4, 5), kModuleEntryMissing);
    EXPECT_EQ(TranslatorModuleCall<18017>::call(nullptr, 1, 2, 3, 4), kModuleEntryMissing);

    const ModuleEntryPoint recorder = &recordingCallTarget;
    // A narrow argument arrives as its own value in a full slot, not with a neighbour's bits.
    EXPECT_EQ(TranslatorModuleCall<18012>::call(recorder, 0xAB, 0x01, 0x1122334455667788u, 9),
              2999);
    EXPECT_EQ(seenCallSlots,
              (std::vector<std::uint64_t>{18012, 0xAB, 0x01, 0x1122334455667788u, 9}));
    EXPECT_EQ(ConfengModuleCall<21514>::call(recorder, 7, 0xFFFFFFFFu, 3), 2999);
    EXPECT_EQ(seenCallSlots[0], 21514u);
    EXPECT_EQ(seenCallSlots[2] & 0xFFFFFFFFu, 0xFFFFFFFFu);
}

TEST(UpdaterStateNames, EveryStateAndAnythingElse) {
    const std::pair<int, const char*> cases[] = {
        {0, "ready"},    {1, "preparing"}, {2, "downloading"}, {3, "updating"}, {4, "updating"},
        {6, "updating"}, {7, "updated"},   {8, "unknown"},     {-1, "unknown"},
    };
    for (const auto& [state, name] : cases) {
        EXPECT_EQ(updaterStateName(state), name) << state;
    }
}

// ---- version queries, over the framework and its fake loader ----

using ModuleVersionQueries = ModulesFrameworkFixture;

TEST_F(ModuleVersionQueries, TheLoadersNumberIsTheLeadingDecimalOfItsText) {
    struct VersionCase {
        const char16_t* text;
        std::uint32_t number;
    };
    const VersionCase cases[] = {
        {u"1946.8.3", 1946}, {u"v1946", 0}, {u"99999999999.1", 0}, {u"", 0}, {u"7", 7},
    };
    make({40});
    ASSERT_TRUE(framework->loadModules());
    for (const auto& c : cases) {
        loader.loaderVersion = c.text;
        const auto version = readLoaderVersion();
        ASSERT_TRUE(version);
        EXPECT_EQ(version->text, utils::utf16ToUtf8(c.text));
        EXPECT_EQ(version->number, c.number) << version->text;
        EXPECT_EQ(version->build, 100u);
    }
    loader.loaderVersionMissing = true;
    EXPECT_FALSE(readLoaderVersion());
    framework->unloadModules();
    EXPECT_FALSE(readLoaderVersion());
}

TEST_F(ModuleVersionQueries, AModulesVersionComesFromTheCurrentLoader) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    Manager& manager = *framework->findModuleManager(40);
    {
        PinningExports pin(&manager);
        const auto version = readModuleVersion(manager);
        ASSERT_TRUE(version);
        EXPECT_EQ(version->text, "2.0");
        EXPECT_EQ(version->number, 1946u);
        EXPECT_EQ(version->build, 7u);
        loader.services[40].versionAnswer = 3000;
        EXPECT_FALSE(readModuleVersion(manager));
    }
    loader.services[40].versionAnswer = 0;
    framework->unloadModules();
    EXPECT_FALSE(readModuleVersion(manager));
}

TEST_F(ModuleVersionQueries, AnEngineThatRefusesTheHostIsUnloadedAgain) {
    loader.services[40].initializeAnswer = 3000;
    make({40});
    EXPECT_FALSE(framework->loadModules());
    EXPECT_EQ(loader.callsStartingWith("21500"), std::vector<std::string>{"21500 40"});
    EXPECT_TRUE(loader.openInstances.empty());
    EXPECT_EQ(reporting.messagesAt(ReportingLevelInfo).back(),
              "NORV Modules: failed initializing module confeng2_zoa");
}

// ---- the translator ----

using TranslatorModule = ModulesFrameworkFixture;

TEST_F(TranslatorModule, TextsOfAnyLengthAndEmptySuccessDifferFromFailure) {
    make({18});
    ASSERT_TRUE(framework->loadModules());
    struct TranslateCase {
        std::u16string translation;
        std::int32_t answer;
        std::optional<std::string> expected;
    };
    const TranslateCase cases[] = {
        // 13 UTF-16 units, one a surrogate pair: held on the module string's heap.
        {u"Überprüfung \U0001F600", 0, "Überprüfung \U0001F600"},
        {u"kurz", 2999, "kurz"},
        {u"", 0, ""},
        {u"ignored", 3000, std::nullopt},
    };
    for (const auto& c : cases) {
        loader.services[18].translation = c.translation;
        loader.services[18].translateAnswer = c.answer;
        TranslatorExports translator(framework.get());
        EXPECT_EQ(translator.translateText(-5000000000, 0x407), c.expected);
        const auto wide = translator.translateTextWide(-5000000000, 0x407);
        EXPECT_EQ(wide.has_value(), c.expected.has_value());
    }
    EXPECT_EQ(loader.callsStartingWith("18017").front(), "18017 18 -5000000000 1031 1");

    loader.services[18].queriedValue = 0x1234;
    EXPECT_EQ(TranslatorExports(framework.get()).queryValue(3, 0x100000000u), 0x1234u);
    EXPECT_EQ(loader.callsStartingWith("18014").back(), "18014 18 3 4294967296");
}

TEST_F(TranslatorModule, WithoutAManagerNothingIsCalled) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    TranslatorExports translator(framework.get());
    EXPECT_FALSE(translator.isAvailable());
    EXPECT_FALSE(translator.translateText(1, 0x409));
    EXPECT_FALSE(translator.translateTextWide(1, 0x409));
    EXPECT_EQ(translator.queryValue(1, 2), 0u);
    EXPECT_TRUE(TranslatorExports(nullptr).translateText(1, 0x409) == std::nullopt);
    EXPECT_TRUE(loader.callsStartingWith("180").empty());
}

// ---- the server module's XML resources ----

// What the module's producer stores: the inverse of the agent's unscrambling, written from its
// description (each byte XORed with 0x5C, then rotated left by three bits).
std::string scrambledResource(const std::string& plain) {
    std::string stored;
    for (const char c : plain) {
        const auto mixed = static_cast<unsigned char>(static_cast<unsigned char>(c) ^ 0x5C);
        stored += static_cast<char>(static_cast<unsigned char>((mixed << 3) | (mixed >> 5)));
    }
    return stored;
}

using ServerModuleResources = ModulesFrameworkFixture;

TEST_F(ServerModuleResources, OnlyAWellFormedResourceGivesADocument) {
    auto& resources = loader.services[59].resources;
    resources[1] = scrambledResource(
        "<?xml version=\"1.0\"?><!-- kept --><rules count=\"2\"><rule id=\"a\"/></rules>");
    resources[2] = "";
    resources[3] = scrambledResource("<rules><rule></rules>");
    make({59});
    ASSERT_TRUE(framework->loadModules());

    EdrServerModuleExports exports(framework.get());
    ASSERT_TRUE(exports.isAvailable());
    EXPECT_EQ(exports.moduleBuild(), 7u);
    const pugi::xml_document good = exports.loadXmlResource(1);
    EXPECT_STREQ(good.child("rules").attribute("count").value(), "2");
    EXPECT_STREQ(good.child("rules").child("rule").attribute("id").value(), "a");
    EXPECT_EQ(good.first_child().type(), pugi::node_comment);
    for (const std::uint32_t id : {2u, 3u, 4u}) {
        EXPECT_FALSE(exports.loadXmlResource(id).first_child()) << id;
    }
    // Every resource handed out was given back, the empty one was never found.
    EXPECT_EQ(loader.callsStartingWith("3033").size(), 2u);
    EXPECT_EQ(loader.releasedResources.front(), resources[1].data());
}

TEST_F(ServerModuleResources, WithoutTheModuleEveryAnswerIsEmpty) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    EdrServerModuleExports exports(framework.get());
    EXPECT_FALSE(exports.isAvailable());
    EXPECT_EQ(exports.moduleBuild(), 0u);
    EXPECT_FALSE(exports.loadXmlResource(1).first_child());
    EXPECT_FALSE(exports.getResource(1, 1).found());
    EXPECT_TRUE(loader.callsStartingWith("3032").empty());
}

TEST_F(ServerModuleResources, TheLazyModuleClosesOnlyWhenItsLastWrapperGoes) {
    loader.services[59].resources[1] = scrambledResource("<a/>");
    make({59});
    ASSERT_TRUE(framework->loadModules());
    EXPECT_TRUE(loader.openInstances.empty());  // announced, not loaded

    std::promise<void> firstMade;
    std::promise<void> firstGoing;
    std::promise<void> secondMade;
    BoundedRun firstHolder([&] {
        auto first = std::make_unique<EdrServerModuleExports>(framework.get());
        firstMade.set_value();
        secondMade.get_future().wait();
        firstGoing.set_value();
        first.reset();  // waits here until the second wrapper is gone
    });
    ASSERT_EQ(firstMade.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto second = std::make_unique<EdrServerModuleExports>(framework.get());
    const std::size_t closesBefore = loader.callsStartingWith("3020 59").size();
    secondMade.set_value();
    ASSERT_EQ(firstGoing.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(firstHolder.finishedWithin(std::chrono::milliseconds(200)));

    // The second wrapper still reaches an open instance.
    EXPECT_EQ(loader.callsStartingWith("3020 59").size(), closesBefore);
    ASSERT_TRUE(second->isAvailable());
    EXPECT_TRUE(second->loadXmlResource(1).child("a"));
    EXPECT_EQ(loader.openInstances.size(), 1u);

    second.reset();
    EXPECT_TRUE(firstHolder.finishedWithin(std::chrono::seconds(5)));
    EXPECT_EQ(loader.callsStartingWith("3020 59").size(), closesBefore + 1);
    EXPECT_TRUE(loader.openInstances.empty());
}

}  // namespace
