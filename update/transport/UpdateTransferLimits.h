#pragma once
// What one update run may spend on what its servers send: the bytes of a version file, the
// time of one transfer and the time of the whole run. The bytes come from the update server,
// or over plain HTTP from anyone on the path, so none of them may decide how much the engine
// keeps or how long it holds the instance lock.
//
// The figures are process-wide. CurrentUpdateTransferLimits reads them from any thread;
// SetUpdateTransferLimitsForTests replaces them, and exists for tests alone, which shrink
// them to sizes and times a test can reach.

#include <chrono>
#include <cstdint>
#include <optional>

// The largest version file the engine keeps, in the form it arrived (a signed file whole,
// a gzip body decoded). The engine's own fixtures hold 2,802 bytes at most (the signed
// "update.ver.signed" of tests/data/update/make_repository.py); a version file of 100,000
// component sections of seven keys (bench/IniFileBench.cpp), far more than a repository
// lists, is 10.5 MiB, and embedded data (base64 lines of 60 characters) can add to a real one:
// 16 MiB leaves room for both. The parse of a kept file (CIniFile) holds more again: measured
// in the sanitized build, 4.4 times the file for component sections, 17.4 times for a section
// of empty keys and 28.5 times for empty sections, the worst a server can send.
inline constexpr std::uint64_t kVersionFileSizeLimit = std::uint64_t{16} << 20;

// One transfer (a download or a request, its retries and the HEAD before its GET) ends by
// this time, with 0x2105. A transfer cut short resumes from its partial file on the next
// attempt, so the figure need not carry the largest update file over the slowest link alone:
// 15 minutes carry 110 MB at 1 Mbit/s.
inline constexpr std::chrono::milliseconds kTransferTimeLimit = std::chrono::minutes(15);

// A whole modules update (UpdaterRunUpdate), a stream update (UpdaterApplyPicoUpdates) and
// an application update's check or download each end their transfers by this time: each one
// after it fails at once with 0x2105, and so does the operation.
inline constexpr std::chrono::milliseconds kUpdateRunTimeLimit = std::chrono::hours(2);

struct UpdateTransferLimits {
    std::uint64_t versionFileBytes = kVersionFileSizeLimit;
    std::chrono::milliseconds transferTime = kTransferTimeLimit;
    std::chrono::milliseconds runTime = kUpdateRunTimeLimit;
};

// The limits in force: the constants above unless a test set others.
UpdateTransferLimits CurrentUpdateTransferLimits();

// For tests only: the limits from now on; nullopt restores the constants.
void SetUpdateTransferLimitsForTests(std::optional<UpdateTransferLimits> limits);
