// Finding modules known by SHA-1, by SHA-256 or by both, with the merge a two-hash key makes;
// and the objects named through the map (their kinds, ids and names) with the lists built for
// processes and modules.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/records/ModuleHashMap.h"
#include "server/records/ObjectAuxiliaryInfo.h"

namespace {

template <std::size_t N>
StaticBufferHash<N> hashMapDigest(std::uint8_t first) {
    std::array<std::uint8_t, N> bytes{};
    bytes[0] = first;
    bytes[N - 1] = 0x5A;
    return StaticBufferHash<N>(bytes);
}

// Identifiers from small numbers: 0 for an absent hash.
UniqueModuleIdentifier moduleKey(std::uint8_t sha1, std::uint8_t sha256) {
    return UniqueModuleIdentifier(
        sha1 != 0 ? Sha1Hash(hashMapDigest<20>(sha1)) : Sha1Hash(),
        sha256 != 0 ? Sha256Hash(hashMapDigest<32>(sha256)) : Sha256Hash());
}

struct StoredModule {
    UniqueModuleIdentifier key;
    std::string name;
};

ModuleHashMap<GenericObjectInfo> mapOf(const std::vector<StoredModule>& modules) {
    ModuleHashMap<GenericObjectInfo> map;
    std::int64_t id = 100;
    for (const auto& module : modules) {
        EXPECT_TRUE(map.emplace(module.key, {id++, DatabaseObjectType::Module, module.name}).second)
            << module.name;
    }
    return map;
}

std::optional<std::string> nameFound(ModuleHashMap<GenericObjectInfo>& map,
                                     const UniqueModuleIdentifier& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<std::string>(found->second.name);
}

TEST(ModuleHashMap, FindMergesWhatATwoHashKeyJoins) {
    const struct {
        const char* title;
        std::vector<StoredModule> stored;
        UniqueModuleIdentifier key;
        std::optional<std::string> found;
        // The entries left, as (key, name), in the map's order.
        std::vector<std::pair<UniqueModuleIdentifier, std::string>> left;
    } cases[] = {
        {"a SHA-1 entry and a SHA-256 entry joined: the SHA-1 one stays, under both",
         {{moduleKey(1, 0), "by sha1"}, {moduleKey(0, 2), "by sha256"}},
         moduleKey(1, 2),
         "by sha1",
         {{moduleKey(1, 2), "by sha1"}}},
        {"a SHA-256 entry alone takes the key's SHA-1 too",
         {{moduleKey(0, 2), "by sha256"}},
         moduleKey(1, 2),
         "by sha256",
         {{moduleKey(1, 2), "by sha256"}}},
        {"an entry re-keyed to the key's SHA-256 gives up its own",
         {{moduleKey(1, 3), "old pair"}},
         moduleKey(1, 2),
         "old pair",
         {{moduleKey(1, 2), "old pair"}}},
        {"two full entries joined: the one found by SHA-1 stays",
         {{moduleKey(1, 3), "sha1 match"}, {moduleKey(4, 2), "sha256 match"}},
         moduleKey(1, 2),
         "sha1 match",
         {{moduleKey(1, 2), "sha1 match"}}},
        {"one entry under both hashes is left as it is",
         {{moduleKey(1, 2), "both"}},
         moduleKey(1, 2),
         "both",
         {{moduleKey(1, 2), "both"}}},
        {"a SHA-1 key finds a full entry without re-keying it",
         {{moduleKey(1, 2), "both"}},
         moduleKey(1, 0),
         "both",
         {{moduleKey(1, 2), "both"}}},
        {"a SHA-256 key likewise",
         {{moduleKey(1, 2), "both"}},
         moduleKey(0, 2),
         "both",
         {{moduleKey(1, 2), "both"}}},
        {"a key with neither hash finds nothing",
         {{moduleKey(1, 2), "both"}},
         moduleKey(0, 0),
         std::nullopt,
         {{moduleKey(1, 2), "both"}}},
        {"unknown hashes find nothing and change nothing",
         {{moduleKey(1, 0), "by sha1"}, {moduleKey(0, 2), "by sha256"}},
         moduleKey(5, 6),
         std::nullopt,
         {{moduleKey(1, 0), "by sha1"}, {moduleKey(0, 2), "by sha256"}}},
    };
    for (const auto& findCase : cases) {
        SCOPED_TRACE(findCase.title);
        auto map = mapOf(findCase.stored);
        EXPECT_EQ(nameFound(map, findCase.key), findCase.found);
        std::vector<std::pair<UniqueModuleIdentifier, std::string>> left;
        for (const auto& [key, info] : map) {
            left.emplace_back(key, info.name);
        }
        EXPECT_EQ(left, findCase.left);
        EXPECT_EQ(map.size(), findCase.left.size());
        // Every entry left is found by each of its hashes alone, and nothing else is found by
        // the hashes the map no longer holds.
        for (const auto& [key, name] : findCase.left) {
            if (key.sha1().isValid()) {
                EXPECT_EQ(nameFound(map, UniqueModuleIdentifier(key.sha1(), Sha256Hash())), name);
            }
            if (key.sha256().isValid()) {
                EXPECT_EQ(nameFound(map, UniqueModuleIdentifier(Sha1Hash(), key.sha256())), name);
            }
        }
        for (const auto& stored : findCase.stored) {
            for (const auto& part : {UniqueModuleIdentifier(stored.key.sha1(), Sha256Hash()),
                                     UniqueModuleIdentifier(Sha1Hash(), stored.key.sha256())}) {
                const bool held =
                    std::any_of(findCase.left.begin(), findCase.left.end(),
                                [&](const auto& entry) { return entry.first.matches(part); });
                if (part.isValid() && !held) {
                    EXPECT_EQ(nameFound(map, part), std::nullopt) << fmt::format("{}", part);
                }
            }
        }
    }
}

TEST(ModuleHashMap, EmplaceKeepsTheEntryItsKeyFinds) {
    ModuleHashMap<GenericObjectInfo> map;
    EXPECT_TRUE(map.emplace(moduleKey(1, 0), {7, DatabaseObjectType::Module, "first"}).second);
    const auto [found, added] = map.emplace(moduleKey(1, 2), {8, DatabaseObjectType::Module, "x"});
    EXPECT_FALSE(added);
    EXPECT_EQ(found->second.name, "first");
    EXPECT_EQ(found->first, moduleKey(1, 2));
    EXPECT_EQ(map.size(), 1u);

    const auto [none, noneAdded] =
        map.emplace(moduleKey(0, 0), {9, DatabaseObjectType::Module, ""});
    EXPECT_FALSE(noneAdded);
    EXPECT_EQ(none, map.end());
    EXPECT_EQ(map.size(), 1u);

    map.erase(map.find(moduleKey(0, 2)));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(moduleKey(1, 0)), map.end());
}

