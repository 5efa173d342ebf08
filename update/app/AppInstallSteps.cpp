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
constexpr std::uint32_t kNothingToRewrite = updater_result::kUpdateOutcome500C;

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

// A temporary file in the folder of `target`, creating the folder when the first attempt
// fails: its path, or the empty text.
std::string temporaryBeside(const char* prefix, const std::string& target) {
    std::string trimmed = target;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string folder = folderOf(trimmed);
    char path[1024] = {};
    if (OsCreateTempFile(prefix, path, sizeof path, folder.c_str()) != 0) {
        CreateParentFolder(trimmed.c_str());
        if (OsCreateTempFile(prefix, path, sizeof path, folder.c_str()) != 0)
            path[0] = '\0';
    }
    return path;
}

// One stored agreement document to rewrite; the temporary file is deleted with the list
// unless it was committed.
struct DocumentReplacement {
    static constexpr std::uint32_t kBackedUp = 1;
    static constexpr std::uint32_t kPlaced = 2;
    std::string temporary;
    std::string target;
    std::string backup;
    std::uint32_t flags = 0;
};

class DocumentReplacementList {
public:
    DocumentReplacementList() = default;
    DocumentReplacementList(const DocumentReplacementList&) = delete;
    DocumentReplacementList& operator=(const DocumentReplacementList&) = delete;
    ~DocumentReplacementList() {
        for (const DocumentReplacement& record : records) {
            if (!record.temporary.empty())
                std::remove(record.temporary.c_str());
        }
    }
    std::vector<DocumentReplacement> records;
};

constexpr std::uint32_t kMovePlacing = kMoveReplace | kMoveCopyFallback | kMoveFlushTarget;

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
    // Downloaded, checked and handed over inside a folder of our own (0700): in a shared
    // temporary folder another user could swap the checked package before it is run as root.
    char folderPath[1024] = {};
    if (OsCreateTempDirectory("PCU", folderPath, sizeof folderPath, nullptr) == nullptr)
        return updater_result::kNoTemporaryFile;
    const TempFolder folder(folderPath);
    TemporaryFileList temporary(1);
    char path[1024] = {};
    if (OsCreateTempFile("PCU", path, sizeof path, folderPath) != 0 || path[0] == '\0')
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
        temporary[i] = temporaryBeside("IUC", targets[i]->filePath);
        if (temporary[i].empty())
            return updater_result::kNoTemporaryFile;
        const char* path = temporary[i].c_str();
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
        const int moved = MoveFileEx(temporary[i].c_str(), targets[i]->filePath.c_str(),
                                     kMovePlacing | kMoveCreateFolder);
        if (moved != 0)
            return static_cast<std::uint32_t>(moved);
        temporary[i].clear();
    }
    return updater_result::kSuccess;
}

std::uint32_t RunAgreementDocumentsStep(CRepositoryClient& client,
                                        const std::vector<AgreementDocument>& documents,
                                        const ResourceInfo& package) {
    DocumentReplacementList list;
    for (const AgreementDocument& document : documents) {
        if (document.format == 0 || document.targetPath.empty() ||
            client.IsDocumentCovered(document, package))
            continue;
        DocumentReplacement record;
        record.temporary = temporaryBeside("EUL", document.targetPath);
        if (record.temporary.empty())
            return updater_result::kNoTemporaryFile;
        record.target = document.targetPath;
        record.backup = document.targetPath + ".old";
        list.records.push_back(std::move(record));
        // Every document is fetched before the first is replaced.
        if (const std::uint32_t downloaded = client.DownloadDocument(
                package, document.format, list.records.back().temporary.c_str());
            downloaded != updater_result::kSuccess)
            return downloaded;
    }
    if (list.records.empty())
        return kNothingToRewrite;

    int failure = 0;
    for (DocumentReplacement& record : list.records) {
        if (PathExists(record.target.c_str())) {
            failure = MoveFileEx(record.target.c_str(), record.backup.c_str(),
                                 kMoveReplace | kMoveCopyFallback);
            if (failure != 0)
                break;
            record.flags |= DocumentReplacement::kBackedUp;
        }
        failure = MoveFileEx(record.temporary.c_str(), record.target.c_str(), kMovePlacing);
        if (failure != 0)
            break;
        record.flags |= DocumentReplacement::kPlaced;
    }
    if (failure == 0) {
        for (DocumentReplacement& record : list.records) {
            record.temporary.clear();
            if ((record.flags & DocumentReplacement::kBackedUp) != 0)
                std::remove(record.backup.c_str());
        }
        return updater_result::kSuccess;
    }
    // Put every document back as it was; a backup that cannot go back stays as ".old".
    for (DocumentReplacement& record : list.records) {
        if ((record.flags & DocumentReplacement::kPlaced) != 0)
            MoveFileEx(record.target.c_str(), record.temporary.c_str(), kMoveReplace);
        if ((record.flags & DocumentReplacement::kBackedUp) != 0)
            MoveFileEx(record.backup.c_str(), record.target.c_str(), kMovePlacing);
    }
    return static_cast<std::uint32_t>(failure);
}
