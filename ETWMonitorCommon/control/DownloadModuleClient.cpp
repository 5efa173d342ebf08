#include "ETWMonitorCommon/control/DownloadModuleClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/StreamZipCreator.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/transport/EMServerConnection.h"
#include "ETWMonitorCommon/transport/HttpReply.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/IMachineStateManager.h"
#include "legacy/CFileStream.h"
#include "legacy/OsAttrList.h"
#include "libwardhook/tutils/SignalStack.h"
#include "platform/base/RegularFile.h"
#include "platform/volfs/volfs.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDownloadReadMode = 0x5010;
constexpr std::uint32_t kDownloadTempArchiveMode = 0x1B0;
constexpr std::uint32_t kDownloadStreamRead = 0x10;
constexpr int kDownloadCannotOpen = 7016;
constexpr std::size_t kUploadBodyPiece = 65536;

// Reopens an already opened descriptor as the legacy stream's file: the stream duplicates it.
std::string descriptorPath(int fd) {
    return fmt::format("/dev/fd/{}", fd);
}

// A CFileStream over the file of a volume id and a file id. The open never waits and takes
// regular files only; the stream keeps the name it was opened with (the archive entry's).
class FidVidStream final : public CFileStream {
public:
    explicit FidVidStream(const FidVid& fidVid) : fidVid_(fidVid) {}
    ~FidVidStream() override { FidVidStream::Close(); }

    int OpenHandle(std::uint32_t mode) override {
        if (opened_) {
            return stream_result::kAlreadyOpen;
        }
        if ((mode & kDownloadStreamRead) == 0) {
            return kDownloadCannotOpen;
        }
        const auto volume = getVolumeName(fidVid_.vid);
        if (!volume) {
            return kDownloadCannotOpen;
        }
        const std::string volumePath =
            fmt::format("/.vol/{}/{}", utils::wideToUtf8(*volume), fidVid_.fid);
        const int fd =
            ::volfs_open(volumePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return kDownloadCannotOpen;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return kDownloadCannotOpen;
        }
        // The base opens its stored name: lend it the descriptor's, then give the display
        // name back.
        const std::optional<std::string> displayName =
            name_ != nullptr ? std::optional<std::string>(name_) : std::nullopt;
        int code = SetName(descriptorPath(fd).c_str(), nullptr)
                       ? CFileStream::OpenHandle(kDownloadStreamRead)
                       : stream_result::kOutOfMemory;
        ::close(fd);
        if (!SetName(displayName ? displayName->c_str() : nullptr, nullptr) && code == 0) {
            CFileStream::Close();
            code = stream_result::kOutOfMemory;
        }
        if (code != 0) {
            return kDownloadCannotOpen;
        }
        opened_ = true;
        return 0;
    }
    int Close() override {
        opened_ = false;
        return CFileStream::Close();
    }
    // The file is the user's: never emptied or deleted.
    int Finalize(std::uint32_t /*flags*/) override { return 0; }

private:
    FidVid fidVid_;
    bool opened_ = false;
};

std::int64_t systemMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string uuidText(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_string(uuid);
}

// The canonical 36-character form only: no braces, no spaces, nothing after it.
boost::uuids::uuid requestUuid(const JsonObject& value) {
    const std::string text = value.get("uuid")->asString();
    if (text.size() != 36) {
        throw boost::bad_lexical_cast();
    }
    return boost::lexical_cast<boost::uuids::uuid>(text);
}

// A regular file (links followed); any error counts as nothing there.
bool isRegularFileAt(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `entry` begins with `name`, both upper-cased byte by byte under the global locale.
bool beginsWithIgnoringCase(const std::string& entry, const std::string& name) {
    if (entry.size() < name.size()) {
        return false;
    }
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (facet.toupper(entry[i]) != facet.toupper(name[i])) {
            return false;
        }
    }
    return true;
}

// A name for a restored copy: four groups of four random lower-case hex digits.
std::string uniqueQuarantineName() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device;
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    for (char& c : name) {
        if (c == '%') {
            c = kDigits[device() % 16];
        }
    }
    return name;
}

