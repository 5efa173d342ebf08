#include "ecs_management/statistics/LoadedModules.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

std::array<std::uint8_t, 20> filledSha1Bytes(std::uint8_t fill) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(fill);
    return bytes;
}

std::array<std::uint8_t, 32> filledSha256Bytes(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return bytes;
}

// A module named by the SHA-1 of fill byte `sha1` and the SHA-256 of fill byte `sha256`; 0
// leaves that hash out.
UniqueModuleIdentifier loadedModule(std::uint8_t sha1, std::uint8_t sha256) {
    return UniqueModuleIdentifier(
        sha1 != 0 ? Sha1Hash(StaticBufferHash<20>(filledSha1Bytes(sha1))) : Sha1Hash(),
        sha256 != 0 ? Sha256Hash(StaticBufferHash<32>(filledSha256Bytes(sha256))) : Sha256Hash());
}

std::vector<std::string> loadedModuleMembers(const ecs_management::LoadedModules& modules) {
    std::vector<std::string> members;
    modules.forEach(
        [&](const UniqueModuleIdentifier& id) { members.push_back(fmt::format("{}", id)); });
    return members;
}

struct ModuleMergeStep {
    std::uint8_t sha1;
    std::uint8_t sha256;
    bool changes;
};

struct ModuleMergeCase {
    const char* name;
    std::vector<ModuleMergeStep> steps;
    // Members as {sha1, sha256} fill bytes, in any order.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> members;
};

void PrintTo(const ModuleMergeCase& test, std::ostream* out) {
    *out << test.name;
}

class LoadedModulesMerge : public ::testing::TestWithParam<ModuleMergeCase> {};

TEST_P(LoadedModulesMerge, EndsWithTheExpectedMembers) {
    ecs_management::LoadedModules modules;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        const std::vector<std::string> before = loadedModuleMembers(modules);
        const std::uint64_t stamp = modules.stamp();
        EXPECT_EQ(modules.add(loadedModule(step.sha1, step.sha256)), step.changes) << "step " << i;
        // What was made of the members is used again while the stamp stands.
        EXPECT_EQ(modules.stamp() == stamp, loadedModuleMembers(modules) == before) << "step " << i;
    }
    std::vector<std::string> expected;
    for (const auto& [sha1, sha256] : GetParam().members) {
        expected.push_back(fmt::format("{}", loadedModule(sha1, sha256)));
    }
    EXPECT_THAT(loadedModuleMembers(modules), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(modules.size(), expected.size());
}

// Fill bytes: 0xA1, 0xC1 name SHA-1s; 0xB2, 0xD2 SHA-256s; 0 means absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedModulesMerge,
    ::testing::Values(
        ModuleMergeCase{"Sha1ThenBoth", {{0xA1, 0, true}, {0xA1, 0xB2, true}}, {{0xA1, 0xB2}}},
        ModuleMergeCase{"Sha256ThenBoth", {{0, 0xB2, true}, {0xA1, 0xB2, true}}, {{0xA1, 0xB2}}},
        ModuleMergeCase{"Sha256ThenSha1ThenBoth",
                        {{0, 0xB2, true}, {0xA1, 0, true}, {0xA1, 0xB2, true}},
                        {{0xA1, 0xB2}}},
        ModuleMergeCase{"Sha1ThenSha256AreTwoMembers",
                        {{0xA1, 0, true}, {0, 0xB2, true}},
                        {{0xA1, 0}, {0, 0xB2}}},
        ModuleMergeCase{"BothThenSameSha256AloneThenAnotherSha1",
                        {{0xA1, 0xB2, true}, {0, 0xB2, false}, {0xC1, 0xB2, true}},
                        {{0xC1, 0xB2}}},
        ModuleMergeCase{
            "BothThenSameSha1Alone", {{0xA1, 0xB2, true}, {0xA1, 0, false}}, {{0xA1, 0xB2}}},
        ModuleMergeCase{"BothThenSameSha1AnotherSha256",
                        {{0xA1, 0xB2, true}, {0xA1, 0xD2, true}},
                        {{0xA1, 0xD2}}},
        ModuleMergeCase{
            "SameModuleTwice", {{0xA1, 0xB2, true}, {0xA1, 0xB2, false}}, {{0xA1, 0xB2}}},
        ModuleMergeCase{
            "TwoModules", {{0xA1, 0xB2, true}, {0xC1, 0xD2, true}}, {{0xA1, 0xB2}, {0xC1, 0xD2}}},
        ModuleMergeCase{"HashlessRefusedTheSecondTime",
                        {{0, 0, true}, {0, 0, false}, {0xA1, 0, true}},
                        {{0, 0}, {0xA1, 0}}},
        ModuleMergeCase{"HashlessThenSha256ThenBoth",
                        {{0, 0, true}, {0, 0xB2, true}, {0xA1, 0xB2, true}, {0, 0, false}},
                        {{0, 0}, {0xA1, 0xB2}}},
        ModuleMergeCase{"Sha1ThenBothThenTwoMore",
                        {{0xA1, 0, true},
                         {0xA1, 0xB2, true},
                         {0xC1, 0, true},
                         {0, 0xD2, true},
                         {0xC1, 0xD2, true},
                         {0xA1, 0, false}},
                        {{0xA1, 0xB2}, {0xC1, 0xD2}}},
        // The member found by SHA-1 wins; the one holding the SHA-256 goes, whatever it held.
        ModuleMergeCase{"BothMatchDifferentMembers",
                        {{0xA1, 0xD2, true}, {0xC1, 0xB2, true}, {0xA1, 0xB2, true}},
                        {{0xA1, 0xB2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadedModules, MovedSetKeepsItsMembers) {
    ecs_management::LoadedModules modules;
    modules.add(loadedModule(0xA1, 0xB2));
    const std::uint64_t stamp = modules.stamp();
    ecs_management::LoadedModules moved(std::move(modules));
    EXPECT_EQ(moved.size(), 1u);
    // The members keep their stamp; the emptied set has one no set had.
    EXPECT_EQ(moved.stamp(), stamp);
    EXPECT_GT(modules.stamp(), stamp);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(moved.add(loadedModule(0, 0xB2)));
    EXPECT_EQ(modules.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from reads empty
    EXPECT_TRUE(modules.add(loadedModule(0, 0xB2)));
    moved.add(loadedModule(0xC1, 0xD2));
    modules = std::move(moved);
    EXPECT_EQ(modules.size(), 2u);
    EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

// The first member held in place: a set that makes its container for a second member then
// iterates as one whose first member came with its final hashes, whatever it came with first,
// also once the container has grown past its first buckets.
TEST(LoadedModules, AFirstMemberCompletedInPlaceKeepsTheContainersOrder) {
    for (const std::uint8_t firstSha256 : {std::uint8_t{0}, std::uint8_t{0xF1}}) {
        ecs_management::LoadedModules completed;
        ecs_management::LoadedModules direct;
        EXPECT_TRUE(completed.add(loadedModule(0x11, firstSha256)));
        EXPECT_TRUE(completed.add(loadedModule(0x11, 0xF0)));
        EXPECT_TRUE(direct.add(loadedModule(0x11, 0xF0)));
        for (std::uint8_t i = 1; i <= 80; ++i) {
            const auto module = loadedModule(static_cast<std::uint8_t>(0x80 + i), i);
            EXPECT_TRUE(completed.add(module));
            EXPECT_TRUE(direct.add(module));
        }
        EXPECT_EQ(completed.size(), 81u);
        EXPECT_EQ(loadedModuleMembers(completed), loadedModuleMembers(direct));
    }
}

}  // namespace
