#include "modules/NorvModulesFramework.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "legacy/ModuleServiceInstance.h"
#include "modules/FakeModuleLoader.h"
#include "modules/HostEntryTestModule.h"
#include "modules/HostServiceDispatcher.h"
#include "modules/ModuleManager.h"
#include "modules/ModulesFrameworkFixture.h"
#include "modules/ModulesUpdater.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

namespace sfs = std::filesystem;
using fake_module_loader::FakeLoaderState;
using modules_test::BoundedRun;
using modules_test::ModulesFrameworkFixture;

using ModulesFrameworkLoading = ModulesFrameworkFixture;

TEST_F(ModulesFrameworkLoading, LoadsTheLoaderThenEachModuleWithTheHostEntry) {
    make({40, 18});
    EXPECT_EQ(currentModule(), framework);
    EXPECT_EQ(framework->getLoaderModuleName(), "loader,confeng2_zoa,translator");
    ASSERT_TRUE(framework->loadModules());

    EXPECT_EQ(loader.calls, (std::vector<std::string>{"open 1", "3039 first", "3018 40 0x2800",
                                                      "3020 40", "3018 40 0x0", "60001 40 first",
                                                      "21500 40", "3018 18 0x2800", "3020 18",
                                                      "3018 18 0x0", "60001 18 first"}));
    EXPECT_EQ(loader.folder, u"/opt/hv/Modules/");
    EXPECT_EQ(loader.hostEntry, &HostServiceDispatcher);
    for (void* context : loader.instanceContexts) {
        EXPECT_EQ(context, reinterpret_cast<void*>(&HostServiceDispatcher));
    }
    EXPECT_EQ(reporting.messagesAt(ReportingLevelDebug),
              (std::vector<std::string>{"NORV Modules: loaded module loader (1.2.3 build 100)",
                                        "NORV Modules: loaded module confeng2_zoa (2.0 build 7)",
                                        "NORV Modules: loaded module translator (2.0 build 7)"}));
    // The probe opens were closed again; one instance per module stays.
    ASSERT_NE(instanceOf(40), nullptr);
    EXPECT_TRUE(instanceOf(40)->isOpen());
    EXPECT_EQ(loader.openInstances.size(), 2u);
}

TEST_F(ModulesFrameworkLoading, LoadingAgainReplacesTheLoaderAndEveryInstance) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    const void* firstHandle = instanceOf(40)->handle();
    loader.calls.clear();

    ASSERT_TRUE(framework->loadModules());
    EXPECT_EQ(loader.calls, (std::vector<std::string>{"3020 40", "close 1", "open 2", "3039 first",
                                                      "3018 40 0x2800", "3020 40", "3018 40 0x0",
                                                      "60001 40 first", "21500 40"}));
    EXPECT_NE(instanceOf(40)->handle(), firstHandle);
}

TEST_F(ModulesFrameworkLoading, WithoutModuleIdsOnlyTheLoaderLoads) {
    make({});
    EXPECT_EQ(framework->getLoaderModuleName(), "loader");
    EXPECT_TRUE(framework->loadModules());
    EXPECT_EQ(loader.calls, (std::vector<std::string>{"open 1", "3039 first"}));
    EXPECT_EQ(framework->findModuleManager(40), nullptr);
}

struct LoaderFailureCase {
    const char* name;
    void (*arrange)(FakeLoaderState&);
    bool loads;
};

class ModulesFrameworkLoaderFailures : public ModulesFrameworkFixture,
                                       public ::testing::WithParamInterface<LoaderFailureCase> {};

