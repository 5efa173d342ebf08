#pragma once
// A database object described the same way whatever its kind, so that the data layer can name
// it: nothing, a process with its executable, a module, or an object by id, kind and name. A
// module's id and name come from a ModuleHashMap that the data layer filled; the list builders
// describe a process, its parent and their modules in a fixed order, leaving out whatever could
// not be described. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/records/ModuleHashMap.h"
#include "server/records/ProcessRecords.h"

namespace da {

// A process by database id and pid, with its executable.
struct AuxiliaryProcess {
    std::int64_t processId = 0;
    std::int32_t pid = 0;
    UniqueModuleIdentifier module;

    friend bool operator==(const AuxiliaryProcess&, const AuxiliaryProcess&) = default;
};

struct AuxiliaryModule {
    UniqueModuleIdentifier module;

    friend bool operator==(const AuxiliaryModule&, const AuxiliaryModule&) = default;
};

// Any object by id, kind (a DatabaseObjectType value) and name.
struct AuxiliaryNamedObject {
    std::int64_t id = 0;
    std::uint32_t type = 0;
    std::string name;

    friend bool operator==(const AuxiliaryNamedObject&, const AuxiliaryNamedObject&) = default;
};

using ModuleNames = ModuleHashMap<GenericObjectInfo>;

class DbObjectAuxiliaryInfo
    : public std::variant<std::monostate, AuxiliaryProcess, AuxiliaryModule, AuxiliaryNamedObject> {
public:
    using variant::variant;

    // The process with its executable, or nothing unless its database id is above 0 and the
    // identifier holds a hash.
    static DbObjectAuxiliaryInfo forProcess(std::int64_t processId, std::int32_t pid,
                                            const UniqueModuleIdentifier& module);
    // The module, or nothing for an identifier without a hash.
    static DbObjectAuxiliaryInfo forModule(const UniqueModuleIdentifier& module);

    bool isNone() const { return index() == 0; }
    // 4 (process) for a process, 0 (module) for a module, the stored kind for a named object
    // and 255 for nothing.
    std::uint32_t getType() const;
    // The stored id of a process or named object, the map's id of a module; none for nothing,
    // for an id of -1 and for a module the map does not hold. Looking up may merge the map's
    // entries (ModuleHashMap::find).
    std::optional<std::int64_t> getId(ModuleNames& modules) const;
    // A named object's name, a module's name in the map, a process's as "name (pid)"; empty for
    // nothing and for a module or process whose module the map does not hold.
    std::string getName(ModuleNames& modules) const;
    // Appends the module of a process or module to `out`.
    void extractHash(std::vector<UniqueModuleIdentifier>* out) const;
};

// [module].
std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoOf(const UniqueModuleIdentifier& module);
// [the process with `module`, module]; without a process, [module].
std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoOf(const ProcessBasicInfo* process,
                                                   const UniqueModuleIdentifier& module);
// As above with the process's own executable; without a process, nothing.
std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoOf(const ProcessBasicInfo* process);
// [the process, its parent, the process's module, the parent's module].
std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoWithParentOf(const Process* process);

}  // namespace da