std::vector<Path> parseLocations(const JsonObject& value) {
    std::vector<Path> paths;
    for (const auto& element : *value.get("locations")->asArray()) {
        const JsonObject* location = element->asObject();
        const auto mountPoint = static_cast<std::int32_t>(location->get("mountPoint")->asInt64());
        paths.emplace_back(static_cast<std::uint32_t>(mountPoint),
                           utils::utf8ToWide(location->get("path")->asString()));
    }
    return paths;
}

// A hash member counts only as a string; an empty one is absent.
std::optional<std::string> hashText(const JsonObject& value, const char* name) {
    const auto member = value.find(name);
    if (!member || !member->isString() || member->text().empty()) {
        return std::nullopt;
    }
    return member->text();
}

// The log form: "File(<path>, <encoded>)" or "FidVid(<fid hex>, <vid hex>, <name>)".
std::string describeLocation(const DownloadModuleClient::ModuleLocation& location) {
    if (const auto* file = std::get_if<DownloadModuleClient::FilePath>(&location)) {
        return fmt::format("File({}, {})", file->path, file->encoded);
    }
    const auto& fidVid = std::get<DownloadModuleClient::FidVidPath>(location);
    return fmt::format("FidVid({:x}, {:x}, {})", fidVid.fidVid.fid, fidVid.fidVid.vid,
                       utils::wideToUtf8(fidVid.path));
}

}  // namespace

DownloadModuleClient::DownloadModuleClient(IReporting* reporting, ConfigurationManager* config,
                                           IMachineStateManager* machineState,
                                           IEndpointClient* endpointClient,
                                           IKnownPathsProvider* knownPaths, Clock clock)
    : reporting_(reporting),
      configuration_(config),
      knownPaths_(knownPaths),
      machineState_(machineState),
      endpointClient_(endpointClient),
      clock_(clock ? std::move(clock) : Clock(systemMicroseconds)),
      quarantineDirectory_(fs::path(config->getAppDataDir()) / "quarantine_restored") {
    std::error_code ignored;
    fs::remove_all(quarantineDirectory_, ignored);
    uploadThread_ = std::thread(tutils::withSignalStack([this]() { moduleUploadThread(); }));
}

DownloadModuleClient::~DownloadModuleClient() {
    if (uploadThread_.joinable()) {
        stop();
    }
}

void DownloadModuleClient::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}

void DownloadModuleClient::addRequestFields(ISerializer* /*serializer*/) {}

bool DownloadModuleClient::canHandle(const std::string& name) {
    return name == "checkForModule" || name == "upload";
}

void DownloadModuleClient::handleResponse(const std::string& name, const JsonObject* arguments,
                                          const IControlCheckerChannel* /*channel*/) {
    if (name == "checkForModule") {
        handleCheckForModule(*arguments);
    } else if (name == "upload") {
        handleUploadRequest(*arguments);
    }
}

// The search

void DownloadModuleClient::handleCheckForModule(const JsonObject& value) {
    purgeFoundModules(false);
    const boost::uuids::uuid uuid = requestUuid(value);
    logFormatted(reporting_, ReportingLevelDebug,
                 "Download with uuid {}: Norv Tarvik Rozereded requested for file search.",
                 uuidText(uuid));
    bool held = false;
    {
        std::lock_guard lock(foundMutex_);
        held = foundModules_.count(uuid) != 0;
    }
    const bool found = held || findModuleLocations(uuid, value);

    EMServerConnection connection(reporting_, readAgentServerEndpointConfig(*configuration_, false),
                                  configuration_, 0);
    if (!connection.initialize()) {
        return;
    }
    const MachineInfo machine = machineState_->getMachineInfo();
    std::string path = "/DOWNLOAD/FOUND/" + machineIdentityPathSegment(machine);
    if (path.back() != '/') {
        path += '/';
    }
    path += uuidText(uuid) + (found ? "/1" : "/0");
    connection.send("POST", EncodedPath{path});
    logFormatted(reporting_, ReportingLevelDebug, "Download with uuid {}: file{} queued.",
                 uuidText(uuid), found ? "" : " not");
}

