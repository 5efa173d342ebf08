#pragma once
// A modules framework over the fake loader for the framework's and the exports' tests, and a
// bounded run of work on its own thread. At the end of a test the framework is cleared, and
// nothing the fake handed out may still be open.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ModuleServiceInstance.h"
#include "modules/FakeModuleLoader.h"
#include "modules/ModuleManager.h"
#include "modules/NorvModulesFramework.h"
#include "support/MockReporting.h"

namespace modules_test {

using fake_module_loader::FakeLoaderState;

// Runs work on its own thread; the test asks whether it finished within a bound.
class BoundedRun {
public:
    explicit BoundedRun(std::function<void()> work) {
        std::packaged_task<void()> task(std::move(work));
        done_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~BoundedRun() {
        if (done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            thread_.join();
        } else {
            ADD_FAILURE() << "work still blocked at the end of the test";
            thread_.detach();
        }
    }
    BoundedRun(const BoundedRun&) = delete;
    BoundedRun& operator=(const BoundedRun&) = delete;

    bool finishedWithin(std::chrono::milliseconds limit) {
        return done_.wait_for(limit) == std::future_status::ready;
    }

private:
    std::future<void> done_;
    std::thread thread_;
};

// A framework over the fake loader; at the end it is cleared, and nothing the fake handed out
// may still be open.
class ModulesFrameworkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_module_loader::loaderState = &loader;
        loader.services[40];
        loader.services[18];
        loader.services[59];
    }

    void TearDown() override {
        clearCurrentModule(framework);
        EXPECT_TRUE(loader.openInstances.empty());
        EXPECT_EQ(loader.containersHandedOut, loader.containersClosed);
        fake_module_loader::loaderState = nullptr;
    }

    void make(const std::vector<int>& ids,
              const std::filesystem::path& folder = "/opt/hv/Modules") {
        framework = norv_modules_framework::createModulesFramework(
            &reporting, folder, std::nullopt, ids, fake_module_loader::fakeContainerOpener());
    }

    std::shared_ptr<ModuleServiceInstance> instanceOf(int id) {
        auto* manager = framework->findModuleManager(id);
        return manager != nullptr ? manager->currentInstance() : nullptr;
    }

    RecordingReporting reporting;
    FakeLoaderState loader;
    std::shared_ptr<INorvModulesFramework> framework;
};

}  // namespace modules_test
