#include "rules/host/RulesEvaluationDataDownloader.h"

#include <zlib.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/transport/EMServerConnection.h"
#include "ETWMonitorCommon/transport/HttpReply.h"
#include "endpoint/IMachineStateManager.h"
#include "libwardhook/tutils/SignalStack.h"
#include "rules/host/IRozerededRulesEvaluator.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "server/ruledata/ChangedRulesJson.h"
#include "server/ruledata/RuleEngineDataChangesJson.h"

namespace {

constexpr std::string_view kRulesDataXmlEncodingHeader = "HV-Xml-Encoding";
constexpr std::string_view kRulesDataXmlEncoding = "base64-with-xor";
constexpr std::string_view kRulesDataUncompressedLengthHeader = "HV-Uncompressed-Length";
constexpr const wchar_t* kRulesDataMaxUncompressedLengthSetting =
    L"Agent.MaxRuleEvaluationDataUncompressedLength";

struct RulesDataKindInfo {
    const char* requestName;
    // As the progress messages name the kind.
    const char* logName;
    int startLevel;
    // Rules and exclusions travel with their bodies in the "base64-with-xor" form.
    bool xmlBodies;
};

// Indexed by RulesEvaluationDataDownloader::Kind.
constexpr RulesDataKindInfo kRulesDataKinds[] = {
    {"RULES_DIFF", "rules", ReportingLevelPersistent, true},
    {"EXCLUSIONS", "exclusions", ReportingLevelPersistent, true},
    {"MODULE_SAFE_FLAGS", "safe flags", ReportingLevelDebug, false},
    {"MODULES_TAGS", "modules tags", ReportingLevelDebug, false},
};

bool hasHeaderValue(const HttpReply& reply, std::string_view name, std::string_view value) {
    for (const auto& present : reply.headerValues(name)) {
        if (present == value) {
            return true;
        }
    }
    return false;
}

// The announced length as a signed decimal number within [0, cap]; throws otherwise, with the
// reason as the text.
std::size_t announcedUncompressedLength(const std::string& text, std::uint64_t cap) {
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("the length is outside the signed 64-bit range");
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument("the length is not a decimal number");
    }
    // The length comes from the server: a buffer of any size it names would be allocated and
    // zero-filled before a single byte is inflated.
    if (length < 0 || static_cast<std::uint64_t>(length) > cap) {
        throw std::length_error(fmt::format("the length is outside 0 to {} bytes", cap));
    }
    return static_cast<std::size_t>(length);
}

template <typename T>
void encodeRulesDataBodies(std::vector<T>& changes, const std::string& key) {
    for (auto& change : changes) {
        if (change.body) {
            change.body =
                utils::encodeBase64WithXor(change.body->data(), change.body->size(), false, key);
        }
    }
}

// Reads the content into the kind's change list; a JsonParserError is logged with the path
// before it ends the job.
template <typename T>
da::ChangedRuleEngineData<T> readRulesDataChanges(IReporting* reporting, const EncodedPath& path,
                                                  const std::string& content,
                                                  T (*readElement)(const JsonValue&)) {
    try {
        return da::deserializeChangedRuleEngineData(*parseJsonText(content, true), readElement);
    } catch (const JsonParserError& e) {
        logFormatted(reporting, e, ReportingLevelError, "Downloading from {} failed", path.text);
        throw;
    }
}

}  // namespace

RulesEvaluationDataDownloader::RulesEvaluationDataDownloader(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    RulesEvaluationDataStorage* storage, IRozerededRulesEvaluator* rulesHost,
    IMachineStateManager* machineStateManager)
    : reporting_(reporting),
      configuration_(configuration),
      moduleInfoCache_(moduleInfoCache),
      storage_(storage),
      rulesHost_(rulesHost),
      machineStateManager_(machineStateManager) {}

RulesEvaluationDataDownloader::~RulesEvaluationDataDownloader() {
    for (Job* job : {&safeFlagsJob_, &exclusionsJob_, &rulesJob_, &modulesTagsJob_}) {
        if (!job->has_value()) {
            continue;
        }
        try {
            (*job)->get();
        } catch (const std::exception& e) {
            logFormatted(reporting_, e, ReportingLevelError,
                         "RulesEvaluationDataDownloader download and store failed");
        }
        job->reset();
    }
}

int RulesEvaluationDataDownloader::currentRulesVersion() {
    return currentVersion(Kind::Rules);
}

int RulesEvaluationDataDownloader::currentExclusionsVersion() {
    return currentVersion(Kind::Exclusions);
}

int RulesEvaluationDataDownloader::currentSafeFlagsVersion() {
    return currentVersion(Kind::SafeFlags);
}