bool DownloadModuleClient::findModuleLocations(const boost::uuids::uuid& uuid,
                                               const JsonObject& value) {
    const auto sha1 = hashText(value, "sha1");
    const auto sha256 = hashText(value, "sha256");
    UniqueModuleIdentifier identifier;
    std::vector<ModuleLocation> locations;
    if (sha1 || sha256) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "DownloadModuleClient: searching module by hash...");
        // Only whole digests: a longer text would not fit them, a shorter one names no file.
        if ((sha1 && sha1->size() != 40) || (sha256 && sha256->size() != 64)) {
            logFormatted(reporting_, ReportingLevelError,
                         "DownloadModuleClient: refused hash text of {} characters (SHA-1 needs "
                         "40 hex digits, SHA-256 64)",
                         sha1 && sha1->size() != 40 ? sha1->size() : sha256->size());
            return false;
        }
        // A character that is no hex digit throws the decoder's error to the channel.
        const UniqueModuleIdentifier fromSha1 =
            sha1 ? UniqueModuleIdentifier::fromHexText(sha1->data(), sha1->size())
                 : UniqueModuleIdentifier();
        const UniqueModuleIdentifier fromSha256 =
            sha256 ? UniqueModuleIdentifier::fromHexText(sha256->data(), sha256->size())
                   : UniqueModuleIdentifier();
        identifier = UniqueModuleIdentifier(fromSha1.sha1(), fromSha256.sha256());
        locations = searchModuleByHash(value, identifier);
    } else {
        logFormatted(reporting_, ReportingLevelDebug,
                     "DownloadModuleClient: searching module by path...");
        locations = findModuleByPath(value);
    }
    if (locations.empty()) {
        logFormatted(reporting_, ReportingLevelDebug, "DownloadModuleClient: no location found");
        return false;
    }
    std::string joined;
    for (const ModuleLocation& location : locations) {
        joined += (joined.empty() ? "" : ", ") + describeLocation(location);
    }
    logFormatted(reporting_, ReportingLevelDebug, "DownloadModuleClient: found {} locations: [{}]",
                 locations.size(), joined);
    std::lock_guard lock(foundMutex_);
    foundModules_.emplace(uuid, FoundModule{identifier, std::move(locations), clock_()});
    return true;
}

std::vector<DownloadModuleClient::ModuleLocation> DownloadModuleClient::searchModuleByHash(
    const JsonObject& value, const UniqueModuleIdentifier& identifier) {
    using Method = std::vector<ModuleLocation> (DownloadModuleClient::*)(
        const JsonObject&, const UniqueModuleIdentifier&);
    struct SearchMethod {
        const char* name;
        Method operation;
        bool skipIfFound;
    };
    static constexpr SearchMethod kSearchMethods[] = {
        {"fid/vid", &DownloadModuleClient::findModuleByFidVid, false},
        {"location", &DownloadModuleClient::findModuleInLocations, false},
        {"quarantine", &DownloadModuleClient::restoreModuleFromQuarantine, true},
    };
    std::vector<ModuleLocation> result;
    for (const SearchMethod& method : kSearchMethods) {
        if (method.skipIfFound && !result.empty()) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "DownloadModuleClient: search by hash ({}), skipping", method.name);
            continue;
        }
        try {
            std::vector<ModuleLocation> found = (this->*method.operation)(value, identifier);
            logFormatted(reporting_, ReportingLevelDebug,
                         "DownloadModuleClient: search by hash ({}), found {} results", method.name,
                         found.size());
            result.insert(result.end(), found.begin(), found.end());
        } catch (const std::system_error& e) {
            logFormatted(reporting_, e, ReportingLevelError,
                         "DownloadModuleClient: search by hash ({})", method.name);
        }
    }
    return result;
}

