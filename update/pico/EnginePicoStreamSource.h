#pragma once
// The engine's side of a pico stream update: files fetched through the instance's download
// context from the server of its last update run, the detection-module loader through the
// host (state callback codes 28 and 29), and the instance's cancel flag. Used under the
// instance lock on the thread of the operation that owns the instance.

#include <string>

#include "update/pico/PicoManager.h"

struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;

class EnginePicoStreamSource final : public IPicoStreamSource {
public:
    // `serverAddress`: the address relative repository paths are resolved against (a folder,
    // ending in "/"); `updateFilesFolder` is the root of the local copies. A file whose
    // transfer broke off waits in the context's cache under its download name. Below an
    // HTTP or HTTPS server, and for a stream `namedByNetwork` (PicoInfo) below any server,
    // only HTTP and HTTPS addresses are fetched (0x1203 for others).
    EnginePicoStreamSource(UPDATER_INSTANCE& instance, const UPDATER_SETTINGS* settings,
                           UPDATER_DOWNLOAD_CONTEXT& context, std::string serverAddress,
                           std::string updateFilesFolder, bool namedByNetwork = false);

    std::uint32_t Download(const std::string& repositoryFile, const std::string& downloadName,
                           const std::string& target) override;
    LoadedModule AcquireLoader() override;
    void ReleaseLoader(LoadedModule& loader) override;
    bool Cancelled() const override;

private:
    UPDATER_INSTANCE& instance_;
    const UPDATER_SETTINGS* settings_;
    UPDATER_DOWNLOAD_CONTEXT& context_;
    std::string serverAddress_;
    std::string updateFilesFolder_;
    bool namedByNetwork_;
};
