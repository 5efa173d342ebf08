#pragma once
// What the install tests share: a modules folder and an update-files folder of their own, an
// engine instance over them whose host is the fake module loader (FakeModuleLoader.h) and
// records the progress, size and source reports, the signed update files that
// make_repository.py wrote for the install tests, and list entries as the preparation makes
// them.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/text/IniFile.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/TestPaths.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterSettings.h"
#include "update/install/ModuleInstall.h"

namespace install_test {

struct HostRecord {
    std::vector<std::uint32_t> codes;
    std::vector<UpdaterPhasePayload> phases;
    int steps = 0;
    std::int64_t confirmAnswer = 1;
    std::string serverUsed;
};

inline HostRecord& host() {
    static HostRecord record;
    return record;
}

inline std::int64_t recordingHost(std::uint32_t code, void* payload, std::uintptr_t context) {
    host().codes.push_back(code);
    switch (code) {
        case updater_callback::kPhaseBegins:
            host().phases.push_back(*static_cast<UpdaterPhasePayload*>(payload));
            return 0;
        case updater_callback::kItemProgress:
            ++host().steps;
            return 0;
        case updater_callback::kConfirmLargeDownload:
            return host().confirmAnswer;
        case updater_callback::kServerUsed:
            host().serverUsed = static_cast<const char*>(payload);
            return 0;
        default:
            return fake_loader::hostCallback(code, payload, context);
    }
}

// Settings whose host records the reports and answers through the fake loader, following the
// wanted groups; the host's record and the loader's counters start afresh.
inline UPDATER_SETTINGS recordingHostSettings(const char* groups) {
    UPDATER_SETTINGS settings = fake_loader::hostSettings();
    settings.stateCallback = &recordingHost;
    host() = HostRecord{};
    fake_loader::counters().groups = groups;
    return settings;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    return boost::filesystem::exists(path);
}

class InstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = fake_loader::hostSettings();
        settings_.stateCallback = &recordingHost;
        host() = HostRecord{};
        root_.addFolder("modules");
        root_.addFolder("updfiles");
        engine_.settings = &settings_;
        std::snprintf(engine_.modulesFolder, sizeof engine_.modulesFolder, "%s/",
                      (root_.path() / "modules").c_str());
        std::snprintf(engine_.updateFilesFolder, sizeof engine_.updateFilesFolder, "%s/",
                      (root_.path() / "updfiles").c_str());
        const std::string versionFile = updateFiles("upd.ver");
        std::snprintf(engine_.mainVersionFilePath, sizeof engine_.mainVersionFilePath, "%s",
                      versionFile.c_str());
    }
    void TearDown() override { IniFileCacheClear(); }

    std::string modules(const std::string& name) const {
        return (root_.path() / "modules" / name).string();
    }
    std::string updateFiles(const std::string& name) const {
        return (root_.path() / "updfiles" / name).string();
    }
    // A copy of a signed update file of the install fixtures in the update-files folder:
    // a failing check deletes it.
    std::string nup(const std::string& name) const {
        const std::string source =
            test_support::updateRepositoryFixturesDir() + "/repository/install/" + name + ".nup";
        return root_.addFile("updfiles/" + name + ".nup", readAll(source)).string();
    }

    static _COMPONENT_INFO entry(const char* type, std::int32_t level, std::uint64_t build,
                                 std::int32_t base, const std::string& file,
                                 std::uint32_t flags = kComponentSelected | kComponentAvailable) {
        _COMPONENT_INFO e{};
        e.categoryKind = kCategoryEngine;
        e.platform = 1;
        std::snprintf(e.type, sizeof e.type, "%s", type);
        std::snprintf(e.name, sizeof e.name, "%s", type);
        e.level = level;
        e.build = build;
        e.base = base;
        e.flags = flags;
        std::snprintf(e.file, sizeof e.file, "%s", file.c_str());
        return e;
    }
    static _INSTALLED_COMPONENT_INFO installed(const char* type, std::uint64_t build,
                                               std::uint32_t flags = 0) {
        _INSTALLED_COMPONENT_INFO e{};
        std::snprintf(e.type, sizeof e.type, "%s", type);
        e.build = build;
        e.flags = flags;
        e.categoryKind = kCategoryEngine;
        e.platform = 1;
        e.chosenStep = -1;
        return e;
    }
    static std::string container(const char* name, std::uint32_t build, std::uint32_t number) {
        return fake_loader::containerText(name, build, number, 1,
                                          ("1.0.0." + std::to_string(build)).c_str());
    }

    signed_container_test::ScopedTestTrust trust_;
    test_support::TempFolder root_;
    UPDATER_SETTINGS settings_{};
    UPDATER_INSTANCE engine_;
    ZIdoduvList lists_;
    UPDATER_RUN_STATE run_;
    ModuleInstallRun install_{engine_, lists_, run_};
};

}  // namespace install_test
