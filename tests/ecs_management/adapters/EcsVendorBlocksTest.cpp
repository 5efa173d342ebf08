#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ecs/norv/v1/executable.pb.h"
#include "ecs/norv/v1/host.pb.h"
#include "ecs/norv/v1/nimbra_findings.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "server/groups/DummyNodeFromNodeInfo.h"
#include "support/MockEndpoint.h"
#include "support/ProcessTestSupport.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;

const char* const kVendorSha1 = "00112233445566778899AABBCCDDEEFF00112233";
const char* const kVendorSha256 =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

UniqueModuleIdentifier vendorId(bool sha1, bool sha256) {
    UniqueModuleIdentifier id;
    if (sha1) {
        id.sha1() = UniqueModuleIdentifier::fromHexText(kVendorSha1, 40).sha1();
    }
    if (sha256) {
        id.sha256() = UniqueModuleIdentifier::fromHexText(kVendorSha256, 64).sha256();
    }
    return id;
}

MachineInfo vendorMachine() {
    return MachineInfo{
        L"mac-01",
        NodeInfo::Uuid(boost::uuids::uuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01,
                                           0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}})};
}

std::vector<std::string> groupPathOf(const ecs::norv::v1::Host& host) {
    return {host.group_path().begin(), host.group_path().end()};
}

TEST(NorvHostFrom, GroupPathRunsFromTheRootDown) {
    MockGroupsManager groups;
    const MachineInfo machine = vendorMachine();
    const auto node = makeNodeFromNodeInfo(machine, {"Sales", "Europe", "Root"});
    EXPECT_CALL(groups, getGroupByUuid(machine.uuid)).WillOnce(Return(node));

    const ecs::norv::v1::Host host = norvHostFrom(&groups, machine);
    EXPECT_EQ(host.id(), "12345678-9abc-def0-0102-030405060708");
    EXPECT_THAT(groupPathOf(host), ElementsAre("Root", "Europe", "Sales"));
    EXPECT_FALSE(host.has_network_isolated());
}

TEST(NorvHostFrom, NoNodeOrNoGroupGivesAll) {
    MockGroupsManager groups;
    const MachineInfo machine = vendorMachine();
    EXPECT_CALL(groups, getGroupByUuid(_))
        .WillOnce(Return(nullptr))
        .WillOnce(Return(makeNodeFromNodeInfo(machine, {})));
    EXPECT_THAT(groupPathOf(norvHostFrom(&groups, machine)), ElementsAre("All"));
    EXPECT_THAT(groupPathOf(norvHostFrom(&groups, machine)), ElementsAre("All"));
    EXPECT_THAT(groupPathOf(norvHostFrom(nullptr, machine)), ElementsAre("All"));
}

// The agent's own groups manager of vendorMachine(), configured with "Macs" under "All".
struct AgentsOwnGroups {
    control_test::SettingsFiles settings;
    const std::unique_ptr<ConfigurationManager> configuration =
        settings.make("[Agent]\nComputerGroups=\"Macs\",\"All\"\n");
    NiceMock<MockMachineStateManager> machineState;
    std::unique_ptr<RulesEvaluationDummyGroupsManager> manager;

    AgentsOwnGroups() {
        ON_CALL(machineState, getMachineInfo()).WillByDefault(Return(vendorMachine()));
        manager = std::make_unique<RulesEvaluationDummyGroupsManager>(
            configuration.get(), &machineState,
            [] { return machine_data::OsVersion("14.2 23C64"); });
    }
};

TEST(NorvHostFrom, TheAgentsOwnGroupsManager) {
    AgentsOwnGroups own;
    RulesEvaluationDummyGroupsManager& groups = *own.manager;

    EXPECT_THAT(groupPathOf(norvHostFrom(&groups, vendorMachine())), ElementsAre("All", "Macs"));
}

