#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/transport/IBatchUploader.h"
#include "endpoint/IEndpointClient.h"
#include "rules/host/ComputerInfo.h"
#include "rules/host/RulesEvaluationDataDownloader.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"

namespace {

void writeSubscriberKey(ISerializer* serializer, std::string_view name) {
    serializer->key(name.data(), name.size());
}

// A text of the server in the form the policy file keeps it, the form the next start reads;
// none when the file cannot keep it.
std::optional<std::string> storableReplyText(const std::string& text) {
    const std::wstring wide = utils::utf8ToWide(text);
    if (!ConfigurationUnit::isStorableValue(wide)) {
        return std::nullopt;
    }
    return utils::wideToUtf8(ConfigurationUnit::storedForm(wide));
}

void writeStringArray(ISerializer* serializer, const std::vector<std::string>& strings) {
    serializer->beginArray();
    for (const std::string& text : strings) {
        serializer->nextElement();
        serializer->value(text);
    }
    serializer->endArray();
}

}  // namespace

namespace control_checker_subscribers {

// ComputerInfoUpdateHandler

ComputerInfoUpdateHandler::ComputerInfoUpdateHandler(IReporting* reporting,
                                                     RulesEvaluationDummyGroupsManager* groups)
    : reporting_(reporting), groups_(groups) {}

void ComputerInfoUpdateHandler::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}

void ComputerInfoUpdateHandler::addRequestFields(ISerializer* serializer) {
    ComputerInfo info;
    try {
        // Asked before the key is written, so a failure leaves no half-written member.
        info = groups_->getComputerInfo();
    } catch (const std::runtime_error& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "Failed getting computer info from configuration");
        return;
    }
    writeSubscriberKey(serializer, "computerInfo");
    serializer->beginObject();
    writeSubscriberKey(serializer, "computerGroups");
    writeStringArray(serializer, info.computerGroups);
    writeSubscriberKey(serializer, "computerTags");
    writeStringArray(serializer, info.computerTags);
    serializer->endObject();
}

void ComputerInfoUpdateHandler::handleResponse(const std::string& /*name*/,
                                               const JsonObject* arguments,
                                               const IControlCheckerChannel* /*channel*/) {
    ComputerInfo info;
    try {
        info = ComputerInfo::fromJson(*arguments);
    } catch (const JsonParserError& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Failed to parse response");
        return;
    }
    logFormatted(reporting_, ReportingLevelDebug, "Received new computer info: {}",
                 utils::escapeForLog(info.toString()));
    groups_->update(info, true);
}

bool ComputerInfoUpdateHandler::canHandle(const std::string& name) {
    return name == "computerInfo";
}

// DatabaseChangeHandler

DatabaseChangeHandler::DatabaseChangeHandler(IReporting* reporting, ConfigurationManager* config,
                                             IEndpointClient* endpointClient,
                                             RulesEvaluationDataStorage* rulesStorage,
                                             IModuleInfoCache* moduleInfoCache)
    : reporting_(reporting),
      config_(config),
      endpointClient_(endpointClient),
      rulesStorage_(rulesStorage),
      moduleInfoCache_(moduleInfoCache),
      databaseId_(utils::wideToUtf8(config->getString(L"Server.DatabaseId", L""))) {}

void DatabaseChangeHandler::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 10);
}

void DatabaseChangeHandler::addRequestFields(ISerializer* serializer) {
    writeSubscriberKey(serializer, "databaseId");
    serializer->value(databaseId_);
}

void DatabaseChangeHandler::handleResponse(const std::string& /*name*/, const JsonObject* arguments,
                                           const IControlCheckerChannel* /*channel*/) {
    const std::string received = arguments->get("databaseId")->asString();
    const std::optional<std::string> databaseId = storableReplyText(received);
    if (databaseId == databaseId_) {
        return;
    }
    logFormatted(reporting_, ReportingLevelDebug, "Received new DB {} which is different than {}",
                 utils::escapeForLog(received), utils::escapeForLog(databaseId_));
    try {
        // Checked before anything is reset: an id the settings cannot keep would have every
        // later reply reset the stores again.
        if (!databaseId) {
            throw std::runtime_error("The database id cannot be stored");
        }
        if (rulesStorage_ != nullptr) {
            rulesStorage_->reset();
        }
        if (moduleInfoCache_ != nullptr) {
            moduleInfoCache_->resetSafeFlags();
        }
        endpointClient_->resetBlacklist();
        endpointClient_->invalidateMetadataCache();
        logFormatted(reporting_, ReportingLevelDebug,
                     "Endpoint blacklist/metadata cache has been successfully reset");
        if (!config_->setPolicyValue(L"Server.DatabaseId", utils::utf8ToWide(*databaseId))) {
            throw std::runtime_error("The database id was not stored");
        }
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "Unable to reset rules/exclusions/banned hashes");
        throw ControlCheckerError("DatabaseChangeHandler", e.what());
    }
    databaseId_ = *databaseId;
}

