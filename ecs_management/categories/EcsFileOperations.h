#pragma once
// What ECS records say about each file I/O operation code (BaseFileIoEvent::type) and each
// registry operation code (RegistryEvent::type): one row per code, sorted by code. Every field
// set that describes an operation reads its column of the same row, so the codes are listed
// once and the columns cannot drift apart. The operations' names stay in fileIoOperationNames
// and registryOperationNames (FileEvents.h); a code without a row has no ECS description.
//
// Constant data; usable from any thread and at compile time.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace ecs_management {

struct EcsOperationRow {
    std::uint32_t code;
    // The text of `event.action`; empty for the operations that ECS gives no action.
    std::string_view action;
    // The single text of `event.type`.
    std::string_view eventType;
    // What an indicator calls a triggering event of the operation; empty for none.
    std::string_view triggeringType;
};

// clang-format off
inline constexpr std::array<EcsOperationRow, 14> kEcsFileOperations{{
    {1, "file-read", "access", "FileRead"},                         // FileIoOpen
    {2, "named-pipe-created", "info", "NamedPipeCreated"},          // FileIoCreateNamedPipe
    {32, "", "creation", ""},                                       // FileIoNameCreate
    {35, "", "creation", ""},  // FileIoNameDelete: typed as its pair FileIoNameCreate
    {64, "", "creation", ""},                                       // FileIoCreate
    {67, "file-read", "access", "FileRead"},                        // FileIoRead
    {68, "file-written", "change", "FileWritten"},                  // FileIoWrite
    {69, "file-attributes-set", "change", "FileAttributesSet"},     // FileIoSetInfo
    {70, "file-deleted", "deletion", "FileDeleted"},                // FileIoDelete
    {71, "file-renamed", "change", "FileRenamed"},                  // FileIoRename
    {72, "file-deleted", "deletion", "FileDeleted"},                // FileIoDeleteOnClose
    {73, "file-truncated", "change", "FileTruncated"},              // FileIoOpenTruncated
    {75, "", "creation", ""},                                       // FileIoControl
    {255, "", "creation", ""},                                      // FileIoCreateNewFile
}};
// clang-format on

// Registry codes; 35 has neither a name nor an ECS description.
// clang-format off
inline constexpr std::array<EcsOperationRow, 6> kEcsRegistryOperations{{
    {32, "registry-key-created", "creation", "RegistryKeyCreated"},        // RegCreateKey
    {33, "", "access", ""},                                                // RegOpenKey
    {34, "registry-key-deleted", "deletion", "RegistryKeyDeleted"},        // RegDeleteKey
    {36, "registry-value-set", "change", "RegistryKeyValueChanged"},       // RegSetValue
    {37, "registry-value-deleted", "deletion", "RegistryKeyValueDeleted"}, // RegDeleteValue
    {38, "registry-key-renamed", "change", "RegistryKeyRenamed"},          // RegRenameKey
}};
// clang-format on

// Strictly increasing: the lookup below is a binary search.
template <std::size_t N>
constexpr bool ecsOperationRowsSorted(const std::array<EcsOperationRow, N>& rows) {
    return std::ranges::adjacent_find(rows, std::ranges::greater_equal{}, &EcsOperationRow::code) ==
           rows.end();
}
static_assert(ecsOperationRowsSorted(kEcsFileOperations),
              "kEcsFileOperations must be sorted by code without repeats");
static_assert(ecsOperationRowsSorted(kEcsRegistryOperations),
              "kEcsRegistryOperations must be sorted by code without repeats");

// The row of a code in `rows`, or null.
template <std::size_t N>
constexpr const EcsOperationRow* findEcsOperation(const std::array<EcsOperationRow, N>& rows,
                                                  std::uint32_t code) {
    const auto* found =
        std::ranges::lower_bound(rows, code, std::ranges::less{}, &EcsOperationRow::code);
    return found != rows.end() && found->code == code ? found : nullptr;
}

constexpr const EcsOperationRow* findEcsFileOperation(std::uint32_t code) {
    return findEcsOperation(kEcsFileOperations, code);
}
constexpr const EcsOperationRow* findEcsRegistryOperation(std::uint32_t code) {
    return findEcsOperation(kEcsRegistryOperations, code);
}

}  // namespace ecs_management