std::vector<DownloadModuleClient::ModuleLocation> DownloadModuleClient::findModuleByFidVid(
    const JsonObject& value, const UniqueModuleIdentifier& identifier) {
    std::vector<Path> names;
    try {
        names = parseLocations(value);
    } catch (const JsonParserError&) {
        names.clear();
    }
    std::wstring name;
    if (!names.empty()) {
        name = names.front().fileNameW();
    } else {
        name = utils::utf8ToWide(identifier.writeHex(true, true).value_or(std::string()));
    }
    std::vector<ModuleLocation> locations;
    for (const FidVid& fidVid : endpointClient_->getFileIds(identifier)) {
        FidVidStream stream(fidVid);
        if (stream.Open("", nullptr, kDownloadReadMode, 0) != 0) {
            continue;
        }
        locations.emplace_back(FidVidPath{name, fidVid});
        stream.Close();
    }
    return locations;
}

std::vector<DownloadModuleClient::ModuleLocation> DownloadModuleClient::findModuleInLocations(
    const JsonObject& value, const UniqueModuleIdentifier& identifier) {
    for (const Path& path : parseLocations(value)) {
        for (const std::wstring& candidate : knownPaths_->resolve(path)) {
            const std::string utf8 = utils::wideToUtf8(candidate);
            // Reads regular files only, without waiting on a FIFO.
            const UniqueModuleIdentifier file = UniqueModuleIdentifier::fromFile(utf8);
            if (file.isValid() && file.matches(identifier)) {
                return {FilePath{utf8, false}};
            }
        }
    }
    return {};
}

std::vector<DownloadModuleClient::ModuleLocation> DownloadModuleClient::restoreModuleFromQuarantine(
    const JsonObject& value, const UniqueModuleIdentifier& identifier) {
    std::error_code ignored;
    fs::create_directory(quarantineDirectory_, ignored);
    for (const Path& path : parseLocations(value)) {
        const std::vector<std::wstring> candidates = knownPaths_->resolve(path);
        if (candidates.empty()) {
            continue;
        }
        const std::string target = (quarantineDirectory_ / uniqueQuarantineName()).string();
        bool encoded = true;
        endpointClient_->openFileWithHash(identifier, target, candidates.front(), encoded);
        return {FilePath{target, encoded}};
    }
    return {};
}

std::vector<DownloadModuleClient::ModuleLocation> DownloadModuleClient::findModuleByPath(
    const JsonObject& value) {
    const JsonArray* elements = value.get("locations")->asArray();
    std::string targetDirectory;
    if (const auto member = value.find("targetDirectory")) {
        targetDirectory = member->asString();
    }
    std::vector<ModuleLocation> locations;
    for (const auto& element : *elements) {
        const std::string path = element->asObject()->get("path")->asString();
        if (!path.empty() && path.front() == '/') {
            if (isRegularFileAt(path)) {
                locations.emplace_back(FilePath{path, false});
                continue;
            }
            // The name may exist with another letter case.
            const fs::path asked(path);
            const std::string name = asked.filename().string();
            std::vector<fs::path> matches;
            std::error_code error;
            for (fs::directory_iterator it(asked.parent_path(), error), end; !error && it != end;
                 it.increment(error)) {
                if (beginsWithIgnoringCase(it->path().filename().string(), name)) {
                    matches.push_back(it->path());
                }
            }
            if (!error && matches.size() == 1 && isRegularFileAt(matches.front())) {
                locations.emplace_back(FilePath{matches.front().string(), false});
            }
            continue;
        }
        if (!targetDirectory.empty()) {
            findModuleByKnownPath((fs::path(targetDirectory) / path).string(), locations);
        }
        const std::string name = lastComponent(path);
        std::set<std::string> candidates;
        knownPaths_->forEach([&](const KnownPathPattern& pattern) {
            if (!pattern.hasWildcard) {
                candidates.insert((fs::path(utils::wideToUtf8(pattern.pattern)) / name).string());
            }
            return true;
        });
        for (const std::string& candidate : candidates) {
            if (isRegularFileAt(candidate)) {
                locations.emplace_back(FilePath{candidate, false});
            }
        }
    }
    return locations;
}

void DownloadModuleClient::findModuleByKnownPath(const std::string& text,
                                                 std::vector<ModuleLocation>& locations) {
    const Path path = Path::fromText(utils::utf8ToWide(text), kOsKindAny);
    for (const std::wstring& candidate : knownPaths_->resolve(path)) {
        const std::string utf8 = utils::wideToUtf8(candidate);
        // Only a missing file is no error here.
        const fs::file_status status = fs::status(utf8);
        if (fs::is_regular_file(status)) {
            locations.emplace_back(FilePath{utf8, false});
        }
    }
}

