#pragma once
// The server output's settings, read once when the output is built and then shared read-only
// (by pointer) with the uploader, its upload targets and the serializer for the output's
// lifetime. A setting that is missing or does not read falls back to its default silently.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

class ConfigurationManager;

struct OfflineConfig {
    std::uint16_t uploadThreshold = 5000;
    std::uint64_t batchRotationThreshold = 33'554'432;  // bytes
    boost::filesystem::path offlineDirectory;
    // 0 means "no limit" (see BatchUploader.h); the default is the stored -1.
    std::uint16_t maxFailure = 65535;
    std::uint16_t maxBatches = 20;
    std::string batchExtension = ".pbd";
    std::uint64_t serializeTimeout = 420'000'000;         // microseconds
    std::uint64_t uploadTimeout = 100'000;                // microseconds
    std::uint64_t failureUploadTimeout = 5'000'000;       // microseconds
    std::int64_t maxUploadTimeout = 1200;                 // seconds
    std::int64_t debugServerUploadsDelay = 10;            // seconds
    std::int64_t minutesBeforeReporting = 30;             // minutes
    std::uint64_t maxOfflineStorageSize = 1'073'741'824;  // bytes
    bool synchronous = false;
    bool forceSendEventsBeforeShutdown = false;
};

// Section "Offline" (the folder from Agent.OfflineFilesPath, else the data folder's
// "offline"); `synchronous` is the caller's, not a setting.
OfflineConfig readOfflineConfig(const ConfigurationManager& configuration, bool synchronous);
