#include "ETWMonitorCommon/transport/OfflineConfig.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/SettingTranslators.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/eventlog/OutputKind.h"

namespace {

// A duration with a unit; otherwise the leading integer counts minutes, as older settings
// files wrote it ("5" is five minutes).
std::uint64_t readSerializeTimeout(const ConfigurationManager& configuration,
                                   std::uint64_t fallback) {
    const std::optional<std::string> text =
        configuration.findProperty(L"Offline", L"SerializeTimeout");
    if (!text) {
        return fallback;
    }
    utils::Duration duration{};
    if (utils::parseDuration(*text, duration)) {
        return static_cast<std::uint64_t>(duration.count());
    }
    errno = 0;
    char* end = nullptr;
    const long minutes = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || errno == ERANGE || minutes < INT_MIN || minutes > INT_MAX) {
        return fallback;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(minutes) * 60'000'000);
}

}  // namespace

OfflineConfig readOfflineConfig(const ConfigurationManager& configuration, bool synchronous) {
    OfflineConfig config;
    const auto int32 = [&](const wchar_t* key, std::int32_t fallback) {
        return configuration.getInt(L"Offline", key, fallback);
    };
    config.uploadThreshold = static_cast<std::uint16_t>(int32(L"UploadThreshold", 5000));
    config.batchRotationThreshold = configuration.getUnsigned64(
        L"Offline", L"BatchRotationThreshold", config.batchRotationThreshold);
    config.maxFailure = static_cast<std::uint16_t>(int32(L"MaxFailure", -1));
    config.maxBatches = static_cast<std::uint16_t>(int32(L"MaxBatches", 20));
    config.serializeTimeout = readSerializeTimeout(configuration, config.serializeTimeout);
    config.uploadTimeout =
        configuration.getUInt64(L"Offline", L"uploadTimeout", config.uploadTimeout);
    config.failureUploadTimeout =
        configuration.getUInt64(L"Offline", L"failureUploadTimeout", config.failureUploadTimeout);
    config.maxUploadTimeout = int32(L"MaxUploadTimeout", 1200);
    config.debugServerUploadsDelay = int32(L"DebugServerUploadsDelay", 10);
    config.minutesBeforeReporting = int32(L"minutesBeforeReporting", 30);
    config.maxOfflineStorageSize = configuration.getUnsigned64(L"Offline", L"MaxOfflineStorageSize",
                                                               config.maxOfflineStorageSize);
    config.synchronous = synchronous;
    config.forceSendEventsBeforeShutdown =
        configuration.getBool(L"Offline", L"ForceSendEventsBeforeShutdown", false);

    std::optional<boost::filesystem::path> folder;
    if (const auto text = configuration.getOptionalString(L"Agent.OfflineFilesPath")) {
        folder = translators::toFileSystemPath(*text);
    }
    config.offlineDirectory =
        folder ? *folder : boost::filesystem::path(configuration.getAppDataDir()) / "offline";

    const std::wstring_view extension = outputKindExtension(output_kind::EventLog);
    config.batchExtension.clear();
    for (const wchar_t c : extension) {
        config.batchExtension += static_cast<char>(c);
    }
    return config;
}
