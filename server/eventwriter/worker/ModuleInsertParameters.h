#pragma once
// The module insert procedure's parameters as one table (ModuleInsertParameters.def): what
// each is, how it is bound and what the schema declares it as. The module saving step binds a
// new module with it; tests read the same table to check the bindings and the schema.

#include <array>
#include <cstddef>

class NewModuleReference;

namespace dbc {
class PreparedStatement;
}

// How a parameter is bound; each kind has its NULL form (a binary NULL for bytes).
enum class ModuleInsertKind { Bytes, UInt, Int, Int64, UInt64, Text, DateTime };

struct ModuleInsertParameter {
    int index;
    const char* name;
    ModuleInsertKind kind;
    // The DATA_TYPE of the procedure's parameter in the MySQL schema.
    const char* sqlType;
};

inline constexpr std::array kModuleInsertParameters = {
#define MODULE_INSERT_PARAMETER(index, name, kind, sqlType, value) \
    ModuleInsertParameter{index, #name, ModuleInsertKind::kind, sqlType},
#include "server/eventwriter/worker/ModuleInsertParameters.def"
};

// Binds every parameter for `module`: the hashes and details of its metadata when it has any,
// else its own identifier's hashes; without cloud data the fixed time 2015-01-01 00:00:00.
// The module's file token must have its id.
void bindModuleInsertParameters(dbc::PreparedStatement* statement,
                                const NewModuleReference& module);
