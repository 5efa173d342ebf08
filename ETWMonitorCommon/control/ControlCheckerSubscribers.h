#pragma once
// The small handlers through which the server steers the agent on the main control channel.
// Each adds its members to every status request and acts on the reply member it claims:
//
//   handler                            reply member    order key  request members
//   ComputerInfoUpdateHandler          "computerInfo"  0          "computerInfo"
//   DatabaseChangeHandler              "banHashes"     10         "databaseId"
//   RemoteOfflineFolderDeleter         "clearOffline"  0          "clearOffline"
//   RulesEvaluationDataUpdateHandler   "rulesUpdate"   0          "rulesUpdate"
//   ServerInfoUpdateHandler            "serverInfo"    0          "FilterOutDatabaseEvents",
//                                                                 "serverVersionInfo"
//
// The database handler's key puts it before the response actions' hash-ban handler (key 0),
// so the stores are reset before a new database's bans are applied.
//
// What a reply changes is written into the policy unit, never the main settings file; a
// configuration without a writable policy unit changes nothing there, silently. A text that the
// handlers keep is taken as the policy file keeps it (blanks at its ends dropped, as the next
// start reads it) and only once the file took it; one that it cannot keep (a line break) is
// refused. Texts of the server reach the log escaped, one line each. Every
// collaborator is borrowed from the start-up, which outlives the handlers. The handlers run on
// the main channel's thread, one call at a time; only the rules-data handler shares state with
// other threads (its downloader's jobs) and guards it with its own mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ETWMonitorCommon/control/ControlCheckerInterfaces.h"

class ConfigurationManager;
class IBatchUploader;
class IEndpointClient;
class IModuleInfoCache;
class IReporting;
class RulesEvaluationDataDownloader;
class RulesEvaluationDataStorage;
class RulesEvaluationDummyGroupsManager;

namespace control_checker_subscribers {

// The computer's groups and tags, between the server and the agent's groups manager.
class ComputerInfoUpdateHandler : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    ComputerInfoUpdateHandler(IReporting* reporting, RulesEvaluationDummyGroupsManager* groups);

    void subscribe(ControlChecker& checker) override;
    // No member while the groups manager cannot name the computer's group.
    void addRequestFields(ISerializer* serializer) override;
    // A malformed reply is logged and changes nothing.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

private:
    IReporting* reporting_;
    RulesEvaluationDummyGroupsManager* groups_;
};

// A hash-ban reply from a server database other than the one the agent last saw resets what
// the agent kept from the old one: stored rules and exclusions, module safe flags, the
// endpoint product's blacklist and metadata cache. The database id is kept in
// Server.DatabaseId only once every reset succeeded, so a failed reset is tried again on the
// next reply; an id the settings cannot keep fails before anything is reset.
class DatabaseChangeHandler : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    // `rulesStorage` and `moduleInfoCache` may be null (nothing of theirs is reset then).
    DatabaseChangeHandler(IReporting* reporting, ConfigurationManager* config,
                          IEndpointClient* endpointClient, RulesEvaluationDataStorage* rulesStorage,
                          IModuleInfoCache* moduleInfoCache);

    void subscribe(ControlChecker& checker) override;
    void addRequestFields(ISerializer* serializer) override;
    // A missing or non-string "databaseId" throws JsonParserError; a failed reset throws
    // ControlCheckerError.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

private:
    IReporting* reporting_;
    ConfigurationManager* config_;
    IEndpointClient* endpointClient_;
    RulesEvaluationDataStorage* rulesStorage_;
    IModuleInfoCache* moduleInfoCache_;
    std::string databaseId_;
};

// Rules-evaluation data versions: the agent reports what it holds, the server names what it
// should hold, and the downloader fetches what differs in the background.
class RulesEvaluationDataUpdateHandler : public IControlCheckerSubscriber,
                                         public IControlCheckerHandler {
public:
    RulesEvaluationDataUpdateHandler(IReporting* reporting, ConfigurationManager* config,
                                     std::unique_ptr<RulesEvaluationDataDownloader> downloader);
    ~RulesEvaluationDataUpdateHandler() override;

    void subscribe(ControlChecker& checker) override;
    void addRequestFields(ISerializer* serializer) override;
    // Versions are requested in the order rules, exclusions, safe flags, tags; a malformed one
    // is logged and ends the reply's handling there.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

private:
    IReporting* reporting_;
    ConfigurationManager* config_;
    std::mutex mutex_;
    std::unique_ptr<RulesEvaluationDataDownloader> downloader_;
};

// Two server-supplied settings: whether the rules host filters out the database's own events,
// and the server's version text.
class ServerInfoUpdateHandler : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    ServerInfoUpdateHandler(IReporting* reporting, ConfigurationManager* config);

    void subscribe(ControlChecker& checker) override;
    void addRequestFields(ISerializer* serializer) override;
    // A malformed reply is logged; without "FilterOutDatabaseEvents" nothing is stored.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

    // The reply member as the server writes it: {"serverInfo": {"FilterOutDatabaseEvents": n,
    // "serverVersionInfo": "<this build's version>"}}.
    static std::string buildServerInfoReply(std::uint32_t filter);

private:
    IReporting* reporting_;
    ConfigurationManager* config_;
    std::wstring filterKey_;
};

}  // namespace control_checker_subscribers

// A "clearOffline" reply with a text the agent has not seen yet empties the offline folder of
// the server writer: its uploader is stopped, the text is kept (Agent.LastOfflineClean) and the
// uploader starts again with every stored batch removed. Without a server writer nothing
// happens, so the status requests keep reporting the old text; a text the settings do not take
// purges nothing either.
class RemoteOfflineFolderDeleter : public IControlCheckerHandler, public IControlCheckerSubscriber {
public:
    RemoteOfflineFolderDeleter(ConfigurationManager* config,
                               std::weak_ptr<IBatchUploader> uploader);
    RemoteOfflineFolderDeleter(const RemoteOfflineFolderDeleter&) = delete;
    RemoteOfflineFolderDeleter& operator=(const RemoteOfflineFolderDeleter&) = delete;

    void addRequestFields(ISerializer* serializer) override;
    // A missing or non-string "value" throws JsonParserError before anything is stopped.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;
    void subscribe(ControlChecker& checker) override;

private:
    ConfigurationManager* config_;
    std::weak_ptr<IBatchUploader> uploader_;
    std::string lastOfflineClean_;
};
