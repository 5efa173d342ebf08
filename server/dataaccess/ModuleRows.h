#pragma once
// Readers of the module rows that several module operations share, and the lookup of a module
// id by its hashes. They run on the caller's connection and result set, add no error handling
// of their own (SQL errors pass through) and touch only the record they are given.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/optional.hpp>

class DataAccess;
class ModuleMetadata;
class UniqueModuleIdentifier;

namespace dbc {
class Connection;
class ResultSet;
}  // namespace dbc

namespace da {

struct Module;
struct ModuleCachedData;

// The current row of a module detail statement (45 columns) into `module`; its names, context
// time and context text are left as they are.
void readModuleRow(dbc::ResultSet* rows, Module* module);

// The current row of a cached-data statement (31 columns; with `withContextTime` column 31 is
// the context time, then, with `withContextText`, the context text, then the comma-separated
// names, which replace the record's). Fields of no column stay as they were.
void readModuleCachedData(dbc::ResultSet* rows, ModuleCachedData* data, bool withContextTime,
                          bool withContextText);

// The module of a row from its SHA-1 and SHA-256 columns, each absent when NULL.
UniqueModuleIdentifier moduleIdentifierColumns(dbc::ResultSet* rows, int sha1Column,
                                               int sha256Column);

// The id of the module the identifier names, preferring the row that has its SHA-1; 0 when
// the database holds none.
std::int64_t findModuleIdByHash(DataAccess* access, dbc::Connection* connection,
                                const UniqueModuleIdentifier& identifier);

// What a module's stored number and seven version texts hold, from the agent's record: a PE
// module's emulation status and version resource; a Mach-O module's protection (0 or 1), its
// signature identifier, its signing user id and its first five signer names in order; nothing
// for a module without format details.
struct ModuleVersionInfo {
    std::optional<std::int32_t> value;
    std::array<boost::optional<std::string>, 7> texts;
};
ModuleVersionInfo moduleVersionInfo(const ::ModuleMetadata& metadata);

}  // namespace da