TEST(ObjectAuxiliaryInfo, KindsIdsAndNamesThroughTheMap) {
    auto map = mapOf({{moduleKey(1, 0), "app"}});
    map.emplace(moduleKey(0, 9), {-1, DatabaseObjectType::Module, "unstored"});
    const auto app = moduleKey(1, 0);
    const auto unknown = moduleKey(3, 0);
    const struct {
        const char* title;
        da::DbObjectAuxiliaryInfo info;
        std::uint32_t type;
        std::optional<std::int64_t> id;
        std::string name;
    } cases[] = {
        {"nothing", da::DbObjectAuxiliaryInfo{}, 255, std::nullopt, ""},
        {"a process", da::DbObjectAuxiliaryInfo::forProcess(7, 42, app), 4, 7, "app (42)"},
        {"a process whose module is unknown", da::DbObjectAuxiliaryInfo::forProcess(7, 42, unknown),
         4, 7, ""},
        {"a module", da::DbObjectAuxiliaryInfo::forModule(app), 0, 100, "app"},
        {"an unknown module", da::DbObjectAuxiliaryInfo::forModule(unknown), 0, std::nullopt, ""},
        {"a module stored without id", da::DbObjectAuxiliaryInfo::forModule(moduleKey(0, 9)), 0,
         std::nullopt, "unstored"},
        {"a named object", da::AuxiliaryNamedObject{5, 13, "incident"}, 13, 5, "incident"},
        {"a named object without id", da::AuxiliaryNamedObject{-1, 3, "mac"}, 3, std::nullopt,
         "mac"},
    };
    for (const auto& infoCase : cases) {
        SCOPED_TRACE(infoCase.title);
        EXPECT_EQ(infoCase.info.getType(), infoCase.type);
        EXPECT_EQ(infoCase.info.getId(map), infoCase.id);
        EXPECT_EQ(infoCase.info.getName(map), infoCase.name);
    }

    std::vector<UniqueModuleIdentifier> hashes;
    for (const auto& info :
         {da::DbObjectAuxiliaryInfo::forProcess(7, 42, app),
          da::DbObjectAuxiliaryInfo{da::AuxiliaryNamedObject{5, 13, "x"}},
          da::DbObjectAuxiliaryInfo::forModule(unknown), da::DbObjectAuxiliaryInfo{}}) {
        info.extractHash(&hashes);
    }
    EXPECT_EQ(hashes, (std::vector<UniqueModuleIdentifier>{app, unknown}));
}