// The vendor host made once is made again whenever the manager's answer, the manager or the
// computer changes: each step's bytes must be what norvHostFrom makes at that step.
TEST(EcsVendorHostBlock, FollowsTheGroupsTheManagerGivesNow) {
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine = vendorMachine();
    std::shared_ptr<INode> node;
    ON_CALL(groups, getGroupByUuid(_)).WillByDefault([&] { return node; });
    MachineInfo other = machine;
    other.uuid = NodeInfo::Uuid(boost::uuids::uuid{{0xfe}});
    const struct {
        const char* name;
        std::vector<std::string> groups;
        bool withManager;
        bool otherMachine;
    } steps[] = {
        {"groups", {"Sales", "Europe", "Root"}, true, false},
        {"the same groups", {"Sales", "Europe", "Root"}, true, false},
        {"a renamed group", {"Sales", "Asia", "Root"}, true, false},
        {"fewer groups", {"Sales", "Root"}, true, false},
        {"a group more", {"Sales", "Root", "Top"}, true, false},
        {"the group before it again", {"Sales", "Root"}, true, false},
        {"another computer", {"Sales", "Root"}, true, true},
        {"no manager", {"Sales", "Root"}, false, true},
        {"no groups", {}, true, true},
    };
    EcsVendorHostBlock block;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const MachineInfo& computer = step.otherMachine ? other : machine;
        node = step.groups.empty() ? nullptr : makeNodeFromNodeInfo(computer, step.groups);
        IGroupsManager* manager = step.withManager ? &groups : nullptr;
        EXPECT_EQ(block.bytesFor(manager, computer),
                  norvHostFrom(manager, computer).SerializeAsString());
    }
}

// A manager of one chain that the test replaces, with a change generation the test sets (none
// when empty), counting the lookups of the computer's node.
class HostBlockGroupsManager final : public IGroupsManager {
public:
    std::shared_ptr<INode> node;
    std::optional<std::uint64_t> generation;
    int lookups = 0;

    std::shared_ptr<INode> getRoot() override { return node; }
    std::shared_ptr<INode> getGroupById(int) override { return node; }
    std::shared_ptr<INode> getGroupByUuid(const NodeInfo::Uuid&) override {
        ++lookups;
        return node;
    }
    std::vector<std::shared_ptr<INode>> getMachines(const NodeInfo&) override { return {node}; }
    void merge(IGroupsManager&, bool) override {}
    std::uint64_t getCreatedGroupsCount() override { return 0; }
    std::shared_ptr<INode> getMachine(const NodeInfo&, EClientConnectionInfo) override {
        return node;
    }
    std::optional<std::uint64_t> changeGeneration() const override { return generation; }
};

// While the manager's generation stands the block is used without asking; every other step
// (a generation moved or absent, another manager of the same generation, another computer)
// asks again, and each step's bytes must be what norvHostFrom makes of the chain at that step.
TEST(EcsVendorHostBlock, AsksTheManagerAgainOnlyWhenItsGenerationMoves) {
    HostBlockGroupsManager first;
    HostBlockGroupsManager second;
    MachineInfo machine = vendorMachine();
    MachineInfo other = machine;
    other.uuid = NodeInfo::Uuid(boost::uuids::uuid{{0xfe}});
    const struct {
        const char* name;
        HostBlockGroupsManager* manager;
        // The chain given from this step on, when there is one.
        std::vector<std::string> groups;
        std::optional<std::uint64_t> generation;
        bool otherMachine;
        bool asks;
    } steps[] = {
        {"the first record", &first, {"Sales", "Root"}, 1, false, true},
        {"the generation stands", &first, {}, 1, false, false},
        {"it moves, the same groups", &first, {}, 2, false, true},
        {"it moves with a renamed group", &first, {"Sales", "Asia"}, 3, false, true},
        {"it stands again", &first, {}, 3, false, false},
        {"another computer", &first, {}, 3, true, true},
        {"the first computer again", &first, {}, 3, false, true},
        {"another manager of that generation", &second, {"Lab"}, 3, false, true},
        {"the first manager again", &first, {}, 3, false, true},
        {"no generation", &first, {"Sales"}, std::nullopt, false, true},
        {"still none", &first, {}, std::nullopt, false, true},
        {"one again", &first, {}, 4, false, true},
        {"that one stands", &first, {}, 4, false, false},
    };
    EcsVendorHostBlock block;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const MachineInfo& computer = step.otherMachine ? other : machine;
        if (!step.groups.empty()) {
            step.manager->node = makeNodeFromNodeInfo(computer, step.groups);
        }
        step.manager->generation = step.generation;
        const int before = step.manager->lookups;
        const std::string bytes = block.bytesFor(step.manager, computer);
        EXPECT_EQ(step.manager->lookups > before, step.asks);
        EXPECT_EQ(bytes, norvHostFrom(step.manager, computer).SerializeAsString());
    }
    EXPECT_EQ(block.bytesFor(nullptr, machine), norvHostFrom(nullptr, machine).SerializeAsString());
}