TEST_P(ModulesFrameworkLoaderFailures, LeaveNothingLoaded) {
    make({40});
    GetParam().arrange(loader);
    EXPECT_EQ(framework->loadModules(), GetParam().loads);
    const LoadedModule pinned = framework->acquireLoader();
    if (GetParam().loads) {
        EXPECT_NE(pinned.entry, nullptr);
        EXPECT_NE(instanceOf(40), nullptr);
    } else {
        EXPECT_EQ(pinned.context, nullptr);
        EXPECT_EQ(pinned.entry, nullptr);
        EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
                  std::vector<std::string>{"NORV Modules: failed loading module loader"});
        EXPECT_TRUE(loader.callsStartingWith("3018").empty());
        // The refused container was closed at once.
        EXPECT_EQ(loader.containersClosed, loader.containersHandedOut);
    }
    framework->releaseLoader(pinned);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModulesFrameworkLoaderFailures,
    ::testing::Values(
        LoaderFailureCase{"NoContainer", [](FakeLoaderState& s) { s.openFails = true; }, false},
        LoaderFailureCase{"NoEntryPoint", [](FakeLoaderState& s) { s.entryMissing = true; }, false},
        LoaderFailureCase{"HandoverRefused",
                          [](FakeLoaderState& s) { s.loaderHandoverAnswer = 3000; }, false},
        LoaderFailureCase{"HandoverAnswers7000",
                          [](FakeLoaderState& s) { s.loaderHandoverAnswer = 7000; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the module's create answer (3018) makes of loading: codes below 3000 and 3104 count as
// loaded, though only 0 installs an instance.
struct CreateAnswerCase {
    std::int32_t answer;
    bool loads;
    bool installed;
};

class ModulesFrameworkCreateAnswers : public ModulesFrameworkFixture,
                                      public ::testing::WithParamInterface<CreateAnswerCase> {};

TEST_P(ModulesFrameworkCreateAnswers, DecideWhetherTheModuleCountsAsLoaded) {
    // The translator has no start check, so its create answer alone decides.
    make({18, 40});
    loader.services[18].createAnswer = GetParam().answer;
    EXPECT_EQ(framework->loadModules(), GetParam().loads);
    EXPECT_EQ(instanceOf(18) != nullptr, GetParam().installed);
    if (GetParam().loads) {
        // Loading went on to the next module.
        EXPECT_NE(instanceOf(40), nullptr);
        EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
    } else {
        EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
                  std::vector<std::string>{"NORV Modules: failed loading module translator"});
        EXPECT_TRUE(loader.callsStartingWith("3018 40").empty());
    }
    if (!GetParam().installed) {
        EXPECT_EQ(loader.callsStartingWith("3018 18"), std::vector<std::string>{"3018 18 0x2800"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModulesFrameworkCreateAnswers,
    ::testing::Values(CreateAnswerCase{0, true, true}, CreateAnswerCase{1, true, false},
                      CreateAnswerCase{2999, true, false}, CreateAnswerCase{3104, true, false},
                      CreateAnswerCase{3000, false, false}, CreateAnswerCase{5000, false, false},
                      CreateAnswerCase{-1, false, false}));

TEST_F(ModulesFrameworkLoading, RefusedHandoverKeepsTheInstalledInstance) {
    make({59});
    auto* manager = framework->findModuleManager(59);  // loads before the loader: refused
    EXPECT_EQ(manager, nullptr);
    ASSERT_TRUE(framework->loadModules());
    ASSERT_NE(framework->findModuleManager(59), nullptr);
    const void* installed = instanceOf(59)->handle();

    // A new build whose instance refuses to take over from the installed one.
    loader.services[59].build = 8;
    loader.services[59].handoverAnswer = 3000;
    reporting.lines.clear();
    EXPECT_EQ(framework->findModuleManager(59), nullptr);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              std::vector<std::string>{"NORV Modules: failed loading module edrserver"});
    loader.services[59].handoverAnswer = 0;
    loader.services[59].build = 7;
    ASSERT_NE(framework->findModuleManager(59), nullptr);
    EXPECT_EQ(instanceOf(59)->handle(), installed);
}

TEST_F(ModulesFrameworkLoading, LazyModuleLoadsOnFirstRequestAndStaysCurrent) {
    make({40, 59});
    ASSERT_TRUE(framework->loadModules());
    EXPECT_EQ(reporting.messagesAt(ReportingLevelInfo).back(),
              "NORV Modules: edrserver will be lazy loaded");
    EXPECT_TRUE(loader.callsStartingWith("3018 59").empty());

    auto* manager = framework->findModuleManager(59);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->openFlags(), 0x40u);
    EXPECT_EQ(loader.callsStartingWith("3018 59"),
              (std::vector<std::string>{"3018 59 0x2840", "3018 59 0x40"}));
    const void* installed = manager->currentInstance()->handle();

    // Same build and alive (60006 answers 0): counted as loaded without a new install.
    EXPECT_EQ(framework->findModuleManager(59), manager);
    EXPECT_EQ(manager->currentInstance()->handle(), installed);
    EXPECT_EQ(loader.callsStartingWith("60001 59").size(), 1u);
    EXPECT_EQ(loader.callsStartingWith("60006 59").size(), 1u);

    // An instance that no longer answers alive is replaced.
    loader.services[59].aliveAnswer = 3000;
    EXPECT_EQ(framework->findModuleManager(59), manager);
    EXPECT_NE(manager->currentInstance()->handle(), installed);
    EXPECT_EQ(loader.callsStartingWith("60001 59"),
              (std::vector<std::string>{"60001 59 first", "60001 59 previous"}));

    EXPECT_EQ(framework->findModuleManager(18), nullptr);  // no manager: nothing loads
}

TEST_F(ModulesFrameworkLoading, FailedLazyLoadGivesNoManagerAndOnlyItsError) {
    make({59});
    ASSERT_TRUE(framework->loadModules());
    loader.services[59].createAnswer = 3001;
    reporting.lines.clear();
    EXPECT_EQ(framework->findModuleManager(59), nullptr);
    EXPECT_EQ(reporting.messages(),
              std::vector<std::string>{"NORV Modules: failed loading module edrserver"});
}

TEST_F(ModulesFrameworkLoading, DeferredVisitSeesEveryLoadedModuleAndUnloadsLazyOnes) {
    make({40, 18, 59});
    ASSERT_TRUE(framework->loadModules());
    loader.services[18].createAnswer = 3000;
    framework->unloadModules();
    ASSERT_FALSE(framework->loadModules());  // 18 now fails
    reporting.lines.clear();

    std::vector<std::string> visited;
    framework->loadDeferredModules([&](std::string_view name, INorvModulesFramework::Manager*& m) {
        visited.emplace_back(name);
        EXPECT_NE(m, nullptr);
        EXPECT_NE(m->currentInstance(), nullptr);
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"confeng2_zoa", "edrserver"}));
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              (std::vector<std::string>{"NORV Modules: failed loading module translator",
                                        "The modules were not loaded\n"}));
    // The lazy module is unloaded after its visit, the others stay.
    EXPECT_EQ(loader.callsStartingWith("3020 59").size(), 2u);  // probe and the visited one
    for (const auto& [handle, id] : loader.openInstances) {
        EXPECT_NE(id, 59);
    }
}

TEST_F(ModulesFrameworkLoading, LoaderServesForwardedHostCallsThroughTheSlot) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    const LoadedModule current = acquireCurrentModule();
    EXPECT_EQ(current.entry, &fake_module_loader::fakeLoaderEntry);
    releaseCurrentModule(current);

    // A module calling a loader number back through its host entry reaches the loader.
    EXPECT_EQ(host_entry_test::callForwarded(&HostServiceDispatcher, 3023, {}),
              fake_module_loader::kForwardedAnswer);
    EXPECT_EQ(loader.callsStartingWith("call "), std::vector<std::string>{"call 3023"});
}

