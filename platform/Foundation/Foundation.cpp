#include "platform/Foundation/Foundation.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "platform/Foundation/Foundation_control.h"

#ifndef NORVS_DEFAULT_ROOT
#define NORVS_DEFAULT_ROOT "/"
#endif

namespace {

std::mutex rootMutex;
std::optional<std::string> rootOverride;

constexpr std::string_view kBundle = "/Applications/norvs_hva.app";
constexpr std::string_view kExecutable = "/Contents/MacOS/norvs_hva";
constexpr std::string_view kResources = "/Contents/Resources/";

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

namespace platform::foundation {

std::string fileSystemRoot() {
    {
        std::lock_guard lock(rootMutex);
        if (rootOverride) {
            return withoutTrailingSlashes(*rootOverride);
        }
    }
#ifdef NORVS_TEST_CONTROL
    // Only a test build lets the environment move the root: in the release agent, which runs
    // as root, whoever sets its environment would choose where it reads its settings.
    const char* fromEnvironment = std::getenv("NORVS_ROOT");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return withoutTrailingSlashes(fromEnvironment);
    }
#endif
    return withoutTrailingSlashes(NORVS_DEFAULT_ROOT);
}

std::string systemPath(std::string_view macPath) {
    if (macPath.empty() || macPath.front() != '/') {
        return std::string(macPath);
    }
    std::string root = fileSystemRoot();
    if (root == "/") {
        return std::string(macPath);
    }
    return root.append(macPath);
}

std::optional<std::string> localApplicationSupportDirectory() {
    return systemPath("/Library/Application Support");
}

std::optional<std::string> mainBundlePath() {
    return systemPath(kBundle);
}

std::optional<std::string> mainBundleExecutablePath() {
    return systemPath(kBundle).append(kExecutable);
}

std::optional<std::string> mainBundleResourcePath(std::string_view name,
                                                  std::string_view extension) {
    std::string path = systemPath(kBundle).append(kResources).append(name);
    if (!extension.empty()) {
        path.append(".").append(extension);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return path;
}

}  // namespace platform::foundation

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setFileSystemRoot(std::optional<std::string> root) {
    std::lock_guard lock(rootMutex);
    rootOverride = std::move(root);
}

}  // namespace platform_control
#endif