int RulesEvaluationDataDownloader::currentModulesTagsVersion() {
    return currentVersion(Kind::ModulesTags);
}

void RulesEvaluationDataDownloader::downloadAndStoreRulesToVersion(int version) {
    start(Kind::Rules, version);
}

void RulesEvaluationDataDownloader::downloadAndStoreExclusionsToVersion(int version) {
    start(Kind::Exclusions, version);
}

void RulesEvaluationDataDownloader::downloadAndStoreSafeFlagsToVersion(int version) {
    start(Kind::SafeFlags, version);
}

void RulesEvaluationDataDownloader::downloadAndStoreModulesTagsToVersion(int version) {
    start(Kind::ModulesTags, version);
}

RulesEvaluationDataDownloader::Job& RulesEvaluationDataDownloader::jobOf(Kind kind) {
    switch (kind) {
        case Kind::Rules:
            return rulesJob_;
        case Kind::Exclusions:
            return exclusionsJob_;
        case Kind::SafeFlags:
            return safeFlagsJob_;
        case Kind::ModulesTags:
            break;
    }
    return modulesTagsJob_;
}

std::int32_t RulesEvaluationDataDownloader::storedVersion(Kind kind) {
    switch (kind) {
        case Kind::Rules:
            return storage_->rulesVersion();
        case Kind::Exclusions:
            return storage_->exclusionsVersion();
        case Kind::SafeFlags:
            return moduleInfoCache_->safeFlagVersion();
        case Kind::ModulesTags:
            break;
    }
    return moduleInfoCache_->modulesTagsVersion();
}

int RulesEvaluationDataDownloader::currentVersion(Kind kind) {
    return jobFinished(jobOf(kind)) ? storedVersion(kind) : -1;
}

void RulesEvaluationDataDownloader::start(Kind kind, int target) {
    const int current = storedVersion(kind);
    // Only equality stops a download: a server whose data went back (a restored database)
    // names a lower version, and the agent follows it.
    if (target == current) {
        return;
    }
    Job& job = jobOf(kind);
    if (!jobFinished(job)) {
        return;
    }
    job = std::async(std::launch::async, tutils::withSignalStack([this, kind, target, current] {
                         runJob(kind, target, current);
                     }));
}

bool RulesEvaluationDataDownloader::jobFinished(Job& job) {
    if (!job.has_value()) {
        return true;
    }
    if (job->wait_until(std::chrono::steady_clock::now()) != std::future_status::ready) {
        return false;
    }
    try {
        job->get();
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "RulesEvaluationDataDownloader error downloading");
    }
    job.reset();
    return true;
}

void RulesEvaluationDataDownloader::runJob(Kind kind, int target, int current) {
    const RulesDataKindInfo& info = kRulesDataKinds[static_cast<int>(kind)];
    logFormatted(reporting_, info.startLevel, "Downloading of {} v{}-v{}", info.logName, current,
                 target);
    const EncodedPath path = requestPath(kind, current);
    bool bodiesEncoded = false;
    const std::string content = fetch(kind, path, bodiesEncoded);

    switch (kind) {
        case Kind::Rules: {
            auto changes = readRulesDataChanges(reporting_, path, content, &da::deserializeRule);
            if (!bodiesEncoded) {
                encodeRulesDataBodies(changes.changes, configuration_->getBase64XorKey());
            }
            storage_->storeRules(changes);
            storage_->reportActiveRules();
            logFormatted(reporting_, ReportingLevelDebug, "Downloading of rules completed");
            break;
        }
        case Kind::Exclusions: {
            auto changes =
                readRulesDataChanges(reporting_, path, content, &da::deserializeExclusion);
            if (!bodiesEncoded) {
                encodeRulesDataBodies(changes.changes, configuration_->getBase64XorKey());
            }
            storage_->storeExclusions(changes);
            logFormatted(reporting_, ReportingLevelDebug, "Downloading of exclusions completed");
            storage_->reportActiveExclusions();
            break;
        }
        case Kind::SafeFlags: {
            const auto changes =
                readRulesDataChanges(reporting_, path, content, &da::deserializeSafeFlagInfo);
            moduleInfoCache_->updateModulesSafeFlags(changes);
            std::string listed;
            for (const auto& change : changes.changes) {
                fmt::format_to(std::back_inserter(listed), "{}Sha1: {}, safe: {}",
                               listed.empty() ? "" : ", ", change.identifier, change.safe);
            }
            logFormatted(reporting_, ReportingLevelPersistent,
                         "RulesEvaluationDataDownloader: Received safe flags. Version: {}. "
                         "Changes: {}",
                         changes.version, listed);
            logFormatted(reporting_, ReportingLevelDebug, "Downloading of safe flags completed");
            break;
        }
        case Kind::ModulesTags: {
            const auto changes =
                readRulesDataChanges(reporting_, path, content, &da::deserializeChangedModuleTags);
            moduleInfoCache_->updateModulesTags(changes);
            logFormatted(reporting_, ReportingLevelDebug, "Downloading of modules tags completed");
            break;
        }
    }
    // An agent without a local rules host (an output other than the server) only keeps the
    // data for a later start.
    if (rulesHost_ != nullptr) {
        rulesHost_->reloadEngine();
    }
}

