#pragma once
// The engine's use of the backup store (CBackupStore.h): the backup step that opens every
// update run, a snapshot on request, and the rollback request. The installed containers are
// read from the modules folder through the host's module loader, never deleting one.

#include <cstdint>

class CBackupStore;
struct UPDATER_SETTINGS;

// 0x7000 while updates are paused. Otherwise, with backups off, drops every snapshot (their
// copies stay); when one is due, takes a snapshot of the installed containers (none found is
// no error here); else prunes to the backup count. 0.
std::uint32_t RunBackupStep(CBackupStore& store, const UPDATER_SETTINGS& settings,
                            const char* modulesFolder);
// A snapshot of the installed containers kept with at most the backup count: 0, or 0x1102
// when no container was found (nothing is created then).
std::uint32_t CreateModulesSnapshot(CBackupStore& store, const UPDATER_SETTINGS& settings,
                                    const char* modulesFolder);
// While updates are already paused only the pause end moves (0x7002 on success); otherwise the
// oldest snapshot is put back (CBackupStore::Rollback).
std::uint32_t RollbackModules(CBackupStore& store, std::uint32_t reenableTime);
