#include "modules/NorvModulesFramework.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "modules/ModulesUpdater.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

namespace sfs = std::filesystem;

TEST(NorvModulesFramework, LoadsNothingAndLeavesTheSlotEmptyWhenCleared) {
    RecordingReporting reporting;
    test_support::TempDir dir;
    auto framework = norv_modules_framework::createModulesFramework(
        &reporting, dir.path() / "Modules", std::nullopt, {40});
    ASSERT_TRUE(framework);
    EXPECT_EQ(currentModule(), framework);
    EXPECT_FALSE(framework->loadModules());
    EXPECT_EQ(framework->findModuleManager(40), nullptr);
    EXPECT_EQ(reporting.messages(), std::vector<std::string>{"NORV Modules: loading modules from " +
                                                             (dir.path() / "Modules").string()});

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
    const auto modules = dir.path() / "a" / "Modules";
    sfs::create_directories(shipped / "sub");
    test_support::writeFile(shipped / "m.bin", "new");
    test_support::writeFile(shipped / "sub" / "n.bin", "n");
    sfs::create_directories(modules);
    test_support::writeFile(modules / "m.bin", "old");

    auto framework =
        norv_modules_framework::createModulesFramework(&reporting, modules, shipped, {40});
    EXPECT_EQ(test_support::readFile(modules / "m.bin"), "new");
    EXPECT_EQ(test_support::readFile(modules / "sub" / "n.bin"), "n");
    EXPECT_EQ(reporting.messages().front(),
              "Modules successfully copied " + shipped.string() + " -> " + modules.string());

    // A shipped folder that is not there is logged and the framework is still made.
    RecordingReporting failed;
    auto second =
        norv_modules_framework::createModulesFramework(&failed, modules, dir.path() / "none", {40});
    EXPECT_TRUE(second);
    ASSERT_FALSE(failed.messagesAt(ReportingLevelError).empty());
    EXPECT_EQ(failed.messagesAt(ReportingLevelError)[0].rfind("Failed copying static modules", 0),
              0u);
    clearCurrentModule(second);
}

TEST(ModulesUpdater, SaysModulesCannotBeDownloaded) {
    RecordingReporting reporting;
    EXPECT_FALSE(updateAndLoadModules(&reporting, nullptr, ModulesUpdaterSettings{}));
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              std::vector<std::string>{"NORV Modules: modules cannot be downloaded in this build"});
}

}  // namespace
