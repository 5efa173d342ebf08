#pragma once
// What ECS records say about each file I/O operation code (BaseFileIoEvent::type): one row
// per code, sorted by code. Every field set that describes a file operation reads its column
// of the same row, so the codes are listed once and the columns cannot drift apart. The
// operations' names stay in fileIoOperationNames (FileEvents.h); a code without a row has no
// ECS description.
//
// Constant data; usable from any thread and at compile time.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace ecs_management {

struct EcsFileOperationRow {
    std::uint32_t code;
    // The single text of `event.type`.
    std::string_view eventType;
};

// clang-format off
inline constexpr std::array<EcsFileOperationRow, 14> kEcsFileOperations{{
    {1, "access"},      // FileIoOpen
    {2, "info"},        // FileIoCreateNamedPipe
    {32, "creation"},   // FileIoNameCreate
    {35, "creation"},   // FileIoNameDelete: typed as its pair FileIoNameCreate
    {64, "creation"},   // FileIoCreate
    {67, "access"},     // FileIoRead
    {68, "change"},     // FileIoWrite
    {69, "change"},     // FileIoSetInfo
    {70, "deletion"},   // FileIoDelete
    {71, "change"},     // FileIoRename
    {72, "deletion"},   // FileIoDeleteOnClose
    {73, "change"},     // FileIoOpenTruncated
    {75, "creation"},   // FileIoControl
    {255, "creation"},  // FileIoCreateNewFile
}};
// clang-format on

// Strictly increasing: the lookup below is a binary search.
static_assert(std::ranges::adjacent_find(kEcsFileOperations, std::ranges::greater_equal{},
                                         &EcsFileOperationRow::code) == kEcsFileOperations.end(),
              "kEcsFileOperations must be sorted by code without repeats");

// The row of a code, or null.
constexpr const EcsFileOperationRow* findEcsFileOperation(std::uint32_t code) {
    const auto* found = std::ranges::lower_bound(kEcsFileOperations, code, std::ranges::less{},
                                                 &EcsFileOperationRow::code);
    return found != kEcsFileOperations.end() && found->code == code ? found : nullptr;
}

}  // namespace ecs_management
