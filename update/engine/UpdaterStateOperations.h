#pragma once
// The instance operations over the persisted state: the update times, the hash of the
// previous version file, forgetting the default servers, and switching the update server
// group or release channel.
//
// A group switch is a small state machine kept in the state store: idle (no
// "SwitchUpdateGroupFinished"), pending (the key holds 0 after a switch whose final
// version-file fetch failed), and idle again once a later call's fetch succeeds. The groups
// "Prerelease" and "Deferred" are never remembered as the group to return to
// ("UpdateServerGroupOld"), so switching back from them returns to the last ordinary group.
// Group names are compared with ASCII case folded.
//
// Without a state store the update times stay as the instance holds them; only group
// switching reports the missing store (0x3104).

#include <cstdint>

struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;

// Loads "LastUpdateAttempt" and "LastUpdate" into the instance; a missing value becomes -1.
void UpdaterReloadUpdateTimes(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings);
// Stores the current time under both keys and in the instance.
void UpdaterMarkUpdated(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings);
// The instance's times; -1 without an instance.
std::int64_t UpdaterGetLastUpdateTime(const UPDATER_INSTANCE* instance);
std::int64_t UpdaterGetLastAttemptTime(const UPDATER_INSTANCE* instance);

// The "hash" of section "UP_HASH" of the previous version file (at most 40 characters).
// No value: size 0 and 0x2202. A buffer of `*size` bytes that cannot hold the text and its
// terminator: 0x0002, size unchanged. Copied: size = its length, 0. No buffer: size = length
// + 1 and 0x1301. No instance or no size: 0x1301.
std::uint32_t UpdaterGetUpdateHash(UPDATER_INSTANCE* instance, char* buffer, std::uint32_t* size);

// Removes the stored default-server list; 0 (0x3001 without an instance).
std::uint32_t UpdaterForgetDefaultServers(UPDATER_INSTANCE* instance,
                                          const UPDATER_SETTINGS* settings);

// With `switchTo`, follows the named group; without it returns to the remembered one. 0 or
// the final fetch's code after a switch; 0x5007 when there is nothing to switch or finish;
// 0x5006 when finishing a pending switch failed; 0x1301 for an empty name, one of 64
// characters or more, or one holding "[" or a line break; 0x1001 while the
// instance is busy; 0x2107 when disabled; 0x3104 without a state store; 0x3001, 0x3304 and
// 0x3305 for a missing instance, settings block or state callback.
std::uint32_t UpdaterSwitchUpdateGroup(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                                       const char* group, bool switchTo);
// Channel 0 switches back, 1 to "Prerelease", 2 to "Deferred"; another value is 0x1301.
std::uint32_t UpdaterSwitchChannel(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                                   std::uint32_t channel);
