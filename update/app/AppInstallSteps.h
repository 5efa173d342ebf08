#pragma once
// The install steps of an application download: a full installer handed to the host (state
// callback 41) only after its SHA-1 matched, installed component files replaced in place,
// stored agreement documents rewritten with a rollback, and the platform's installer family
// the engine reaches it through.

#include <cstdint>
#include <memory>
#include <vector>

#include "update/app/CRepositoryClient.h"

struct UPDATER_INSTANCE;

class IPcuInstaller {
public:
    virtual ~IPcuInstaller() = default;
    virtual std::uint32_t install(UPDATER_INSTANCE& engine, const char* packagePath,
                                  std::uint8_t flag, std::int32_t format) = 0;
};

// Hands the package to the host: 4865 without a settings block or state callback, else the
// callback's answer.
class UnixPcuInstaller final : public IPcuInstaller {
public:
    std::uint32_t install(UPDATER_INSTANCE& engine, const char* packagePath, std::uint8_t flag,
                          std::int32_t format) override;
};

class PcuManager {
public:
    PcuManager() : installer_(std::make_unique<UnixPcuInstaller>()) {}
    explicit PcuManager(std::unique_ptr<IPcuInstaller> installer)
        : installer_(std::move(installer)) {}
    virtual ~PcuManager() = default;
    // 3 without an installer.
    std::uint32_t install(UPDATER_INSTANCE& engine, const char* packagePath, std::uint8_t flag,
                          std::int32_t format);

private:
    std::unique_ptr<IPcuInstaller> installer_;
};

// Downloads the package to a temporary file, checks its hash (4353 on a mismatch, and the
// installer is never called) and runs the installer; the file is deleted afterwards.
std::uint32_t RunInstallerPackageStep(PcuManager& manager, UPDATER_INSTANCE& engine,
                                      CRepositoryClient& client, const ResourceInfo& package);

// An installed component whose file a component update replaces.
struct InstalledComponentFile {
    InstalledComponent component;
    std::string filePath;
};

// Downloads every package that names an installed component next to its file and checks its
// hash, then moves them into place: nothing is replaced unless every download and check
// succeeded; files moved before a
// failed move stay. No temporary file is left behind.
std::uint32_t RunComponentFilesStep(CRepositoryClient& client,
                                    const std::vector<InstalledComponentFile>& components,
                                    const std::vector<ResourceInfo>& packages);

// Rewrites every stored agreement document (format not 0, a target path) that no longer
// covers the agreement package with the package's document of its format in the configured
// language. All are downloaded next to their targets before any target is replaced; each
// target is kept as "<target>.old" until all are placed, and a failed placement puts every
// target back. 0, 20492 when nothing needed rewriting, 4117 when a temporary file cannot be
// made, or the download's or the move's code.
std::uint32_t RunAgreementDocumentsStep(CRepositoryClient& client,
                                        const std::vector<AgreementDocument>& documents,
                                        const ResourceInfo& package);
