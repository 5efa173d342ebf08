/*
 * Describes processes and modules as DbObjectAuxiliaryInfo values and answers their type, id and
 * name. The factories forProcess and forModule give the empty alternative for input that
 * identifies nothing, and the list builders drop such values, so a position in a list does not
 * tell which object stands there. A module's id and the names of modules and processes are not
 * stored in the value: getId and getName look them up in the caller's map, so the answers depend
 * on what that map holds at the time. extractHash gives the identifiers those lookups use.
 */
#include "server/records/ObjectAuxiliaryInfo.h"

#include <fmt/format.h>

namespace da {

namespace {

// A named object may store this number as its type too, so isNone() and not getType() decides
// whether a value is empty.
constexpr std::uint32_t kNoObjectType = 255;
// Only -1 counts as no id in getId; a named object with id 0 still gives 0.
constexpr std::int64_t kNoObjectId = -1;
// The builders' lists hold at most four entries; room for a few more is reserved once.
constexpr std::size_t kAuxiliaryListReserve = 10;

// The map is not const because its find may merge or re-key entries. The pointer leads into the
// map's entry, so use it before the next lookup, which may erase that entry.
const GenericObjectInfo* moduleEntry(ModuleNames& modules, const UniqueModuleIdentifier& module) {
    const auto found = modules.find(module);
    return found == modules.end() ? nullptr : &found->second;
}

void appendUnlessNone(std::vector<DbObjectAuxiliaryInfo>& list, DbObjectAuxiliaryInfo info) {
    if (!info.isNone()) {
        list.push_back(std::move(info));
    }
}

// A default identifier stands in for an absent moduleHash, which leaves the decision to the
// isValid() checks in the factories.
UniqueModuleIdentifier executableOf(const ProcessBasicInfo& process) {
    return process.moduleHash.value_or(UniqueModuleIdentifier{});
}

// The module is a parameter of its own because auxiliaryInfoOf(process, module) may pair a process
// with a module other than its moduleHash.
DbObjectAuxiliaryInfo processInfo(const ProcessBasicInfo& process,
                                  const UniqueModuleIdentifier& module) {
    return DbObjectAuxiliaryInfo::forProcess(process.processId, process.systemProcessId, module);
}

}  // namespace

DbObjectAuxiliaryInfo DbObjectAuxiliaryInfo::forProcess(std::int64_t processId, std::int32_t pid,
                                                        const UniqueModuleIdentifier& module) {
    // A process needs both parts: the id to be found by and the module to be named by. A processId
    // of 0, the default in ProcessBasicInfo, gives nothing even with a valid module.
    if (processId <= 0 || !module.isValid()) {
        return {};
    }
    return AuxiliaryProcess{processId, pid, module};
}

DbObjectAuxiliaryInfo DbObjectAuxiliaryInfo::forModule(const UniqueModuleIdentifier& module) {
    if (!module.isValid()) {
        return {};
    }
    return AuxiliaryModule{module};
}

std::uint32_t DbObjectAuxiliaryInfo::getType() const {
    if (std::holds_alternative<AuxiliaryProcess>(*this)) {
        return static_cast<std::uint32_t>(DatabaseObjectType::Process);
    }
    if (std::holds_alternative<AuxiliaryModule>(*this)) {
        return static_cast<std::uint32_t>(DatabaseObjectType::Module);
    }
    if (const auto* named = std::get_if<AuxiliaryNamedObject>(this)) {
        return named->type;
    }
    return kNoObjectType;
}

std::optional<std::int64_t> DbObjectAuxiliaryInfo::getId(ModuleNames& modules) const {
    std::optional<std::int64_t> id;
    if (const auto* process = std::get_if<AuxiliaryProcess>(this)) {
        id = process->processId;
    } else if (const auto* named = std::get_if<AuxiliaryNamedObject>(this)) {
        id = named->id;
    } else if (const auto* module = std::get_if<AuxiliaryModule>(this)) {
        if (const GenericObjectInfo* entry = moduleEntry(modules, module->module)) {
            id = entry->id;
        }
    }
    // An empty optional never equals -1, so an id that was not found passes this test and is
    // returned empty below.
    if (id == kNoObjectId) {
        return std::nullopt;
    }
    return id;
}

std::string DbObjectAuxiliaryInfo::getName(ModuleNames& modules) const {
    if (const auto* named = std::get_if<AuxiliaryNamedObject>(this)) {
        return named->name;
    }
    if (const auto* module = std::get_if<AuxiliaryModule>(this)) {
        const GenericObjectInfo* entry = moduleEntry(modules, module->module);
        return entry != nullptr ? entry->name : std::string();
    }
    if (const auto* process = std::get_if<AuxiliaryProcess>(this)) {
        // A process takes its name from its executable's entry: "a.exe" with pid 12 gives "a.exe
        // (12)". Without an entry the pid is left out as well, and the result is empty.
        const GenericObjectInfo* entry = moduleEntry(modules, process->module);
        return entry != nullptr ? fmt::format("{} ({})", entry->name, process->pid) : std::string();
    }
    return {};
}

// Appends without looking for duplicates: a process and its module listed together give the same
// identifier twice. `out` must not be null.
void DbObjectAuxiliaryInfo::extractHash(std::vector<UniqueModuleIdentifier>* out) const {
    if (const auto* process = std::get_if<AuxiliaryProcess>(this)) {
        out->push_back(process->module);
    } else if (const auto* module = std::get_if<AuxiliaryModule>(this)) {
        out->push_back(module->module);
    }
}

std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoOf(const UniqueModuleIdentifier& module) {
    std::vector<DbObjectAuxiliaryInfo> list;
    list.reserve(kAuxiliaryListReserve);
    appendUnlessNone(list, DbObjectAuxiliaryInfo::forModule(module));
    return list;
}

std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoOf(const ProcessBasicInfo* process,
                                                   const UniqueModuleIdentifier& module) {
    if (process == nullptr) {
        return auxiliaryInfoOf(module);
    }
    std::vector<DbObjectAuxiliaryInfo> list;
    list.reserve(kAuxiliaryListReserve);
    // The two entries are judged separately: with processId 0 and a valid module the list is just
    // [module], the same as for a null process.
    appendUnlessNone(list, processInfo(*process, module));
    appendUnlessNone(list, DbObjectAuxiliaryInfo::forModule(module));
    return list;
}

std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoOf(const ProcessBasicInfo* process) {
    if (process == nullptr) {
        std::vector<DbObjectAuxiliaryInfo> none;
        none.reserve(kAuxiliaryListReserve);
        return none;
    }
    return auxiliaryInfoOf(process, executableOf(*process));
}

std::vector<DbObjectAuxiliaryInfo> auxiliaryInfoWithParentOf(const Process* process) {
    if (process == nullptr) {
        // The cast names the pointer overload explicitly, which answers null with an empty list.
        return auxiliaryInfoOf(static_cast<const ProcessBasicInfo*>(nullptr));
    }
    const UniqueModuleIdentifier own = executableOf(*process);
    const UniqueModuleIdentifier parents = executableOf(process->parent);
    std::vector<DbObjectAuxiliaryInfo> list;
    list.reserve(kAuxiliaryListReserve);
    // Both processes come before both modules. A parent with processId 0 drops out while its
    // module may still be listed, and when process and parent run the same executable that module
    // appears twice.
    appendUnlessNone(list, processInfo(*process, own));
    appendUnlessNone(list, processInfo(process->parent, parents));
    appendUnlessNone(list, DbObjectAuxiliaryInfo::forModule(own));
    appendUnlessNone(list, DbObjectAuxiliaryInfo::forModule(parents));
    return list;
}

}  // namespace da
