#pragma once
// LOAD DATA LOCAL INFILE of a MariaDB session, internal to server/sql/mariadb: the server
// names the file that the client then sends it, so a client that sent any file it can read
// would hand a hostile or impersonated server whatever it asks for. The session sends only
// regular files directly inside one directory (the bulk data files), opened without following
// a symbolic link; every other name fails the statement.

#include <mysql.h>

#include <string>

namespace dbc::mariadb {

// Turns LOCAL on for `mysql` with that rule when `directory` is not empty, and off otherwise.
// `directory` is borrowed and must outlive the session.
void restrictLocalInfile(MYSQL* mysql, const std::string* directory);

}  // namespace dbc::mariadb