// The agent's own manager changes its chain only through update, which moves its generation:
// after each update the block must be what norvHostFrom makes of the chain now.
TEST(EcsVendorHostBlock, FollowsEachUpdateOfTheAgentsOwnGroups) {
    AgentsOwnGroups own;
    RulesEvaluationDummyGroupsManager& groups = *own.manager;
    const MachineInfo machine = vendorMachine();
    EcsVendorHostBlock block;
    const std::vector<std::vector<std::string>> updates{
        {"Laptops", "Macs", "All"},
        {"Laptops", "Macs", "All"},
        {"Desktops", "Macs", "All"},
        {"Macs"},
        {},
        {"Macs", "All"},
    };
    EXPECT_EQ(block.bytesFor(&groups, machine), norvHostFrom(&groups, machine).SerializeAsString());
    for (std::size_t step = 0; step < updates.size(); ++step) {
        SCOPED_TRACE(fmt::format("update {}", step));
        const std::vector<std::string>& chain = updates[step];
        const std::optional<std::uint64_t> before = groups.changeGeneration();
        groups.update(ComputerInfo{chain, {}}, false);
        ASSERT_TRUE(groups.changeGeneration());
        EXPECT_NE(groups.changeGeneration(), before);
        const std::string bytes = block.bytesFor(&groups, machine);
        EXPECT_EQ(bytes, norvHostFrom(&groups, machine).SerializeAsString());
        EXPECT_EQ(block.bytesFor(&groups, machine), bytes);
    }
}

TEST(NorvIntegrityLevel, OnlyTheNamedLevelsHaveText) {
    EXPECT_EQ(integrityLevelText(0x0000), "untrusted");
    EXPECT_EQ(integrityLevelText(0x2000), "medium");
    EXPECT_EQ(integrityLevelText(0x5000), "protected");
    EXPECT_FALSE(integrityLevelText(0x2010));
    EXPECT_FALSE(integrityLevelText(0x6000));

    auto medium = test_support::makeProcess(10);
    medium->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_MEDIUM;
    auto odd = test_support::makeProcess(11);
    odd->integrityLevel = static_cast<ProcessInfo::IntegrityLevel>(0x2010);
    EXPECT_EQ(norvProcessFrom(medium, nullptr, {}, nullptr)->integrity_level(), "medium");
    EXPECT_FALSE(norvProcessFrom(odd, nullptr, {}, nullptr)->has_integrity_level());
}

class NorvProcessTree : public ::testing::Test {
protected:
    std::shared_ptr<ProcessInfo> attach(const std::shared_ptr<ProcessInfo>& parent,
                                        std::uint32_t pid, const std::wstring& image) {
        auto child = test_support::makeProcess(pid, image);
        child->setParent(parent, 100);
        parent->addChild(child);
        return child;
    }

    std::shared_ptr<ProcessInfo> root = test_support::makeProcess(1, L"/sbin/launchd");
};

TEST_F(NorvProcessTree, AncestorsNearestFirstAndOnlyLiveChildren) {
    const auto shell = attach(root, 20, L"/bin/zsh");
    const auto process = attach(shell, 300, L"/usr/bin/make");
    process->uuid = boost::uuids::uuid{{1}};
    process->owner.userName = L"CORP\\jane";
    process->lnkPath = Path(64, L"/users/jane/desktop/make.lnk");
    const auto live = attach(process, 301, L"/usr/bin/cc");
    live->exited = true;
    attach(live, 302, L"/usr/bin/ld");
    attach(process, 303, L"/usr/bin/gone");  // destroyed at once: counted, never listed

    const auto block = norvProcessFrom(process, nullptr, {}, nullptr);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->id(), "01000000-0000-0000-0000-000000000000");
    EXPECT_EQ(block->username(), "CORP\\jane");
    EXPECT_EQ(block->lnk_path(), "/users/jane/desktop/make.lnk");
    EXPECT_FALSE(block->threat_detection_performance_excluded());
    EXPECT_FALSE(block->has_executable());
    EXPECT_FALSE(block->has_nimbra_findings());

    ASSERT_EQ(block->ancestors_size(), 2);
    EXPECT_EQ(block->ancestors(0).pid(), 20u);
    EXPECT_EQ(block->ancestors(0).name(), "zsh");
    EXPECT_EQ(block->ancestors(0).subprocesses_count(), 1u);
    EXPECT_EQ(block->ancestors(1).pid(), 1u);
    EXPECT_FALSE(block->ancestors(1).has_id());

    ASSERT_EQ(block->children_size(), 1);
    EXPECT_EQ(block->children(0).pid(), 301u);
    EXPECT_EQ(block->children(0).name(), "cc");
    EXPECT_TRUE(block->children(0).terminated());
    // The dead grandchild is still one of the children ever started.
    EXPECT_EQ(block->children(0).subprocesses_count(), 1u);
}

