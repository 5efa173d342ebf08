#pragma once
// Audit event numbers of the system calls the library follows, as BSM header tokens
// carry them.

#include <cstdint>

inline constexpr std::uint16_t AUE_EXIT = 1;
inline constexpr std::uint16_t AUE_FORK = 2;
inline constexpr std::uint16_t AUE_CREAT = 4;
inline constexpr std::uint16_t AUE_UNLINK = 6;
inline constexpr std::uint16_t AUE_EXEC = 7;
inline constexpr std::uint16_t AUE_CHDIR = 8;
inline constexpr std::uint16_t AUE_KILL = 15;
inline constexpr std::uint16_t AUE_EXECVE = 23;
inline constexpr std::uint16_t AUE_VFORK = 25;
inline constexpr std::uint16_t AUE_CONNECT = 32;
inline constexpr std::uint16_t AUE_ACCEPT = 33;
inline constexpr std::uint16_t AUE_RENAME = 42;
inline constexpr std::uint16_t AUE_TRUNCATE = 43;
inline constexpr std::uint16_t AUE_FTRUNCATE = 44;
inline constexpr std::uint16_t AUE_FCHDIR = 68;
inline constexpr std::uint16_t AUE_OPEN_R = 72;
inline constexpr std::uint16_t AUE_OPEN_W = 76;
inline constexpr std::uint16_t AUE_OPEN_WC = 77;
inline constexpr std::uint16_t AUE_OPEN_WT = 78;
inline constexpr std::uint16_t AUE_OPEN_WTC = 79;
inline constexpr std::uint16_t AUE_OPEN_RW = 80;
inline constexpr std::uint16_t AUE_OPEN_RWC = 81;
inline constexpr std::uint16_t AUE_OPEN_RWT = 82;
inline constexpr std::uint16_t AUE_OPEN_RWTC = 83;
inline constexpr std::uint16_t AUE_CLOSE = 112;
inline constexpr std::uint16_t AUE_OPENAT_R = 270;
inline constexpr std::uint16_t AUE_OPENAT_RC = 271;
inline constexpr std::uint16_t AUE_OPENAT_RT = 272;
inline constexpr std::uint16_t AUE_OPENAT_RTC = 273;
inline constexpr std::uint16_t AUE_OPENAT_W = 274;
inline constexpr std::uint16_t AUE_OPENAT_WC = 275;
inline constexpr std::uint16_t AUE_OPENAT_WT = 276;
inline constexpr std::uint16_t AUE_OPENAT_WTC = 277;
inline constexpr std::uint16_t AUE_OPENAT_RW = 278;
inline constexpr std::uint16_t AUE_OPENAT_RWC = 279;
inline constexpr std::uint16_t AUE_OPENAT_RWT = 280;
inline constexpr std::uint16_t AUE_OPENAT_RWTC = 281;
inline constexpr std::uint16_t AUE_RENAMEAT = 282;
inline constexpr std::uint16_t AUE_UNLINKAT = 286;
inline constexpr std::uint16_t AUE_MAC_EXECVE = 43131;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_R = 43170;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_W = 43174;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_WT = 43176;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_WTC = 43177;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_RW = 43178;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_RWC = 43179;
inline constexpr std::uint16_t AUE_OPEN_EXTENDED_RWT = 43180;
inline constexpr std::uint16_t AUE_POSIX_SPAWN = 43190;
inline constexpr std::uint16_t AUE_CLONEFILEAT = 43210;
inline constexpr std::uint16_t AUE_FCLONEFILEAT = 43211;
