#pragma once
// The request and result records of the pico operations (UpdaterGetPicoUpdates,
// UpdaterApplyPicoUpdates, UpdaterRemovePicoUpdates) as a host hands them to the engine. They
// cross the module boundary like the application-update records: packed to 4 bytes, the list
// an nstd container that the engine appends to and the caller frees with the record. The
// caller sets the size fields; the engine refuses records too small for what it reads or
// writes, and writes the result's size field itself.

#include <cstddef>
#include <cstdint>

#include "modules/ModuleContainers.h"
#include "update/pico/PicoManager.h"

struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;

// Removing the pico folders reads the instance alone.
inline constexpr std::uint32_t kPicoRemoveRequestMinimum = 16;
inline constexpr std::uint32_t kPicoUpdatesResultMinimum = 36;
inline constexpr std::uint32_t kPicoApplyResultMinimum = 4;

#pragma pack(push, 4)

struct UPDATER_PICO_REQUEST {
    std::uint32_t size = 32;
    std::uint32_t reserved = 0;
    UPDATER_INSTANCE* instance = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    std::uint32_t reserved2 = 0;
    std::uint32_t streamId = 0;  // the stream UpdaterApplyPicoUpdates updates
};

struct UPDATER_PICO_UPDATES_RESULT {
    std::uint32_t size = kPicoUpdatesResultMinimum;
    nstd::vector<UPDATER_PICO_INFO> streams;  // one record per known stream, in id order
};

struct UPDATER_PICO_RESULT {
    std::uint32_t size = kPicoApplyResultMinimum;
};

#pragma pack(pop)

static_assert(sizeof(UPDATER_PICO_REQUEST) == 32);
static_assert(offsetof(UPDATER_PICO_REQUEST, streamId) == 28);
static_assert(sizeof(UPDATER_PICO_UPDATES_RESULT) == kPicoUpdatesResultMinimum);
static_assert(sizeof(UPDATER_PICO_RESULT) == kPicoApplyResultMinimum);
