#include "update/pico/EnginePicoStreamSource.h"

#include <cstdio>
#include <utility>

#include "update/download/UpdaterDownloadCache.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"

namespace {

// The progress kind of pico transfers in the transports' reports.
constexpr std::uint32_t kPicoTransferKind = 3;

}  // namespace

EnginePicoStreamSource::EnginePicoStreamSource(UPDATER_INSTANCE& instance,
                                               const UPDATER_SETTINGS* settings,
                                               UPDATER_DOWNLOAD_CONTEXT& context,
                                               std::string serverAddress,
                                               std::string updateFilesFolder, bool namedByNetwork)
    : instance_(instance),
      settings_(settings),
      context_(context),
      serverAddress_(std::move(serverAddress)),
      updateFilesFolder_(std::move(updateFilesFolder)),
      namedByNetwork_(namedByNetwork) {}

std::uint32_t EnginePicoStreamSource::Download(const std::string& repositoryFile,
                                               const std::string& downloadName,
                                               const std::string& target) {
    char address[1024] = {};
    std::snprintf(address, sizeof address, "%s", repositoryFile.c_str());
    // A path from the server's root goes below its scheme and host, not below the folder.
    char folder[1024] = {};
    char root[1024] = {};
    std::snprintf(folder, sizeof folder, "%s", serverAddress_.c_str());
    NormalizeServerPath(folder, sizeof folder, root, sizeof root);
    ResolveAgainst(address, sizeof address, folder, root);
    if (address[0] == '\0')
        return updater_result::kMissingArgument;
    // Under its name a file that broke off is kept in the cache and continued by the next
    // attempt, in this stream update or a later one, as module files are.
    CachedTransferRequest request;
    request.url = address;
    request.destination = target.c_str();
    request.settings = settings_;
    request.transportOption = kPicoTransferKind;
    request.localRoot = updateFilesFolder_.c_str();
    request.key = downloadName.c_str();
    request.transferOption = UpdaterTransferOption(settings_);
    request.secondOption = true;
    request.channel = ChannelNameForModules(settings_);
    // The stream's path comes from a version file: a network server's file, or one whose
    // origin is not known, leads to the network only, also once a later run went to a folder
    // or a share (ModVersionFileOrigin.h). Below a network server every path does.
    request.networkOnly = namedByNetwork_ || IsNetworkAddress(serverAddress_.c_str());
    context_.flags |= kDownloadVersionFile;
    const std::uint32_t code = CachedTransfer(context_, request);
    context_.flags &= ~kDownloadVersionFile;
    return code;
}

LoadedModule EnginePicoStreamSource::AcquireLoader() {
    return AcquireLoaderModule(settings_);
}

void EnginePicoStreamSource::ReleaseLoader(LoadedModule& loader) {
    ReleaseLoaderModule(settings_, &loader);
}

bool EnginePicoStreamSource::Cancelled() const {
    return instance_.cancelled.load();
}
