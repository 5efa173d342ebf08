#pragma once
// Where the server's database lives and how to log in to it, read from the settings sections
// "MySql" and "MicrosoftSql" and the credentials store, and the dialect's name in the settings.
//
// The loaders open no connection and log nothing: every problem is a std::runtime_error whose
// text names the setting at fault and never a credential. The record holds the password in
// clear, since the database client needs it so; whoever holds the record keeps it out of logs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/ISqlStatementsHandler.h"

class ConfigurationManager;
class CredentialsStore;

struct DbmsConnectionSettings {
    std::string host;
    std::string database;
    std::string user;
    std::string password;
    std::uint16_t port = 0;
    // SQL Server only.
    std::string driver;
    // Only ever false: the SQL Server loader sets it so, and nothing reads it.
    bool sqlServerFlag = false;
    // MySQL only from here on.
    std::uint32_t groupConcatMaxLen = 256000;
    // Asks for TLS on a loopback host; a connection to any other host uses verified TLS
    // whatever this says.
    bool useSsl = false;
    std::string pluginPath;
};

// MySql.Server must be "tcp://<host>:<port>" (after "~" and environment references are
// expanded) with a port of at most 65535; MySql.Database and the credentials of kind MySql are
// required. The store's credentials come first, MySql.User and MySql.Password second.
DbmsConnectionSettings loadMySqlConfiguration(ConfigurationManager* config);
DbmsConnectionSettings loadMySqlConfiguration(ConfigurationManager* config,
                                              CredentialsStore& store);

// MicrosoftSql.Server ("tcp:<host>[,<port>]", or any other text taken whole as the host with
// port 0), MicrosoftSql.Driver, MicrosoftSql.Database and the credentials of kind
// MicrosoftSql are required.
DbmsConnectionSettings loadMicrosoftSqlConfiguration(ConfigurationManager* config);
DbmsConnectionSettings loadMicrosoftSqlConfiguration(ConfigurationManager* config,
                                                     CredentialsStore& store);

// The dialect whose dbmsTypeName equals `name` ignoring letter case (global locale); any other
// text throws std::runtime_error "Invalid DBMS <name>".
EDbmsType dbmsTypeFromName(std::string_view name);