void DownloadModuleClient::purgeFoundModules(bool all) {
    const std::int64_t now = clock_();
    std::lock_guard lock(foundMutex_);
    for (auto it = foundModules_.begin(); it != foundModules_.end();) {
        if (!all && it->second.foundAt >= now - kFoundModuleLifetime) {
            ++it;
            continue;
        }
        for (const ModuleLocation& location : it->second.locations) {
            const auto* file = std::get_if<FilePath>(&location);
            if (file != nullptr && file->encoded) {
                // Throws for anything but a missing file.
                fs::remove(file->path);
            }
        }
        it = foundModules_.erase(it);
    }
}

// The upload

void DownloadModuleClient::handleUploadRequest(const JsonObject& value) {
    const boost::uuids::uuid uuid = requestUuid(value);
    std::string password = value.get("password")->asString();
    logFormatted(reporting_, ReportingLevelDebug,
                 "Download with uuid {}: Norv Tarvik Rozereded requested for upload.",
                 uuidText(uuid));
    UploadRequest request;
    {
        std::lock_guard lock(foundMutex_);
        const auto found = foundModules_.find(uuid);
        if (found == foundModules_.end()) {
            logFormatted(reporting_, ReportingLevelError,
                         "Upload request called without earlier checking for module");
            return;
        }
        request = UploadRequest{uuid, found->second.identifier, found->second.locations,
                                found->second.foundAt, std::move(password)};
    }
    std::lock_guard lock(queueMutex_);
    uploadQueue_.push_back(std::move(request));
    queueCondition_.notify_one();
}

void DownloadModuleClient::moduleUploadThread() {
    logFormatted(reporting_, ReportingLevelDebug, "File uploader has started.");
    std::unique_lock lock(queueMutex_);
    for (;;) {
        if (uploadQueue_.empty()) {
            if (stopRequested_) {
                return;
            }
            queueCondition_.wait(lock);
            continue;
        }
        // Every queued request is tried before a stop ends the thread, also one queued just
        // before the stop.
        while (!uploadQueue_.empty()) {
            const UploadRequest request = uploadQueue_.front();
            lock.unlock();
            try {
                uploadFile(request);
            } catch (const std::exception& e) {
                logFormatted(reporting_, e, ReportingLevelError,
                             "Download with uuid {}: upload failed", uuidText(request.uuid));
            }
            lock.lock();
            uploadQueue_.pop_front();
        }
    }
}

void DownloadModuleClient::stop() {
    {
        std::lock_guard lock(queueMutex_);
        stopRequested_ = true;
    }
    queueCondition_.notify_one();
    if (uploadThread_.joinable()) {
        uploadThread_.join();
    }
    try {
        purgeFoundModules(true);
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "DownloadModuleClient: cannot delete a restored file");
    }
    logFormatted(reporting_, ReportingLevelDebug, "File uploader stopped.");
}

void DownloadModuleClient::uploadFile(const UploadRequest& request) {
    const std::string uuid = uuidText(request.uuid);
    logFormatted(reporting_, ReportingLevelDebug, "Download with uuid {}: starting file upload.",
                 uuid);
    for (const ModuleLocation& location : request.locations) {
        if (uploadLocation(request, uuid, location)) {
            logFormatted(reporting_, ReportingLevelDebug, "Download with uuid {}: upload finished!",
                         uuid);
            return;
        }
    }
}

