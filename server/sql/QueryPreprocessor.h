#pragma once
// Macro expansion of the statement file's texts. A text names the pieces in which the two
// dialects differ with a reference: "#" and a name of upper-case letters, digits, underscores
// and dots (first an upper-case letter or underscore), optionally followed at once by an
// argument in braces that may hold balanced braces of its own. A reference to one of the 23
// built-ins is replaced by what the built-in makes of its (already expanded) argument: most
// insert the text of a fragment entry of the statement file, the others write dialect SQL
// themselves. Any other reference stays as written, with the references inside its braces
// expanded; so do "#" followed by anything else (a SQL Server "#table") and braces that never
// close.
//
// Expansion runs while the statement file loads, against the entries stored so far.

#include <span>
#include <string>
#include <string_view>

class ISqlStatementsHandler;

namespace sql_common {

// `name` is the reference's name with every dot replaced by an underscore ("TEMP_TABLE"),
// `argument` the expanded text inside its braces (empty without braces).
using MacroFunction = std::string (*)(std::string_view name, const std::string& argument,
                                      const ISqlStatementsHandler* handler);

struct MacroBuiltin {
    std::string_view name;  // as written after "#", with dots
    MacroFunction function;
};

// Sorted by name in byte order; looked up by exact, case-sensitive name.
using MacroTable = std::span<const MacroBuiltin>;

// The 23 built-ins of the statement file.
MacroTable builtinMacros();

// `text` with every reference replaced, left to right; a replacement is not scanned again.
// A built-in's error ends the expansion: JsonError for a malformed argument of GROUP.CONCAT,
// UPDATE.JOIN or DATE.ADD, std::invalid_argument for a name that is no stored statement,
// fmt::format_error for a fragment that is no format for its arguments.
std::string queryPreprocessor(std::string_view text, MacroTable builtins,
                              const ISqlStatementsHandler* handler);

}  // namespace sql_common