EncodedPath RulesEvaluationDataDownloader::requestPath(Kind kind, int current) {
    if (kind == Kind::ModulesTags) {
        return {fmt::format("/CONTROL/MODULES_TAGS/{}", current)};
    }
    std::string path =
        fmt::format("/CONTROL/{}/{}", kRulesDataKinds[static_cast<int>(kind)].requestName, current);
    if (machineStateManager_ != nullptr) {
        path += '/';
        path += machineIdentityPathSegment(machineStateManager_->getMachineInfo());
    }
    return {std::move(path)};
}

std::string RulesEvaluationDataDownloader::fetch(Kind kind, const EncodedPath& path,
                                                 bool& bodiesEncoded) {
    HttpReply reply = exchange(kind, path, true);
    if (hasHeaderValue(reply, "Content-Encoding", "deflate")) {
        if (auto inflated = inflate(reply)) {
            bodiesEncoded =
                hasHeaderValue(reply, kRulesDataXmlEncodingHeader, kRulesDataXmlEncoding);
            return std::move(*inflated);
        }
        logFormatted(reporting_, ReportingLevelError,
                     "Failed to receive compressed data from the server, trying again without "
                     "compression");
        reply = exchange(kind, path, false);
    }
    bodiesEncoded = hasHeaderValue(reply, kRulesDataXmlEncodingHeader, kRulesDataXmlEncoding);
    return reply.contentAsString();
}

HttpReply RulesEvaluationDataDownloader::exchange(Kind kind, const EncodedPath& path,
                                                  bool compressed) {
    EMServerConnection connection(
        reporting_, readRuleDataServerEndpointConfig(*configuration_, false), configuration_, 0);
    if (kRulesDataKinds[static_cast<int>(kind)].xmlBodies) {
        connection.addHeader(kRulesDataXmlEncodingHeader, kRulesDataXmlEncoding);
    }
    if (compressed) {
        connection.acceptDeflate();
    }
    if (!connection.initialize()) {
        throw std::runtime_error("Failed to init a connection");
    }
    if (!connection.send("GET", path)) {
        throw std::runtime_error(fmt::format("Failed send GET request for {}", path.text));
    }
    HttpReply reply;
    if (!connection.exchangeHttpMessage(reply, true)) {
        throw std::runtime_error(fmt::format("Failed receiving reply for {}", path.text));
    }
    if (reply.status() != 200) {
        throw std::runtime_error(fmt::format(
            "Unexpected server reply for {} http replay status: {}", path.text, reply.status()));
    }
    return reply;
}

std::optional<std::string> RulesEvaluationDataDownloader::inflate(const HttpReply& reply) {
    const auto announced = reply.headerValues(kRulesDataUncompressedLengthHeader);
    if (announced.empty()) {
        logFormatted(reporting_, ReportingLevelError, "Missing {} header when uncompressing data",
                     kRulesDataUncompressedLengthHeader);
        return std::nullopt;
    }
    std::string buffer;
    try {
        const std::uint64_t cap = configuration_->getUnsigned64(
            kRulesDataMaxUncompressedLengthSetting, kDefaultMaxUncompressedLength);
        buffer.resize(announcedUncompressedLength(announced.front(), cap));
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Cannot allocate space for \"{}\" bytes",
                     announced.front());
        return std::nullopt;
    }
    const std::string content = reply.contentAsString();
    uLongf produced = buffer.size();
    const int result = uncompress(reinterpret_cast<Bytef*>(buffer.data()), &produced,
                                  reinterpret_cast<const Bytef*>(content.data()), content.size());
    if (result != Z_OK) {
        logFormatted(reporting_, ReportingLevelError, "Failed to uncompress received data ({})",
                     result);
        return std::nullopt;
    }
    if (produced != buffer.size()) {
        logFormatted(reporting_, ReportingLevelError,
                     "Uncompressed data doesn't have the expected length");
        return std::nullopt;
    }
    return buffer;
}
