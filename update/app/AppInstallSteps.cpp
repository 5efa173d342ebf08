#include "update/app/AppInstallSteps.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "legacy/platform/OsTempFile.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"

namespace {

constexpr std::uint32_t kNoInstaller = 3;
constexpr std::uint32_t kNoStateCallback = updater_result::kInvalidArgument;

// Temporary files of one step: whatever still has a name when the list goes is deleted.
class TemporaryFileList {
public:
    explicit TemporaryFileList(std::size_t count) : paths_(count) {}
    TemporaryFileList(const TemporaryFileList&) = delete;
    TemporaryFileList& operator=(const TemporaryFileList&) = delete;
    ~TemporaryFileList() {
        for (const std::string& path : paths_) {
            if (!path.empty())
                std::remove(path.c_str());
        }
    }
    std::string& operator[](std::size_t index) { return paths_[index]; }

private:
    std::vector<std::string> paths_;
};

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::uint32_t UnixPcuInstaller::install(UPDATER_INSTANCE& engine, const char* packagePath,
                                        std::uint8_t, std::int32_t) {
    const UPDATER_SETTINGS* settings = engine.settings;
    if (settings == nullptr || settings->stateCallback == nullptr)
        return kNoStateCallback;
    const char* path = packagePath;
    return static_cast<std::uint32_t>(
        settings->stateCallback(updater_callback::kRunInstaller, &path, settings->callbackContext));
}

std::uint32_t PcuManager::install(UPDATER_INSTANCE& engine, const char* packagePath,
                                  std::uint8_t flag, std::int32_t format) {
    if (!installer_)
        return kNoInstaller;
    return installer_->install(engine, packagePath, flag, format);
}

std::uint32_t RunInstallerPackageStep(PcuManager& manager, UPDATER_INSTANCE& engine,
                                      CRepositoryClient& client, const ResourceInfo& package) {
    TemporaryFileList temporary(1);
    char path[1024] = {};
    if (OsCreateTempFile("PCU", path, sizeof path, nullptr) != 0 || path[0] == '\0')
        return updater_result::kNoTemporaryFile;
    temporary[0] = path;
    const std::string productId(
        engine.settings->productIdentifier,
        strnlen(engine.settings->productIdentifier, sizeof engine.settings->productIdentifier));
    if (const std::uint32_t downloaded = client.DownloadPackage(productId, package, path);
        downloaded != updater_result::kSuccess)
        return downloaded;
    // The hash is checked whatever the transport was: the host runs what it is handed.
    if (const std::uint32_t verified = client.VerifyPackageHash(package, path);
        verified != updater_result::kSuccess)
        return verified;
    return manager.install(engine, path, 0, package.format);
}

std::uint32_t RunComponentFilesStep(CRepositoryClient& client,
                                    const std::vector<InstalledComponentFile>& components,
                                    const std::vector<ResourceInfo>& packages) {
    TemporaryFileList temporary(packages.size());
    std::vector<const InstalledComponentFile*> targets(packages.size(), nullptr);
    for (std::size_t i = 0; i < packages.size(); ++i) {
        for (const InstalledComponentFile& file : components) {
            if (file.component.repositoryName == packages[i].id) {
                targets[i] = &file;
                break;
            }
        }
        if (targets[i] == nullptr)
            continue;
        const std::string folder = folderOf(targets[i]->filePath);
        char path[1024] = {};
        if (OsCreateTempFile("IUC", path, sizeof path, folder.c_str()) != 0) {
            CreateParentFolder(targets[i]->filePath.c_str());
            if (OsCreateTempFile("IUC", path, sizeof path, folder.c_str()) != 0)
                path[0] = '\0';
        }
        if (path[0] == '\0')
            return updater_result::kNoTemporaryFile;
        temporary[i] = path;
        if (const std::uint32_t downloaded =
                client.DownloadPackage(packages[i].id, packages[i], path);
            downloaded != updater_result::kSuccess)
            return downloaded;
        // Component files are code as much as an installer is: none replaces an installed
        // one unless it is the file the repository describes.
        if (const std::uint32_t verified = client.VerifyPackageHash(packages[i], path);
            verified != updater_result::kSuccess)
            return verified;
    }
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (targets[i] == nullptr)
            continue;
        const int moved =
            MoveFileEx(temporary[i].c_str(), targets[i]->filePath.c_str(),
                       kMoveReplace | kMoveCopyFallback | kMoveCreateFolder | kMoveFlushTarget);
        if (moved != 0)
            return static_cast<std::uint32_t>(moved);
        temporary[i].clear();
    }
    return updater_result::kSuccess;
}