TEST_F(ModulesFrameworkLoading, ClearedSlotRefusesEveryInstanceOpen) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    clearCurrentModule(framework);
    EXPECT_FALSE(framework);
    EXPECT_FALSE(currentModule());
    EXPECT_TRUE(loader.openInstances.empty());
    EXPECT_EQ(loader.containersClosed, 1);

    EXPECT_EQ(acquireCurrentModule().entry, nullptr);
    for (const std::int32_t service : {1, 18, 40, 59}) {
        ModuleServiceInstance instance(service, nullptr);
        EXPECT_FALSE(instance.open(0, nullptr));
        EXPECT_EQ(instance.lastResult(), 5000);
    }
}

using ModulesFrameworkLoaderPins = ModulesFrameworkFixture;

TEST_F(ModulesFrameworkLoaderPins, EmptyPairsTakeAndGiveBackNothing) {
    make({40});
    // No loader: nothing is pinned, so a reload does not wait.
    const LoadedModule none = framework->acquireLoader();
    EXPECT_EQ(none.context, nullptr);
    EXPECT_EQ(none.entry, nullptr);
    {
        BoundedRun reload([&] { EXPECT_TRUE(framework->loadModules()); });
        EXPECT_TRUE(reload.finishedWithin(std::chrono::seconds(10)));
    }

    // A pinned loader holds a reload off; giving back an empty pair does not let it go.
    const LoadedModule pinned = framework->acquireLoader();
    ASSERT_NE(pinned.entry, nullptr);
    framework->releaseLoader(LoadedModule{});
    {
        BoundedRun reload([&] { EXPECT_TRUE(framework->loadModules()); });
        EXPECT_FALSE(reload.finishedWithin(std::chrono::milliseconds(200)));
        framework->releaseLoader(pinned);
        EXPECT_TRUE(reload.finishedWithin(std::chrono::seconds(10)));
    }
}