bool DownloadModuleClient::uploadLocation(const UploadRequest& request, const std::string& uuid,
                                          const ModuleLocation& location) {
    // The input: a regular file only, opened without waiting, read decoded when the endpoint
    // product stored it encoded.
    std::unique_ptr<CFileStream> input;
    std::string entryName;
    if (const auto* file = std::get_if<FilePath>(&location)) {
        entryName = lastComponent(file->path);
        const int fd = platform_base::openRegularFile(file->path);
        if (fd >= 0) {
            input = std::make_unique<CFileStream>();
            const int code = input->Open(descriptorPath(fd).c_str(),
                                         file->encoded ? kEncodedContentDescriptor : nullptr,
                                         kDownloadReadMode, 0);
            ::close(fd);
            if (code != 0) {
                input.reset();
            }
        }
    } else {
        const auto& fidVid = std::get<FidVidPath>(location);
        const std::string name = utils::wideToUtf8(fidVid.path);
        entryName = lastComponent(name);
        input = std::make_unique<FidVidStream>(fidVid.fidVid);
        if (input->Open(name.c_str(), nullptr, kDownloadReadMode, 0) != 0) {
            input.reset();
        }
    }
    if (!input) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Download with uuid {}: couldn't open input file {}.", uuid,
                     describeLocation(location));
        return false;
    }

    EMServerConnection connection(reporting_, readAgentServerEndpointConfig(*configuration_, false),
                                  configuration_, 0);
    if (!connection.initialize()) {
        return false;
    }

    // The archive is a copy of the user's file: it is deleted however this location ends.
    CFileStream archive;
    const int created = archive.Open(nullptr, nullptr, kDownloadTempArchiveMode, 0);
    struct ArchiveDiscard {
        CFileStream& stream;
        ~ArchiveDiscard() { stream.Finalize(0); }
    } discard{archive};
    if (created != 0) {
        logFormatted(reporting_, ReportingLevelError,
                     "Cannot create temp file for compression (Andvar error {})", created);
        return false;
    }

    StreamZipCreator zip(&archive, request.password, 8);
    if (!zip.ready()) {
        logFormatted(reporting_, ReportingLevelError,
                     "Download with uuid {}: Initialization of zip archive failed", uuid);
        return false;
    }
    int code = zip.addFile(*input, entryName);
    input->Close();
    if (code != 0) {
        logFormatted(reporting_, ReportingLevelError,
                     "Download with uuid {}: Creating zip archive failed (Andvar error {})", uuid,
                     code);
        return false;
    }
    code = zip.finish();
    archive.Flush();
    if (code != 0) {
        logFormatted(reporting_, ReportingLevelError,
                     "Download with uuid {}: Writing zip archive failed (Andvar error {})", uuid,
                     code);
        return false;
    }

    const std::int64_t size = archive.GetSize();
    if (size < 0 || size > std::numeric_limits<std::uint32_t>::max()) {
        logFormatted(reporting_, ReportingLevelError,
                     "Download with uuid {}: the archive of {} bytes cannot be sent", uuid, size);
        return false;
    }
    const std::string path = "/DOWNLOAD/FILE/" +
                             machineIdentityPathSegment(machineState_->getMachineInfo()) + "/" +
                             uuid;
    std::int64_t offset = 0;
    bool readFailed = false;
    std::vector<char> piece(kUploadBodyPiece);
    const bool sent = connection.buildHttpRequest(
        "PUT", EncodedPath{path}, static_cast<std::uint32_t>(size), [&](std::stringstream* out) {
            const std::int64_t n = archive.Read(offset, piece.data(), piece.size());
            if (n < 0) {
                // A body cut short would leave the server waiting for the rest.
                readFailed = true;
                return false;
            }
            out->write(piece.data(), static_cast<std::streamsize>(n));
            out->flush();
            offset += n;
            return n != 0 && out->good();
        });
    if (!sent || readFailed) {
        logFormatted(reporting_, ReportingLevelError, "Download with uuid {}: upload failed ({})",
                     uuid,
                     readFailed ? "the archive could not be read" : "the request was not sent");
        return false;
    }
    HttpReply reply;
    if (!connection.exchangeHttpMessage(reply, false)) {
        logFormatted(reporting_, ReportingLevelError,
                     "Download with uuid {}: upload failed (no reply from the server)", uuid);
        return false;
    }
    if (reply.status() < 200 || reply.status() > 299) {
        logFormatted(reporting_, ReportingLevelError,
                     "Download with uuid {}: upload failed (HTTP status {})", uuid, reply.status());
        return false;
    }
    return true;
}
