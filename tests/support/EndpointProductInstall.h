#pragma once
// An installed endpoint product under a scratch root: the code-signing anchor, the product's
// signed connector daemon with its pkgid, and the agent's own pkgid that names its listening
// socket. Used by the connector's tests and by runs of the built agent.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

struct EndpointProductSetup {
    std::string version = "[12, 0, 0, 0]";
    bool withPaths = true;
    bool withConnectorSocket = true;
};

// A pkgid file readable by its owner only, as the product installs it.
inline void writePkgid(const std::filesystem::path& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    writeFile(folder / "pkgid", text);
    std::filesystem::permissions(
        folder / "pkgid", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The product under `root` (the folder standing for "/"), its connector socket "peer.sock" in
// `productRun`.
inline void installEndpointProduct(const std::filesystem::path& root, const std::string& productRun,
                                   const EndpointProductSetup& setup = {}) {
    namespace efs = std::filesystem;
    efs::create_directories(root / "Library/Security/CodeSigningAnchors");
    const efs::path fixtures = codeSigningFixturesDir();
    efs::copy_file(fixtures / "anchors/anchor.pem",
                   root / "Library/Security/CodeSigningAnchors/anchor.pem");
    const efs::path app = root / "Applications/Product.app";
    efs::create_directories(app / "Contents/MacOS");
    efs::copy_file(fixtures / "daemon", app / "Contents/MacOS/nconnd");
    efs::copy_file(fixtures / "daemon.maker.cms", app / "Contents/MacOS/nconnd.cms");
    EXPECT_EQ(::chown((app / "Contents/MacOS/nconnd").c_str(), 0, 0), 0);

    // Every member the product's pkgid reader requires.
    std::string product = R"({"product_info": "Norv Endpoint Security",
        "product_info_short": "NES", "copyright": "(c) Norv",
        "bug_url": "https://bugs.example/", "help_url": "https://help.example/",
        "ce_product": "nes", "package_format_extension": "pkg",
        "product_name": "Norv Endpoint", "andvar_identification_tag": "NES-MAC",
        "andvar_app_type": "mac", "product_website": "https://www.example/",
        "product_domain": "example", "app_id": "com.example.nes",
        "product_category": "desktop", "product_provider": "Norv",
        "product_vendor": "Norv Inc", "product_extended_codes": [1, 2],
        "product_additional_codes": {"a": 1}, "daemons_group": "root",
        "product_features": {}, "agents": {}, )";
    if (setup.withPaths) {
        product += R"("paths": {"varrun_dir": ")" + productRun + R"("}, )";
    }
    product += R"("version": )" + setup.version + R"(, "daemons": {"nconnd": {"unix_socks": {)";
    if (setup.withConnectorSocket) {
        product += R"("PLUGIN_ID_UNCONND": {"path": "peer.sock"})";
    }
    product += "}}}}";
    writePkgid(app / "Contents/Resources", product);
}

// The agent's pkgid in `resources`: its socket "hv.sock" in `agentRun`.
inline void writeAgentPkgid(const std::filesystem::path& resources,
                            const std::filesystem::path& agentRun) {
    writePkgid(resources, R"({"paths": {"varrun_dir": ")" + agentRun.string() +
                              R"("}, "version": [3, 0, 0, 0], "daemons": {"hvd": {"unix_socks": )"
                              R"({"PLUGIN_ID_UHV": {"path": "hv.sock"}}}}})");
}

}  // namespace test_support