TEST_F(ModulesFrameworkLoaderPins, AnOpenServiceInstanceHoldsOffAReload) {
    make({40});
    ASSERT_TRUE(framework->loadModules());
    ModuleServiceInstance user(40, nullptr);
    ASSERT_TRUE(user.open(0, nullptr));

    BoundedRun reload([&] { EXPECT_TRUE(framework->loadModules()); });
    EXPECT_FALSE(reload.finishedWithin(std::chrono::milliseconds(200)));
    EXPECT_EQ(loader.containersClosed, 0);
    user.close();
    EXPECT_TRUE(reload.finishedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(loader.containersClosed, 1);
}

TEST(ModulesFrameworkFolder, HoldsTheFolderWithOneTrailingSlash) {
    const struct {
        const char* given;
        std::u16string held;
    } cases[] = {
        {"/opt/hv/Modules", u"/opt/hv/Modules/"},
        {"/opt/hv/Modules/", u"/opt/hv/Modules/"},
        {"", u"/"},
        {"/opt/h\xc3\xa9/Modules", u"/opt/h\u00e9/Modules/"},
    };
    for (const auto& c : cases) {
        RecordingReporting reporting;
        auto framework =
            norv_modules_framework::createModulesFramework(&reporting, c.given, std::nullopt, {40});
        EXPECT_EQ(framework->getModulesDirectory(), c.held) << c.given;
        EXPECT_EQ(framework->getLoaderModuleName(), "loader,confeng2_zoa");
        clearCurrentModule(framework);
    }
}

TEST(ModulesFrameworkFolder, ListsKnownModulesAndLeavesUnknownIdsOut) {
    RecordingReporting reporting;
    auto framework = norv_modules_framework::createModulesFramework(&reporting, "/m", std::nullopt,
                                                                    {59, 7, 40, 18});
    EXPECT_EQ(framework->getLoaderModuleName(), "loader,edrserver,confeng2_zoa,translator");
    EXPECT_EQ(framework->findModuleManager(7), nullptr);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              std::vector<std::string>{"NORV Modules: no module is known by id 7"});
    clearCurrentModule(framework);
}

TEST(NorvModulesFramework, WithoutALoaderContainerLoadsNothingAndClearsTheSlot) {
    RecordingReporting reporting;
    test_support::TempDir dir;
    auto framework = norv_modules_framework::createModulesFramework(
        &reporting, dir.path() / "Modules", std::nullopt, {40});
    ASSERT_TRUE(framework);
    EXPECT_EQ(currentModule(), framework);
    EXPECT_FALSE(framework->loadModules());
    EXPECT_EQ(framework->findModuleManager(40)->currentInstance(), nullptr);
    EXPECT_EQ(reporting.messages(),
              (std::vector<std::string>{"NORV Modules: loading modules from \"" +
                                            (dir.path() / "Modules").string() + "\"",
                                        "NORV Modules: failed loading module loader"}));

    std::weak_ptr<INorvModulesFramework> watch = framework;
    clearCurrentModule(framework);
    EXPECT_FALSE(framework);
    EXPECT_FALSE(currentModule());
    EXPECT_TRUE(watch.expired());

    // An empty holder only empties the slot.
    setCurrentModule(
        norv_modules_framework::createModulesFramework(&reporting, dir.path(), std::nullopt, {}));
    std::shared_ptr<INorvModulesFramework> empty;
    clearCurrentModule(empty);
    EXPECT_FALSE(currentModule());
}

TEST(NorvModulesFramework, CopiesShippedModulesOverTheFolder) {
    RecordingReporting reporting;
    test_support::TempDir dir;
    const auto shipped = dir.path() / "shipped";
    const auto modules = dir.path() / "a&\"b" / "Modules";
    sfs::create_directories(shipped / "sub");
    test_support::writeFile(shipped / "m.bin", "new");
    test_support::writeFile(shipped / "sub" / "n.bin", "n");
    sfs::create_directories(modules);
    test_support::writeFile(modules / "m.bin", "old");

    auto framework =
        norv_modules_framework::createModulesFramework(&reporting, modules, shipped, {40});
    EXPECT_EQ(test_support::readFile(modules / "m.bin"), "new");
    EXPECT_EQ(test_support::readFile(modules / "sub" / "n.bin"), "n");
    const std::string quotedModules = "\"" + (dir.path() / "a&&&\"b" / "Modules").string() + "\"";
    EXPECT_EQ(reporting.messages().front(),
              "Modules successfully copied \"" + shipped.string() + "\" -> " + quotedModules);

    // A shipped folder that is not there is logged and the framework is still made.
    RecordingReporting failed;
    auto second =
        norv_modules_framework::createModulesFramework(&failed, modules, dir.path() / "none", {40});
    EXPECT_TRUE(second);
    ASSERT_FALSE(failed.messagesAt(ReportingLevelError).empty());
    EXPECT_EQ(failed.messagesAt(ReportingLevelError)[0].rfind("Failed copying static modules", 0),
              0u);
    clearCurrentModule(second);
    framework.reset();
}

TEST(ModulesUpdater, WithoutAModulesFolderNothingIsDownloaded) {
    RecordingReporting reporting;
    EXPECT_FALSE(updateAndLoadModules(&reporting, nullptr, ModulesUpdaterSettings{}));
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
}

}  // namespace