TEST_F(NorvProcessTree, NullProcessAndEmptyLinkPath) {
    EXPECT_FALSE(norvProcessFrom(nullptr, nullptr, {}, nullptr));
    const auto block = norvProcessFrom(root, nullptr, {}, nullptr);
    EXPECT_FALSE(block->has_lnk_path());
    EXPECT_FALSE(block->has_id());
    EXPECT_EQ(block->ancestors_size(), 0);
}

class NorvCountersAndLibraries : public ::testing::Test {
protected:
    std::shared_ptr<const ModuleMetadata> entryOf(const UniqueModuleIdentifier& id) {
        return std::make_shared<ModuleMetadata>(id);
    }

    void load(const std::shared_ptr<ProcessInfo>& of, const UniqueModuleIdentifier& id) {
        DllLoadEvent event(of, BaseEvent::Timestamp{}, 3, Path(64, L"/usr/lib/libx.dylib"), id,
                           false);
        statistics.consume(&event);
    }

    NiceMock<MockModuleInfoCache> cache;
    ecs_management::EcsLocalStatisticsCounter statistics;
    std::shared_ptr<ProcessInfo> process = test_support::makeProcess(40, L"/usr/bin/curl");
};

TEST_F(NorvCountersAndLibraries, CountersOfTheEntryAndOnlyHashedLibraries) {
    const UniqueModuleIdentifier library = vendorId(true, false);
    ON_CALL(cache, getMetadata(library)).WillByDefault(Return(entryOf(library)));
    load(process, library);
    load(process, UniqueModuleIdentifier());  // no hash: no block
    statistics.consume(event_samples::makeSample<DnsResolveEvent>(process, {}).get());

    const auto block = norvProcessFrom(process, &cache, {}, &statistics);
    EXPECT_EQ(block->dns_query_count(), 1u);
    EXPECT_EQ(block->http_request_count(), 0u);
    ASSERT_EQ(block->loaded_libraries_size(), 1);
    EXPECT_EQ(block->loaded_libraries(0).id(), std::string(kVendorSha1) + "_");
    EXPECT_FALSE(block->loaded_libraries(0).has_name());
}

TEST_F(NorvCountersAndLibraries, ZeroCountersWithoutAnEntry) {
    const auto other = test_support::makeProcess(41);
    load(other, vendorId(true, false));
    for (ecs_management::EcsLocalStatisticsCounter* counter :
         {static_cast<ecs_management::EcsLocalStatisticsCounter*>(nullptr), &statistics}) {
        const auto block = norvProcessFrom(process, &cache, {}, counter);
        EXPECT_TRUE(block->has_modified_registry_count());
        EXPECT_EQ(block->modified_registry_count(), 0u);
        EXPECT_EQ(block->dropped_executable_count(), 0u);
        EXPECT_EQ(block->spawned_child_process_count(), 0u);
        EXPECT_EQ(block->http_request_count(), 0u);
        EXPECT_EQ(block->dns_query_count(), 0u);
        EXPECT_TRUE(block->has_network_connection_count());
        EXPECT_EQ(block->loaded_libraries_size(), 0);
    }
}

TEST(NorvExecutableFrom, PresenceAndId) {
    NiceMock<MockModuleInfoCache> cache;
    const auto process = test_support::makeProcess(50, L"/Applications/Tool.app/tool");
    EXPECT_FALSE(maybeNorvExecutableFrom(nullptr, &cache, {}, std::nullopt));
    const auto empty = maybeNorvExecutableFrom(process.get(), &cache, {}, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ByteSizeLong(), 0u);

    const auto only256 = maybeNorvExecutableFrom(nullptr, &cache, vendorId(false, true), {});
    EXPECT_EQ(only256->id(), std::string("_") + kVendorSha256);
    EXPECT_FALSE(only256->has_marked_safe());  // no cache entry: the id alone
    const auto both = maybeNorvExecutableFrom(nullptr, &cache, vendorId(true, true), {});
    EXPECT_EQ(both->id(), std::string(kVendorSha1) + "_" + kVendorSha256);
}