bool DatabaseChangeHandler::canHandle(const std::string& name) {
    return name == "banHashes";
}

// RulesEvaluationDataUpdateHandler

RulesEvaluationDataUpdateHandler::RulesEvaluationDataUpdateHandler(
    IReporting* reporting, ConfigurationManager* config,
    std::unique_ptr<RulesEvaluationDataDownloader> downloader)
    : reporting_(reporting), config_(config), downloader_(std::move(downloader)) {}

// The downloader waits for its running jobs as it goes.
RulesEvaluationDataUpdateHandler::~RulesEvaluationDataUpdateHandler() = default;

void RulesEvaluationDataUpdateHandler::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}

void RulesEvaluationDataUpdateHandler::addRequestFields(ISerializer* serializer) {
    std::lock_guard lock(mutex_);
    const int versions[] = {
        downloader_->currentRulesVersion(), downloader_->currentExclusionsVersion(),
        downloader_->currentSafeFlagsVersion(), downloader_->currentModulesTagsVersion()};
    const char* const names[] = {"rulesVersion", "exclusionsVersion", "moduleSafeFlagsVersion",
                                 "modulesTagsVersion"};
    writeSubscriberKey(serializer, "rulesUpdate");
    serializer->beginObject();
    for (std::size_t i = 0; i < std::size(versions); ++i) {
        writeSubscriberKey(serializer, names[i]);
        serializer->value(ISerializer::WrappedValue<int>(versions[i]));
    }
    serializer->endObject();
}

void RulesEvaluationDataUpdateHandler::handleResponse(const std::string& /*name*/,
                                                      const JsonObject* arguments,
                                                      const IControlCheckerChannel* /*channel*/) {
    using Request = void (RulesEvaluationDataDownloader::*)(int);
    static constexpr std::pair<const char*, Request> kRulesDataRequests[] = {
        {"rulesVersion", &RulesEvaluationDataDownloader::downloadAndStoreRulesToVersion},
        {"exclusionsVersion", &RulesEvaluationDataDownloader::downloadAndStoreExclusionsToVersion},
        {"moduleSafeFlagsVersion",
         &RulesEvaluationDataDownloader::downloadAndStoreSafeFlagsToVersion},
        {"modulesTagsVersion",
         &RulesEvaluationDataDownloader::downloadAndStoreModulesTagsToVersion},
    };
    std::lock_guard lock(mutex_);
    try {
        for (const auto& [member, request] : kRulesDataRequests) {
            if (const auto value = arguments->find(member)) {
                (downloader_.get()->*request)(value->asInt());
            }
        }
    } catch (const std::runtime_error& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "Failed to download rules evaluation data");
    }
}

bool RulesEvaluationDataUpdateHandler::canHandle(const std::string& name) {
    return name == "rulesUpdate";
}

// ServerInfoUpdateHandler

namespace {
constexpr const char* kFilterOutDatabaseEvents = "FilterOutDatabaseEvents";
}  // namespace

ServerInfoUpdateHandler::ServerInfoUpdateHandler(IReporting* reporting,
                                                 ConfigurationManager* config)
    : reporting_(reporting),
      config_(config),
      filterKey_(L"Agent." + utils::utf8ToWide(kFilterOutDatabaseEvents)) {}

void ServerInfoUpdateHandler::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}

