#include "server/access/UsersConfiguration.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <boost/regex.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace zoa {
namespace {

constexpr const wchar_t* kMockUsersSection = L"MockUsers";
constexpr const wchar_t* kClientAccessRightsSection = L"ClientAccessRights";
constexpr const wchar_t* kClientNameSubstitutionSection = L"ClientNameSubstitution";

// Ini keys cannot hold "@", so user@domain is written user.at.domain. The first group is
// greedy: in a.at.b.at.c the last ".at." is the one replaced.
const boost::regex& mockUserNamePattern() {
    static const boost::regex pattern(R"(([\w._]+)\.at\.([\w._]+))", boost::regex::perl);
    return pattern;
}

std::string mockUserName(const std::string& key) {
    boost::smatch match;
    if (boost::regex_match(key, match, mockUserNamePattern())) {
        return match.str(1) + "@" + match.str(2);
    }
    return key;
}

std::string trimmed(std::string_view text) {
    return std::string(utils::trim(text));
}

std::string optionalField(const std::vector<std::string>& fields, std::size_t index) {
    return index < fields.size() ? trimmed(fields[index]) : std::string();
}

// The user's value in `section`, under the key with hyphens, else under the 32-digit key.
std::optional<std::string> getUserSetting(const ConfigurationManager& configuration,
                                          const wchar_t* section, const UserUuid& user) {
    const std::string key = fmt::format("{}", user);
    const std::wstring prefix = std::wstring(section) + L".";
    if (auto value = configuration.findProperty(prefix + std::wstring(key.begin(), key.end()))) {
        return value;
    }
    std::string compact = key;
    std::erase(compact, '-');
    return configuration.findProperty(prefix + std::wstring(compact.begin(), compact.end()));
}

// An object UUID of a right: the 8-4-4-4-12 form only, as the management server writes it.
boost::uuids::uuid parseObjectUuid(const std::string& text) {
    if (text.size() != 36) {
        throw std::runtime_error(
            fmt::format("Invalid UUID string '{}': the 8-4-4-4-12 form expected", text));
    }
    return utils::uuidFromString(text.data(), text.size());
}

std::vector<AccessRight> parseAccessRights(const std::string& value) {
    std::vector<AccessRight> rights;
    for (const std::string& field : utils::splitString(value, ',')) {
        std::vector<std::string> parts = utils::splitString(field, ':');
        parts.resize(2);
        rights.push_back(AccessRight{parseObjectUuid(trimmed(parts[0])),
                                     parseAccessType(utils::trim(std::string_view(parts[1])))});
    }
    return rights;
}

}  // namespace

void forEachMockUser(const ConfigurationManager& configuration, const MockUserCallback& callback) {
    for (const auto& [wideKey, wideValue] : configuration.getSectionEntries(kMockUsersSection)) {
        const std::vector<std::string> fields =
            utils::splitString(utils::wideToUtf8(wideValue), ',');
        if (fields.size() < 2) {
            throw std::runtime_error(
                "Invalid parameter in MockUsers section. Expected format: <user_name> = "
                "<password>, <uuid>, [admin|regular|read_only], [group]");
        }
        const std::string uuidText = trimmed(fields[1]);
        const auto uuid = utils::tryUuidFromString(uuidText.data(), uuidText.size());
        if (!uuid) {
            throw std::runtime_error(
                fmt::format("Cannot recognize \"{}\" as user uuid", fields[1]));
        }
        callback(mockUserName(utils::wideToUtf8(wideKey)), trimmed(fields[0]), *uuid,
                 optionalField(fields, 2), optionalField(fields, 3));
    }
}

std::vector<AccessRight> getClientAccessRights(const ConfigurationManager& configuration,
                                               const UserUuid& user) {
    const auto value = getUserSetting(configuration, kClientAccessRightsSection, user);
    if (!value) {
        throw std::runtime_error(fmt::format("Unable to get 'ClientAccessRights' for {}", user));
    }
    try {
        return parseAccessRights(*value);
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format(
            "Cannot parse 'ClientAccessRights' entry for user {} ({})", user, error.what()));
    }
}

std::optional<std::string> getClientNameSubstitution(const ConfigurationManager& configuration,
                                                     const UserUuid& user) {
    return getUserSetting(configuration, kClientNameSubstitutionSection, user);
}

std::vector<UserUuid> listClientAccessRightsUsers(const ConfigurationManager& configuration) {
    std::vector<UserUuid> users;
    for (const auto& entry : configuration.getSectionEntries(kClientAccessRightsSection)) {
        const std::string key = utils::wideToUtf8(entry.first);
        users.emplace_back(utils::uuidFromString(key.data(), key.size()));
    }
    return users;
}

}  // namespace zoa