// Each library's entry is its own module's, as protobuf writes the builder's block into a
// process block: for modules that share the slot their digests' first bytes pick, and past the
// bound on the blocks kept, when they start again from none.
TEST(EcsLibraryBlocks, EachEntryIsItsOwnModulesBlock) {
    const auto idOf = [](std::size_t n, bool atTheEnd) {
        // Numbered in the digest's first bytes or in its last ones (the first all zero).
        const std::string hex = fmt::format("{:08X}", n);
        const std::string zeros(32, '0');
        const std::string text = atTheEnd ? zeros + hex : hex + zeros;
        return UniqueModuleIdentifier::fromHexText(text.c_str(), 40);
    };
    std::vector<UniqueModuleIdentifier> modules;
    for (std::size_t n = 0; n < 2100; ++n) {
        modules.push_back(idOf(n, false));
        modules.push_back(idOf(n, true));
    }
    // Back to the first ones, then two that share a slot in turns.
    modules.insert(modules.end(), modules.begin(), modules.begin() + 64);
    for (int turn = 0; turn < 4; ++turn) {
        modules.push_back(idOf(1, true));
        modules.push_back(idOf(2, true));
    }
    NiceMock<MockModuleInfoCache> cache;
    EcsLibraryBlocks blocks;
    for (const UniqueModuleIdentifier& module : modules) {
        ecs::norv::v1::Process expected;
        *expected.add_loaded_libraries() =
            *maybeNorvExecutableFrom(nullptr, &cache, module, std::nullopt);
        std::string entry;
        blocks.appendEntry(&cache, module, entry);
        ASSERT_EQ(entry, expected.SerializeAsString()) << fmt::format("{}", module);
    }
}

struct VendorHashRow {
    const char* what;
    UniqueModuleIdentifier asked;
    // The cache entry's own identifier and whether it has an MD5.
    UniqueModuleIdentifier entryIdentifier;
    bool md5;
    // The hash field set's texts; empty when the field is absent.
    std::string sha1;
    std::string sha256;
    std::string md5Text;
};

// A block's hash field set is the entry's identifier with its MD5 when it has either, else
// the identifier asked with; the library's block, the image's and the library entry written
// as bytes alike.
TEST(NorvExecutableFrom, HashOfTheEntryOrOfTheIdentifierAsked) {
    const char* const otherSha1 = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
    const char* const md5Text = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
    const UniqueModuleIdentifier other = UniqueModuleIdentifier::fromHexText(otherSha1, 40);
    const std::vector<VendorHashRow> rows{
        {"SHA-1, the entry's own", vendorId(true, false), vendorId(true, false), false, kVendorSha1,
         "", ""},
        {"SHA-256 and MD5", vendorId(false, true), vendorId(false, true), true, "", kVendorSha256,
         md5Text},
        {"both and MD5", vendorId(true, true), vendorId(true, true), true, kVendorSha1,
         kVendorSha256, md5Text},
        {"the entry's other identifier", vendorId(true, true), other, false, otherSha1, "", ""},
        {"an entry of MD5 alone", vendorId(true, false), {}, true, "", "", md5Text},
        {"an entry of nothing", vendorId(true, true), {}, false, kVendorSha1, kVendorSha256, ""},
    };
    for (const VendorHashRow& row : rows) {
        SCOPED_TRACE(row.what);
        NiceMock<MockModuleInfoCache> cache;
        auto entry = std::make_shared<ModuleMetadata>(row.entryIdentifier);
        if (row.md5) {
            std::array<std::uint8_t, 16> bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(
                    std::stoi(std::string(md5Text + 2 * i, 2), nullptr, 16));
            }
            entry->md5 = Md5Hash(StaticBufferHash<16>(bytes));
        }
        ON_CALL(cache, getMetadata(row.asked)).WillByDefault(Return(entry));

        const auto process = test_support::makeProcess(70, L"/opt/tool");
        for (const ProcessInfo* owner : std::array<const ProcessInfo*, 2>{nullptr, process.get()}) {
            const auto block = maybeNorvExecutableFrom(owner, &cache, row.asked, std::nullopt);
            ASSERT_TRUE(block);
            const std::string sha1 = row.asked.sha1().isValid() ? kVendorSha1 : "";
            const std::string sha256 = row.asked.sha256().isValid() ? kVendorSha256 : "";
            EXPECT_EQ(block->id(), sha1 + "_" + sha256);
            ASSERT_TRUE(block->has_hash());
            const ecs::v8::Hash& hash = block->hash();
            EXPECT_EQ(hash.has_sha1(), !row.sha1.empty());
            EXPECT_EQ(hash.sha1(), row.sha1);
            EXPECT_EQ(hash.has_sha256(), !row.sha256.empty());
            EXPECT_EQ(hash.sha256(), row.sha256);
            EXPECT_EQ(hash.has_md5(), !row.md5Text.empty());
            EXPECT_EQ(hash.md5(), row.md5Text);
        }
        ecs::norv::v1::Process expected;
        *expected.add_loaded_libraries() =
            *maybeNorvExecutableFrom(nullptr, &cache, row.asked, std::nullopt);
        std::string entryBytes;
        EcsLibraryBlocks().appendEntry(&cache, row.asked, entryBytes);
        EXPECT_EQ(entryBytes, expected.SerializeAsString());
    }
}