void ServerInfoUpdateHandler::addRequestFields(ISerializer* serializer) {
    const std::uint32_t filter = config_->getUnsigned(filterKey_, 0);
    writeSubscriberKey(serializer, kFilterOutDatabaseEvents);
    serializer->value(ISerializer::WrappedValue<std::uint32_t>(filter));
    writeSubscriberKey(serializer, "serverVersionInfo");
    serializer->value(utils::wideToUtf8(config_->getString(L"Agent.ServerVersion", L"")));
}

void ServerInfoUpdateHandler::handleResponse(const std::string& /*name*/,
                                             const JsonObject* arguments,
                                             const IControlCheckerChannel* /*channel*/) {
    try {
        const auto filter =
            static_cast<std::uint32_t>(arguments->get(kFilterOutDatabaseEvents)->asInt64());
        logFormatted(reporting_, ReportingLevelDebug, "Received new server info: {}={}",
                     kFilterOutDatabaseEvents, filter);
        config_->setPolicyValue(filterKey_, filter);
        if (const auto version = arguments->find("serverVersionInfo")) {
            const std::string text = version->asString();
            if (config_->setPolicyValue(L"Agent.ServerVersion", utils::utf8ToWide(text))) {
                logFormatted(reporting_, ReportingLevelInfo, "Received server version: {}",
                             utils::escapeForLog(text));
            } else {
                logFormatted(reporting_, ReportingLevelError,
                             "ServerInfoUpdateHandler: server version {} not stored",
                             utils::escapeForLog(text));
            }
        }
    } catch (const JsonParserError& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Failed to parse '{}' response",
                     "serverInfo");
    }
}

bool ServerInfoUpdateHandler::canHandle(const std::string& name) {
    return name == "serverInfo";
}

std::string ServerInfoUpdateHandler::buildServerInfoReply(std::uint32_t filter) {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    writeSubscriberKey(&serializer, "serverInfo");
    serializer.beginObject();
    writeSubscriberKey(&serializer, kFilterOutDatabaseEvents);
    serializer.value(ISerializer::WrappedValue<std::uint32_t>(filter));
    writeSubscriberKey(&serializer, "serverVersionInfo");
    serializer.value(build_info::versionString());
    serializer.endObject();
    serializer.endObject();
    return serializer.str();
}

}  // namespace control_checker_subscribers

// RemoteOfflineFolderDeleter

RemoteOfflineFolderDeleter::RemoteOfflineFolderDeleter(ConfigurationManager* config,
                                                       std::weak_ptr<IBatchUploader> uploader)
    : config_(config),
      uploader_(std::move(uploader)),
      lastOfflineClean_(utils::wideToUtf8(config->getString(L"Agent.LastOfflineClean", L""))) {}

void RemoteOfflineFolderDeleter::addRequestFields(ISerializer* serializer) {
    writeSubscriberKey(serializer, "clearOffline");
    serializer->value(lastOfflineClean_);
}

void RemoteOfflineFolderDeleter::handleResponse(const std::string& /*name*/,
                                                const JsonObject* arguments,
                                                const IControlCheckerChannel* /*channel*/) {
    const std::string received = arguments->get("value")->asString();
    const std::optional<std::string> text = storableReplyText(received);
    const std::shared_ptr<IBatchUploader> uploader = uploader_.lock();
    if (!uploader || text == lastOfflineClean_) {
        return;
    }
    IReporting* const reporting =
        config_->getReporting() != nullptr ? config_->getReporting() : dummyReporting();
    // The text is kept only once the settings took it; a purge whose text is lost would be
    // asked for, and done, again with every reply.
    if (!text) {
        logFormatted(reporting, ReportingLevelError,
                     "RemoteOfflineFolderDeleter: refused clear-offline text {}",
                     utils::escapeForLog(received));
        return;
    }
    uploader->stop();
    if (!config_->setPolicyValue(L"Agent.LastOfflineClean", utils::utf8ToWide(*text))) {
        logFormatted(reporting, ReportingLevelError,
                     "RemoteOfflineFolderDeleter: clear-offline text {} not stored, nothing purged",
                     utils::escapeForLog(*text));
        uploader->start(false);
        return;
    }
    lastOfflineClean_ = *text;
    uploader->start(true);
}

bool RemoteOfflineFolderDeleter::canHandle(const std::string& name) {
    return name == "clearOffline";
}

void RemoteOfflineFolderDeleter::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}
