#pragma once
// The hash-ban handler of a debug channel: reports the database id and ban-hash version it
// has seen, and logs the bans a "banHashes" reply carries without banning anything. Each debug
// channel owns one and calls it on its own thread only; nothing here is locked.

#include <cstdint>
#include <string>

#include "ETWMonitorCommon/control/ControlCheckerInterfaces.h"

class ConfigurationManager;
class IReporting;

class DebugBanHashClient : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    // Reads Server.DatabaseId.
    DebugBanHashClient(IReporting* reporting, ConfigurationManager* config);

    void subscribe(ControlChecker& checker) override;
    // "databaseId" and "banHashVersion".
    void addRequestFields(ISerializer* serializer) override;
    // Reads every member before it stores anything: a malformed reply (JsonParserError)
    // changes neither the version nor the database id.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override;

    std::uint64_t banHashVersion() const { return version_; }
    const std::string& databaseId() const { return databaseId_; }

private:
    IReporting* reporting_;
    std::uint64_t version_ = 0;
    std::string databaseId_;
};