TEST(NorvExecutableFrom, FakeHashProcessHasAnEmptyExecutable) {
    NiceMock<MockModuleInfoCache> cache;
    const UniqueModuleIdentifier id = vendorId(true, true);
    ON_CALL(cache, getMetadata(_)).WillByDefault(Return(std::make_shared<ModuleMetadata>(id)));
    auto process = test_support::makeProcess(51, L"/bin/x", 0, id);
    process->fakeHash = true;
    const UniqueModuleIdentifier image = imageIdentifierOf(*process);
    const auto block = norvProcessFrom(process, &cache, image, nullptr);
    EXPECT_FALSE(block->has_executable());
    const auto executable = maybeNorvExecutableFrom(process.get(), &cache, image, std::nullopt);
    ASSERT_TRUE(executable);
    EXPECT_EQ(executable->ByteSizeLong(), 0u);
    EXPECT_TRUE(vendorId(true, true) == imageIdentifierOf(*test_support::makeProcess(
                                            52, L"/bin/y", 0, vendorId(true, true))));
}

TEST(NorvExecutableFrom, FieldsOfTheCacheEntry) {
    NiceMock<MockModuleInfoCache> cache;
    const UniqueModuleIdentifier id = vendorId(true, false);
    auto entry = std::make_shared<ModuleMetadata>(id);
    entry->moduleFlags = hv::kModulePe | hv::kModuleMacho;
    entry->safeFlag = true;
    entry->whitelistType = hv::AndvarWhitelistType::Certificate;
    entry->fileSize = 4096;
    entry->packerName = L"upx";
    entry->lastNearMissReport = utils::time::NoSubsecondPrecision{utils::toTimePoint(2'000'000)};
    PEMetadata pe;
    pe.fileVersionInfo.internalName = L"";
    pe.fileVersionInfo.productVersion = L"1.2";
    pe.fileVersionInfo.originalFileName = L"TOOL.EXE";
    entry->moduleTypeMetaData = pe;
    ON_CALL(cache, getMetadata(id)).WillByDefault(Return(entry));
    ON_CALL(cache, getModuleNimbra(id, _))
        .WillByDefault(Return(std::make_shared<cloudutils::CloudData>(
            30, 7, cloudutils::CloudDetectionStatus{1}, 10000)));

    const auto library = maybeNorvExecutableFrom(nullptr, &cache, id, std::nullopt);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->file_format(), "pe");
    EXPECT_TRUE(library->marked_safe());
    EXPECT_EQ(library->hash().sha1(), kVendorSha1);
    EXPECT_TRUE(library->has_is_dynamically_linked_library());
    EXPECT_FALSE(library->is_dynamically_linked_library());
    EXPECT_FALSE(library->has_pe_internal_name());
    EXPECT_EQ(library->product_version(), "1.2");
    EXPECT_EQ(library->whitelist_type(), "certificate");
    EXPECT_EQ(library->name(), "TOOL.EXE");
    EXPECT_EQ(library->size(), 4096);
    EXPECT_EQ(library->packer_name(), "upx");
    EXPECT_FALSE(library->has_sfx_name());
    EXPECT_EQ(library->last_nearmiss_time().seconds(), 2);
    EXPECT_EQ(library->nimbra_findings().age_days(), 30u);

    // With a process the name is the image's; the caller's cloud data replaces the cache's.
    const auto process = test_support::makeProcess(60, L"/opt/tool");
    const auto own =
        maybeNorvExecutableFrom(process.get(), &cache, id, cloudutils::CloudData(3, {}, {}, {}));
    EXPECT_EQ(own->name(), "tool");
    EXPECT_EQ(own->nimbra_findings().age_days(), 3u);
    EXPECT_FALSE(own->nimbra_findings().has_popularity());

    const auto block = norvProcessFrom(process, &cache, id, nullptr);
    EXPECT_EQ(block->executable().name(), "tool");
    EXPECT_EQ(block->nimbra_findings().age_days(), 30u);
}

