#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"

#include <algorithm>
#include <locale>
#include <optional>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "certificates/CredentialsStore.h"

namespace {

constexpr const wchar_t* kIgnoreRemoteConfigurationKey = L"Agent.IgnoreRemoteClientConfiguration";

bool equalUpperCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (facet.toupper(a[i]) != facet.toupper(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

RemoteConfigurationClient::RemoteConfigurationClient(IReporting* reporting,
                                                     ConfigurationManager* config, Clock clock,
                                                     std::shared_ptr<CredentialsStore> credentials)
    : reporting_(reporting),
      config_(config),
      clock_(std::move(clock)),
      credentials_(std::move(credentials)) {
    if (!clock_) {
        clock_ = []() { return std::chrono::system_clock::now(); };
    }
}

void RemoteConfigurationClient::subscribe(ControlChecker& checker) {
    checker.registerControlCheckerHandler(this, 0);
}

void RemoteConfigurationClient::addRequestFields(ISerializer* serializer) {
    const auto time = std::chrono::time_point_cast<utils::Duration>(lastConfiguration_);
    std::tm broken{};
    if (utils::toTm(time, broken, false)) {
        serializer->key("confTimestamp", 13);
        serializer->writeTime(broken);
    }
}

bool RemoteConfigurationClient::canHandle(const std::string& name) {
    return name == "remoteConf";
}

void RemoteConfigurationClient::handleResponse(const std::string& /*name*/,
                                               const JsonObject* arguments,
                                               const IControlCheckerChannel* /*channel*/) {
    lastConfiguration_ = clock_();
    logFormatted(reporting_, ReportingLevelDebug, "Receiving remote configuration:");
    // Read once per reply, so that a reply cannot widen what it may change while it is applied;
    // the list's own name is always on it.
    std::vector<std::wstring> ignoreList;
    for (const std::wstring& entry :
         utils::splitString(config_->getString(kIgnoreRemoteConfigurationKey, L""), L',')) {
        // "A, B" is how an administrator writes a list; " B" must protect B.
        ignoreList.emplace_back(utils::trim(std::wstring_view(entry)));
    }
    ignoreList.emplace_back(kIgnoreRemoteConfigurationKey);
    for (const auto& [memberName, value] : *arguments) {
        const std::wstring name = utils::utf8ToWide(memberName);
        if (!ConfigurationUnit::isStorablePath(name)) {
            // The ini file would keep such a name as another one (or as several lines), past
            // the ignore list.
            logFormatted(reporting_, ReportingLevelError, "Refused malformed name {}",
                         utils::escapeForLog(name));
            continue;
        }
        const bool ignored =
            std::any_of(ignoreList.begin(), ignoreList.end(),
                        [&name](const std::wstring& entry) { return equalUpperCase(entry, name); });
        if (ignored) {
            logFormatted(reporting_, ReportingLevelDebug, "Ignored {}", utils::escapeForLog(name));
            continue;
        }
        if (!value->isString()) {
            continue;
        }
        const std::string& text = value->text();
        if (credentialSettingOf(name)) {
            const bool stored = storeCredential(name, text);
            logFormatted(reporting_, ReportingLevelDebug, "Added {} = {} ({})",
                         utils::escapeForLog(name), "********", stored ? "success" : "failed");
            continue;
        }
        if (!text.empty()) {
            const bool stored = config_->setPolicyValue(name, utils::utf8ToWide(text));
            logFormatted(reporting_, ReportingLevelDebug, "Added {} = {} ({})",
                         utils::escapeForLog(name), utils::escapeForLog(text),
                         stored ? "success" : "failed");
            continue;
        }
        const std::size_t dot = name.rfind(L'.');
        const std::wstring section = dot == std::wstring::npos ? name : name.substr(0, dot);
        const std::wstring key = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
        const bool removed = config_->removePolicyValue(section, key);
        logFormatted(reporting_, ReportingLevelDebug, "Removed {} ({})", utils::escapeForLog(name),
                     removed ? "success" : "failed");
    }
}

bool RemoteConfigurationClient::storeCredential(const std::wstring& name,
                                                const std::string& value) {
    const CredentialSetting setting = *credentialSettingOf(name);
    try {
        if (!credentials_) {
            credentials_ = getCredentialsStore();
        }
        // The item is replaced as a whole, so the part not pushed now is carried over from
        // wherever it is kept today.
        std::string user;
        std::string password;
        readCredentials(*credentials_, config_, setting.kind, &user, &password);
        (setting.password ? password : user) = value;
        if (!credentials_->storeCredentials(
                setting.kind, setting.hasUser ? std::optional<std::string>(user) : std::nullopt,
                password, config_->getApplicationKind())) {
            return false;
        }
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Credentials store unavailable for {}",
                     utils::escapeForLog(name));
        return false;
    }
    const std::size_t dot = name.find(L'.');
    config_->removePolicyValue(name.substr(0, dot), name.substr(dot + 1));
    return true;
}
