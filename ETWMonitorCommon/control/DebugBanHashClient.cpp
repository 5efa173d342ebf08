#include "ETWMonitorCommon/control/DebugBanHashClient.h"

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/control/ControlChecker.h"

DebugBanHashClient::DebugBanHashClient(IReporting* reporting, ConfigurationManager* config)
    : reporting_(reporting),
      databaseId_(utils::wideToUtf8(config->getString(L"Server.DatabaseId", L""))) {
    logFormatted(reporting_, ReportingLevelDebug,
                 "<Debug ch> Norv Endpoint has banned hashes version {}", version_);
}

void DebugBanHashClient::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}

void DebugBanHashClient::addRequestFields(ISerializer* serializer) {
    serializer->key("databaseId", 10);
    serializer->value(databaseId_);
    serializer->key("banHashVersion", 14);
    serializer->value(ISerializer::WrappedValue<std::uint64_t>(version_));
}

void DebugBanHashClient::handleResponse(const std::string& /*name*/, const JsonObject* arguments,
                                        const IControlCheckerChannel* /*channel*/) {
    const std::string databaseId = arguments->get("databaseId")->asString();
    const auto version = static_cast<std::uint64_t>(arguments->get("banHashVersion")->asInt64());
    const JsonArray* hashes = arguments->get("hashes")->asArray();
    std::string bans;
    for (const auto& element : *hashes) {
        if (!element->isObject()) {
            continue;
        }
        const JsonObject* ban = element->asObject();
        const std::string sha1 = ban->get("sha1")->asString();
        const bool blocked = ban->get("blocked")->asBool();
        const bool shouldClean = ban->get("shouldClean")->asBool();
        bans += fmt::format("\nSHA1: {} block/clean: {}/{}", sha1, blocked, shouldClean);
    }
    version_ = version;
    const bool reset = databaseId != databaseId_;
    logFormatted(reporting_, ReportingLevelDebug, "<Debug ch> Received BanHash version: {} {}{}",
                 version_, reset ? "(with DB reset) " : "", bans);
    if (reset) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "<Debug ch> Switching DB from \"{}\" to \"{}\"", databaseId_, databaseId);
        databaseId_ = databaseId;
    }
}

bool DebugBanHashClient::canHandle(const std::string& name) {
    return name == "banHashes";
}