struct FindingsRow {
    cloudutils::CloudData data;
    std::optional<double> popularity;
    std::optional<double> reputation;
};

TEST(NorvFindingsFrom, ScalesAndRounds) {
    const std::vector<FindingsRow> rows{
        // popularity rank 5, reputation 9 (clean verdict)
        {cloudutils::CloudData(1, 7, cloudutils::CloudDetectionStatus{1}, 10000), 0.45, 1.0},
        // rank 11, reputation 1 (blocked verdict)
        {cloudutils::CloudData(1, 7, cloudutils::CloudDetectionStatus{128}, 7), 1.0, 0.0},
        // rank 0, reputation 2: 0.125 rounds away from zero
        {cloudutils::CloudData(1, 8, cloudutils::CloudDetectionStatus{0}, 0), 0.0, 0.13},
        // reputation -2 (rating 12): below zero
        {cloudutils::CloudData(1, 12, cloudutils::CloudDetectionStatus{0}, {}), {}, -0.38},
        {cloudutils::CloudData({}, {}, {}, {}), {}, {}},
    };
    for (const FindingsRow& row : rows) {
        const auto findings = maybeNorvFindingsFrom(nullptr, {}, row.data);
        ASSERT_TRUE(findings);
        EXPECT_EQ(findings->has_popularity(), row.popularity.has_value());
        EXPECT_EQ(findings->has_reputation(), row.reputation.has_value());
        if (row.popularity) {
            EXPECT_DOUBLE_EQ(findings->popularity(), *row.popularity);
        }
        if (row.reputation) {
            EXPECT_DOUBLE_EQ(findings->reputation(), *row.reputation);
        }
    }
    NiceMock<MockModuleInfoCache> cache;
    EXPECT_FALSE(maybeNorvFindingsFrom(&cache, vendorId(true, false), std::nullopt));
    EXPECT_FALSE(maybeNorvFindingsFrom(nullptr, vendorId(true, false), std::nullopt));
}

// The ranks at both ends of those every library's block shows, and past them.
TEST(NorvFindingsFrom, RanksAtTheEndsAndPastThem) {
    const std::vector<FindingsRow> rows{
        // rank 1, reputation 10 (rating 0): 1.125 rounds away from zero
        {cloudutils::CloudData(1, 0, cloudutils::CloudDetectionStatus{0}, 1), 0.09, 1.13},
        // rank 10, reputation -5 (rating 15)
        {cloudutils::CloudData(1, 15, cloudutils::CloudDetectionStatus{0}, 1000000000), 0.91,
         -0.75},
        // reputation -6 (rating 16): -0.875 rounds away from zero
        {cloudutils::CloudData(1, 16, cloudutils::CloudDetectionStatus{0}, {}), {}, -0.88},
        // reputation -990 (rating 1000)
        {cloudutils::CloudData(1, 1000, cloudutils::CloudDetectionStatus{0}, {}), {}, -123.88},
    };
    for (const FindingsRow& row : rows) {
        const auto findings = maybeNorvFindingsFrom(nullptr, {}, row.data);
        ASSERT_TRUE(findings);
        EXPECT_EQ(findings->has_popularity(), row.popularity.has_value());
        if (row.popularity) {
            EXPECT_DOUBLE_EQ(findings->popularity(), *row.popularity);
        }
        ASSERT_TRUE(findings->has_reputation());
        EXPECT_DOUBLE_EQ(findings->reputation(), *row.reputation);
    }
}

}  // namespace
