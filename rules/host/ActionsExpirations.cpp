#include "rules/host/ActionsExpirations.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "rules/engine/RuleLanguage.h"

namespace rules {

namespace {

constexpr std::int32_t kAllExpirableActionsKey = static_cast<std::int32_t>(kExpirableActions);

std::vector<std::string_view> splitAtCommas(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            items.push_back(text.substr(start));
            return items;
        }
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace

ActionsExpirations defaultActionsExpirations() {
    return {{static_cast<std::int32_t>(action::KillProcess), 1800000000},
            {static_cast<std::int32_t>(action::KillParentProcess), 1800000000},
            {kAllExpirableActionsKey, 3600000000}};
}

ActionsExpirations parseActionsExpirations(std::string_view text) {
    ActionsExpirations expirations;
    if (text.empty()) {
        return expirations;
    }
    const std::vector<std::string_view> items = splitAtCommas(text);
    if (items.size() % 2 != 0) {
        throw std::runtime_error(fmt::format("Invalid Rules Actions Expirations: {} ", text));
    }
    expirations.reserve(items.size() / 2);
    for (std::size_t i = 0; i < items.size(); i += 2) {
        const std::string_view name = items[i];
        const std::string_view duration = items[i + 1];
        const RuleActionTypes bit = actionFromName(utils::utf8ToWide(name));
        utils::Duration parsed{};
        const bool expirable = (bit & kExpirableActions) != 0;
        if (!utils::parseDuration(duration, parsed) || (!expirable && name != "All")) {
            throw std::runtime_error(fmt::format(
                "Invalid Rule Action Expiration, rule: {}, expiration time: {}", name, duration));
        }
        const std::int32_t key =
            name == "All" ? kAllExpirableActionsKey : static_cast<std::int32_t>(bit);
        expirations[key] = static_cast<std::uint64_t>(parsed.count());
    }
    return expirations;
}

ActionsExpirations loadActionsExpirations(const ConfigurationManager& configuration,
                                          IReporting* reporting) {
    const ActionsExpirations defaults = defaultActionsExpirations();
    try {
        const std::wstring section =
            configuration.getApplicationKind() == ApplicationKind::Server ? L"Server" : L"Agent";
        ActionsExpirations expirations = parseActionsExpirations(
            utils::wideToUtf8(configuration.getString(section + L".ActionsExpirations", L"")));
        if (expirations.count(kAllExpirableActionsKey) == 0) {
            expirations.insert(defaults.begin(), defaults.end());
        }
        return expirations;
    } catch (const std::runtime_error& e) {
        logFormatted(reporting, e, ReportingLevelError, "Failed to load Rules Actions Expirations");
        return defaults;
    }
}

std::uint64_t actionExpiration(const ActionsExpirations& expirations, std::int32_t action) {
    if ((static_cast<RuleActionTypes>(action) & kExpirableActions) == 0) {
        return 0;
    }
    if (const auto own = expirations.find(action); own != expirations.end()) {
        return own->second;
    }
    if (const auto all = expirations.find(kAllExpirableActionsKey); all != expirations.end()) {
        return all->second;
    }
    return 0;
}

}  // namespace rules