TEST(ObjectAuxiliaryInfo, ListsLeaveOutWhatCannotBeDescribed) {
    const auto own = moduleKey(1, 0);
    const auto parents = moduleKey(0, 2);
    da::Process process;
    process.processId = 10;
    process.systemProcessId = 42;
    process.moduleHash = own;
    process.parent.processId = 9;
    process.parent.systemProcessId = 1;
    process.parent.moduleHash = parents;

    const auto expectList = [](const std::vector<da::DbObjectAuxiliaryInfo>& list,
                               const std::vector<da::DbObjectAuxiliaryInfo>& expected,
                               const char* title) {
        EXPECT_EQ(list, expected) << title;
        EXPECT_GE(list.capacity(), 10u) << title;
    };
    using Info = da::DbObjectAuxiliaryInfo;
    expectList(da::auxiliaryInfoWithParentOf(&process),
               {Info::forProcess(10, 42, own), Info::forProcess(9, 1, parents),
                Info::forModule(own), Info::forModule(parents)},
               "a process with its parent");
    expectList(da::auxiliaryInfoOf(&process), {Info::forProcess(10, 42, own), Info::forModule(own)},
               "a process");
    expectList(da::auxiliaryInfoOf(&process, parents),
               {Info::forProcess(10, 42, parents), Info::forModule(parents)},
               "a process with another module");
    expectList(da::auxiliaryInfoOf(nullptr, own), {Info::forModule(own)}, "no process, a module");
    expectList(da::auxiliaryInfoOf(static_cast<const da::ProcessBasicInfo*>(nullptr)), {},
               "no process");

    for (const std::int64_t id : {0, -1}) {
        da::Process unstored = process;
        unstored.processId = id;
        unstored.parent = {};
        expectList(da::auxiliaryInfoWithParentOf(&unstored), {Info::forModule(own)},
                   "a process without database id nor parent");
    }
    da::Process unhashed;
    unhashed.processId = 10;
    expectList(da::auxiliaryInfoWithParentOf(&unhashed), {},
               "a process without parent whose module has no hash");
    EXPECT_TRUE(Info::forProcess(10, 42, moduleKey(0, 0)).isNone());
    EXPECT_TRUE(Info::forModule(moduleKey(0, 0)).isNone());
}

}  // namespace
