#pragma once
// The stored operation codes of each event family of EventFilterFlags: the writer marks these
// codes as filtered out for every family bit that its mask sets. Codes of no family are never
// filtered by the mask. The codes are those of the events' opcode column
// (server/sql/OperationCode.h); a test holds the two tables against each other.

#include <array>
#include <cstdint>
#include <span>

#include "server/eventwriter/EventFilterFlags.h"

struct EventFamilyOperationCodes {
    std::uint32_t bit;
    std::span<const std::uint8_t> codes;
};

namespace event_family_codes {
inline constexpr std::uint8_t kFilesystem[] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 67, 68, 72};
inline constexpr std::uint8_t kRegistry[] = {40, 41, 42, 43, 44, 49};
inline constexpr std::uint8_t kTcp[] = {30, 31, 32, 33, 34, 35, 36, 37, 38, 69};
inline constexpr std::uint8_t kHttp[] = {48};
inline constexpr std::uint8_t kDns[] = {54};
inline constexpr std::uint8_t kCodeInjection[] = {14};
inline constexpr std::uint8_t kOpenProcess[] = {15};
inline constexpr std::uint8_t kDllLoad[] = {51, 52, 53};
inline constexpr std::uint8_t kUserActivity[] = {55, 56, 57, 58, 59, 60, 61, 62, 88, 89};
inline constexpr std::uint8_t kAmsi[] = {63};
inline constexpr std::uint8_t kWmi[] = {64, 65, 66};
inline constexpr std::uint8_t kModuleDrop[] = {50};
inline constexpr std::uint8_t kDriver[] = {70, 71};
inline constexpr std::uint8_t kSystemApiCall[] = {73};
inline constexpr std::uint8_t kBehavioral[] = {74};
}  // namespace event_family_codes

// In bit order, one entry per family.
inline constexpr std::array<EventFamilyOperationCodes, 15> kEventFamilyOperationCodes{{
    {EventFilterFlags::kFilesystem, event_family_codes::kFilesystem},
    {EventFilterFlags::kRegistry, event_family_codes::kRegistry},
    {EventFilterFlags::kTcp, event_family_codes::kTcp},
    {EventFilterFlags::kHttp, event_family_codes::kHttp},
    {EventFilterFlags::kDns, event_family_codes::kDns},
    {EventFilterFlags::kCodeInjection, event_family_codes::kCodeInjection},
    {EventFilterFlags::kOpenProcess, event_family_codes::kOpenProcess},
    {EventFilterFlags::kDllLoad, event_family_codes::kDllLoad},
    {EventFilterFlags::kUserActivity, event_family_codes::kUserActivity},
    {EventFilterFlags::kAmsi, event_family_codes::kAmsi},
    {EventFilterFlags::kWmi, event_family_codes::kWmi},
    {EventFilterFlags::kModuleDrop, event_family_codes::kModuleDrop},
    {EventFilterFlags::kDriver, event_family_codes::kDriver},
    {EventFilterFlags::kSystemApiCall, event_family_codes::kSystemApiCall},
    {EventFilterFlags::kBehavioral, event_family_codes::kBehavioral},
}};
