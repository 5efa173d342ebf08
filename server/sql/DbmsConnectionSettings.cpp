/*
 * Turns the settings of one database dialect and its credentials into a DbmsConnectionSettings,
 * and a dialect name into its enum value. Each loader takes the server text first, splits it by a
 * regular expression into host and port, and then fills in database, credentials and the dialect's
 * own options. The first problem found throws, so a caller gets a complete record or none.
 */
#include "server/sql/DbmsConnectionSettings.h"

#include <algorithm>
#include <locale>
#include <optional>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/PathText.h"
#include "certificates/CredentialsStore.h"

namespace {

// Both Server settings may name their host through the environment ("tcp://${DBHOST}:3306").
std::string readServerSetting(const ConfigurationManager& config, const wchar_t* path) {
    return utils::expandEnvironmentVariables(config.getPath(path, {}).string());
}

std::string readTextSetting(const ConfigurationManager& config, const wchar_t* path) {
    return config.getPath(path, {}).string();
}

// A decimal port text as the regular expressions capture it (digits only); none above 65535,
// which a 16-bit port cannot hold and which would otherwise wrap to another server's port.
std::optional<std::uint16_t> portOf(const std::string& digits) {
    // Leading zeros do not count towards the length: "0003306" gives first = 3 and leaves four
    // digits. For zeros alone the search returns npos, which the minimum turns into the text's
    // size.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    // Six or more significant digits are above 65535 in any case, and leaving here keeps
    // std::stoul from throwing its own out_of_range on a very long number.
    if (digits.size() - first > 5) {
        return std::nullopt;
    }
    // With nothing left after the zeros, std::stoul would throw on the empty text; the value is 0
    // instead.
    const unsigned long value = digits.size() == first ? 0 : std::stoul(digits.substr(first));
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// `value` is the server text after environment references are expanded, so the message shows what
// was really parsed.
[[noreturn]] void throwInvalidHostUri(const char* dialect, const std::string& value) {
    throw std::runtime_error(
        fmt::format("Cannot load {} configuration: invalid host uri: \"{}\"", dialect, value));
}

[[noreturn]] void throwMicrosoftSqlMissing(const char* what) {
    throw std::runtime_error(
        fmt::format("Cannot load MicrosoftSql configuration: {} name is missing", what));
}

}  // namespace

DbmsConnectionSettings loadMySqlConfiguration(ConfigurationManager* config) {
    return loadMySqlConfiguration(config, *getCredentialsStore());
}

DbmsConnectionSettings loadMySqlConfiguration(ConfigurationManager* config,
                                              CredentialsStore& store) {
    DbmsConnectionSettings settings;
    const std::string server = readServerSetting(*config, L"MySql.Server");
    static const std::regex kMySqlServer("tcp://([0-9a-zA-Z_\\-\\.]+):([0-9]+)");
    std::smatch match;
    // The pattern must cover the whole text: an empty setting, a missing port or anything after
    // the port fails. The host part takes no colons or brackets, so an IPv6 literal fails too.
    if (!std::regex_match(server, match, kMySqlServer)) {
        throwInvalidHostUri("MySql", server);
    }
    const std::optional<std::uint16_t> port = portOf(match[2].str());
    if (!port) {
        throwInvalidHostUri("MySql", server);
    }
    settings.host = match[1].str();
    settings.port = *port;
    settings.database = readTextSetting(*config, L"MySql.Database");
    // The record's own default goes in as the second argument, so the number is kept in one place,
    // the header.
    settings.groupConcatMaxLen =
        config->getUnsigned(L"MySql.GroupConcatMaxLen", settings.groupConcatMaxLen);
    if (!readCredentials(store, config, credential_kind::kMySql, &settings.user,
                         &settings.password)) {
        throw std::runtime_error("Cannot load MySql login credentials");
    }
    settings.useSsl = config->getBool(L"MySql.UseSsl", false);
    settings.pluginPath = readTextSetting(*config, L"MySql.PluginPath");
    // The pattern above needs at least one host character, so it is an empty database name that
    // leads here, as the message says.
    if (settings.host.empty() || settings.database.empty()) {
        throw std::runtime_error("Cannot load MySql configuration: the database name is missing");
    }
    return settings;
}

DbmsConnectionSettings loadMicrosoftSqlConfiguration(ConfigurationManager* config) {
    return loadMicrosoftSqlConfiguration(config, *getCredentialsStore());
}

DbmsConnectionSettings loadMicrosoftSqlConfiguration(ConfigurationManager* config,
                                                     CredentialsStore& store) {
    DbmsConnectionSettings settings;
    settings.sqlServerFlag = false;
    const std::string server = readServerSetting(*config, L"MicrosoftSql.Server");
    if (server.empty()) {
        throwMicrosoftSqlMissing("Server");
    }
    // The port is the last of the comma-separated numbers (the capture of the last
    // repetition); a plain name or "host\INSTANCE" does not match and is taken whole.
    static const std::regex kMicrosoftSqlServer("tcp:([[:alnum:]\\-\\.\\\\_\\$]+)(?:,([0-9]+))*");
    std::smatch match;
    if (std::regex_match(server, match, kMicrosoftSqlServer)) {
        settings.host = match[1].str();
        // Without a comma part the second group is unmatched and the port stays 0. "tcp:db1,1433"
        // gives host "db1" and port 1433.
        if (match[2].matched) {
            const std::optional<std::uint16_t> port = portOf(match[2].str());
            if (!port) {
                throwInvalidHostUri("MicrosoftSql", server);
            }
            settings.port = *port;
        }
    } else {
        // Text that starts with "tcp:" but does not fit the pattern also lands here, prefix
        // included: "tcp:db1:1433" becomes the host as it stands.
        settings.host = server;
    }
    settings.driver = readTextSetting(*config, L"MicrosoftSql.Driver");
    if (settings.driver.empty()) {
        throwMicrosoftSqlMissing("Driver");
    }
    settings.database = readTextSetting(*config, L"MicrosoftSql.Database");
    if (settings.database.empty()) {
        throwMicrosoftSqlMissing("Database");
    }
    if (!readCredentials(store, config, credential_kind::kMicrosoftSql, &settings.user,
                         &settings.password)) {
        throw std::runtime_error("Cannot load MicrosoftSql login credentials");
    }
    return settings;
}

EDbmsType dbmsTypeFromName(std::string_view name) {
    // A default-constructed locale is a copy of the global one at this moment. It needs a name,
    // since it keeps alive the facet that `ctype` refers to.
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    const auto equalNoCase = [&](std::string_view a, std::string_view b) {
        // The sizes are compared first because this form of std::equal reads as many characters
        // from `b` as `a` has.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [&](char x, char y) { return ctype.tolower(x) == ctype.tolower(y); });
    };
    // Only dialects listed here can be found by name, so a new one has to be added to this list as
    // well.
    for (const EDbmsType dbms : {EDbmsType::MySql, EDbmsType::MsSql}) {
        if (equalNoCase(name, dbmsTypeName(dbms))) {
            return dbms;
        }
    }
    throw std::runtime_error(fmt::format("Invalid DBMS {}", name));
}
