#pragma once
// A scratch folder that stands for the machine's root folder while a test runs: the
// platform stand-ins map /Library, /Applications and /var/log under it. Removed, and
// the real root restored, at the end of the test.

#include <filesystem>
#include <string>

#include "platform/Foundation/Foundation_control.h"
#include "support/PythonOracle.h"

namespace test_support {

class TempRoot {
public:
    TempRoot() { platform_control::setFileSystemRoot(dir_.path().string()); }
    ~TempRoot() { platform_control::setFileSystemRoot(std::nullopt); }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    // A macOS absolute path as it lies under this root.
    std::filesystem::path operator/(const std::string& macPath) const {
        return dir_.path() / std::filesystem::path(macPath).relative_path();
    }
    std::filesystem::path bundle() const { return *this / "/Applications/norvs_hva.app"; }
    std::filesystem::path appSupport() const { return *this / "/Library/Application Support"; }
    std::filesystem::path agentDataDir() const { return appSupport() / "Norv/norvs_hva"; }

private:
    TempDir dir_;
};

}  // namespace test_support
