#pragma once
// Lets the server fetch a file from the machine, in two control-channel commands:
//
// - "checkForModule" {uuid, sha1?, sha256?, locations?, targetDirectory?} looks for the file,
//   by its hashes (the endpoint product's file ids, then the given locations hashed in full,
//   then, only when both found nothing, the product's quarantined copy) or by its paths, keeps
//   what it found under the request uuid for 600 seconds, and answers
//   POST /DOWNLOAD/FOUND/<machine>/<uuid>/1 (or /0) without a body. A repeated request for a
//   uuid still held answers 1 without searching again.
// - "upload" {uuid, password} queues the found file for the "Module Upload" thread, which
//   packs it into a password-protected ZIP archive in a temporary file and sends it with
//   PUT /DOWNLOAD/FILE/<machine>/<uuid>, trying the found locations in order until the server
//   accepted one.
//
// Only regular files are found, hashed and sent: the search never counts a folder, and every
// open is non-blocking, so a FIFO named by the server cannot hold a thread. Hash texts must
// hold exactly 40 (SHA-1) or 64 (SHA-256) hex digits; any other is refused and answered 0.
// The temporary archive of each location is deleted after it was tried; restored quarantine
// copies in the endpoint product's encoded form are read decoded and deleted with their entry.
//
// Threads: the commands run on the main channel's thread; the found-module table is guarded
// by its own lock; the upload worker only sees copies in its queue. `stop` (at shutdown, after
// the checker stopped) returns once every queued upload was tried; the destructor stops a
// client that was not stopped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/VolumeNames.h"
#include "ETWMonitorCommon/control/ControlCheckerInterfaces.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ConfigurationManager;
class IEndpointClient;
class IKnownPathsProvider;
class IMachineStateManager;
class IReporting;
class JsonValue;
class Path;
struct MachineInfo;

class DownloadModuleClient : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    // A file on this machine. `encoded`: a copy restored by the endpoint product whose content
    // lies in the product's encoded form; it is read decoded and deleted with its entry.
    struct FilePath {
        std::string path;  // UTF-8
        bool encoded = false;
    };
    // A file named by volume id and file id; `path` is only its display and archive name.
    struct FidVidPath {
        std::wstring path;
        FidVid fidVid;
    };
    using ModuleLocation = std::variant<FilePath, FidVidPath>;

    struct FoundModule {
        UniqueModuleIdentifier identifier;      // no hashes after a path search
        std::vector<ModuleLocation> locations;  // never empty
        std::int64_t foundAt = 0;               // microseconds since 1970
    };

    struct UploadRequest {
        boost::uuids::uuid uuid{};
        UniqueModuleIdentifier identifier;
        std::vector<ModuleLocation> locations;
        std::int64_t foundAt = 0;
        std::string password;
    };

    // Wall-clock time in microseconds since 1970; the system clock by default.
    using Clock = std::function<std::int64_t()>;

    // How long a found module is held for its upload.
    static constexpr std::int64_t kFoundModuleLifetime = 600'000'000;

    // Deletes what an earlier run left in the quarantine folder and starts the upload thread
    // (std::system_error when it cannot).
    DownloadModuleClient(IReporting* reporting, ConfigurationManager* config,
                         IMachineStateManager* machineState, IEndpointClient* endpointClient,
                         IKnownPathsProvider* knownPaths, Clock clock = nullptr);
    ~DownloadModuleClient() override;
    DownloadModuleClient(const DownloadModuleClient&) = delete;
    DownloadModuleClient& operator=(const DownloadModuleClient&) = delete;

    void subscribe(ControlChecker& checker) override;
    // Nothing: the server asks, the client answers with its own requests.
    void addRequestFields(ISerializer* serializer) override;
    // Malformed commands (missing or mistyped members, a uuid text that is not canonical, a
    // hash with a character that is no hex digit) throw to the channel before any report.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

    // Waits until every queued upload was tried, then drops every found module (deleting the
    // restored copies). Failures to delete are logged. A second call does nothing more.
    void stop();

private:
    void handleCheckForModule(const JsonObject& value);
    void handleUploadRequest(const JsonObject& value);
    bool findModuleLocations(const boost::uuids::uuid& uuid, const JsonObject& value);
    std::vector<ModuleLocation> searchModuleByHash(const JsonObject& value,
                                                   const UniqueModuleIdentifier& identifier);
    std::vector<ModuleLocation> findModuleByFidVid(const JsonObject& value,
                                                   const UniqueModuleIdentifier& identifier);
    std::vector<ModuleLocation> findModuleInLocations(const JsonObject& value,
                                                      const UniqueModuleIdentifier& identifier);
    std::vector<ModuleLocation> restoreModuleFromQuarantine(
        const JsonObject& value, const UniqueModuleIdentifier& identifier);
    std::vector<ModuleLocation> findModuleByPath(const JsonObject& value);
    void findModuleByKnownPath(const std::string& text, std::vector<ModuleLocation>& locations);
    void purgeFoundModules(bool all);
    void sendFoundReport(const MachineInfo& machine, const boost::uuids::uuid& uuid, bool found);

    void moduleUploadThread();
    void uploadFile(const UploadRequest& request);
    // One location of an upload: true when the server accepted the archive.
    bool uploadLocation(const UploadRequest& request, const std::string& uuidText,
                        const ModuleLocation& location);

    IReporting* reporting_;
    ConfigurationManager* configuration_;
    IKnownPathsProvider* knownPaths_;
    IMachineStateManager* machineState_;
    IEndpointClient* endpointClient_;
    Clock clock_;
    std::filesystem::path quarantineDirectory_;

    std::mutex foundMutex_;
    std::map<boost::uuids::uuid, FoundModule> foundModules_;

    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    bool stopRequested_ = false;
    std::deque<UploadRequest> uploadQueue_;
    std::thread uploadThread_;
};
