#include "ETWMonitorCommon/modinfo/cloud/CloudUtils.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "ETWMonitorCommon/Utility/Backoff.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudHttpTransport.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudServiceSettings.h"
#include "ETWMonitorCommon/modinfo/cloud/NimbraMock.h"
#include "ETWMonitorCommon/transport/OneShotEvent.h"
#include "certificates/TrustedCertificateStore.h"

namespace cloudutils {

namespace {

constexpr std::uint8_t kCloudClientKind = 2;
constexpr std::uint8_t kCloudSha256ItemFlag = 255;
constexpr std::size_t kPrivateKeyMaxDigits = 64;
constexpr std::size_t kCloudSha256Bytes = 32;

// The sink may be absent at start-up.
template <typename... Args>
void logCloudSetting(IReporting* reporting, int level, fmt::format_string<Args...> format,
                     Args&&... args) {
    if (reporting != nullptr) {
        logFormatted(reporting, level, format, std::forward<Args>(args)...);
    }
}

// Frees the query's buffers on every way out.
class CloudQueryScope {
public:
    explicit CloudQueryScope(CloudQuery& query) : query_(query) { initCloudQuery(query_); }
    ~CloudQueryScope() { releaseCloudQuery(query_); }
    CloudQueryScope(const CloudQueryScope&) = delete;
    CloudQueryScope& operator=(const CloudQueryScope&) = delete;

private:
    CloudQuery& query_;
};

// Record i of a reply belongs to module i of its group; records beyond the group are not
// read. A record without status, period and magnitude stands for the default record.
void readCloudRecords(CloudQuery& query, const std::vector<const UniqueModuleIdentifier*>& group,
                      std::unordered_map<UniqueModuleIdentifier, CloudData>* out) {
    int moved = firstCloudRecord(query);
    for (std::size_t i = 0; moved == 0 && i < group.size(); ++i) {
        CloudData record = CloudData::defaultRecord();
        const std::uint8_t* status = nullptr;
        const std::uint8_t* period = nullptr;
        const std::uint8_t* magnitude = nullptr;
        std::size_t statusLength = 0;
        std::size_t periodLength = 0;
        std::size_t magnitudeLength = 0;
        if (getCloudRecordField(query, 2, &status, &statusLength) == 0 && statusLength > 0 &&
            getCloudRecordField(query, 3, &period, &periodLength) == 0 && periodLength > 0 &&
            getCloudRecordField(query, 4, &magnitude, &magnitudeLength) == 0 &&
            magnitudeLength > 0) {
            record = CloudData(decodeCloudPeriod(period[0]), cloudCodeHighNibble(period[0]),
                               CloudDetectionStatus{status[0]}, decodeCloudMagnitude(magnitude[0]));
        }
        out->emplace(*group[i], record);
        moved = nextCloudRecord(query);
    }
}

// The optional boolean of a setting: absent when no source holds a value that converts.
std::optional<bool> findCloudBoolSetting(const ConfigurationManager& configuration,
                                         const wchar_t* path) {
    const bool whenAbsentFalse = configuration.getBool(path, false);
    const bool whenAbsentTrue = configuration.getBool(path, true);
    if (whenAbsentFalse != whenAbsentTrue) {
        return std::nullopt;
    }
    return whenAbsentFalse;
}

bool applyPrivateCloudKey(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > kPrivateKeyMaxDigits) {
        return false;
    }
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return false;
    }
    const std::string bytes = utils::fromHex(text.data(), text.size());
    return setCloudPublicKey(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void applyPrivateCloudSettings(const ConfigurationManager& configuration, IReporting* reporting) {
    if (const auto key = configuration.findProperty(L"NimbraConnection.PrivateServerPublicKey")) {
        if (applyPrivateCloudKey(*key)) {
            logCloudSetting(reporting, ReportingLevelInfo,
                            "Custom key for Private Nimbra was applied");
        } else {
            logCloudSetting(reporting, ReportingLevelError,
                            "Failed to load custom key for Private Nimbra");
        }
    }
    if (const auto name = configuration.findProperty(L"NimbraConnection.PrivateServerName")) {
        setCloudServerName(name->c_str());
        logCloudSetting(reporting, ReportingLevelInfo,
                        "Custom server name for Private Nimbra was applied");
    }
    if (const auto ssl =
            findCloudBoolSetting(configuration, L"NimbraConnection.PrivateSslSupport")) {
        setCloudUseSsl(*ssl);
        logCloudSetting(reporting, ReportingLevelInfo,
                        "SSL communication option for Private Nimbra was {}",
                        *ssl ? "enabled" : "disabled");
    }
}

// The service is trusted by the system's roots only.
void trustKeychainRoots(IReporting* reporting) {
    boost::asio::ssl::context& context = cloudTlsContext();
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    TrustedCertificateStore store(std::string(), reporting);
    store.attachTo(context.native_handle());
}

}  // namespace

CloudUtils::CloudUtils(const Identity& identity, CloudRetryPolicy retry, OneShotEvent* stopEvent)
    : identity_(identity),
      retry_(retry),
      stopEvent_(stopEvent != nullptr ? stopEvent : &OneShotEvent::instance()) {
    retry_.attempts = std::max<std::int32_t>(retry_.attempts, 1);
}

CloudUtils::~CloudUtils() {
    releaseCloudTransportState();
}

DummyICloudUtils::~DummyICloudUtils() {
    releaseCloudTransportState();
}

std::int32_t CloudUtils::queryBatch(std::span<const UniqueModuleIdentifier> ids,
                                    std::unordered_map<UniqueModuleIdentifier, CloudData>* out) {
    Group bySha256Only;
    Group byBoth;
    Group bySha1Only;
    for (const UniqueModuleIdentifier& id : ids) {
        const bool sha1 = id.sha1().isValid();
        const bool sha256 = id.sha256().isValid();
        if (sha256 && !sha1) {
            bySha256Only.push_back(&id);
        } else if (sha256) {
            byBoth.push_back(&id);
        } else if (sha1) {
            bySha1Only.push_back(&id);
        }
        // A module without a digest cannot be asked for: nothing identifies it.
    }
    const std::int32_t sha256Result = queryGroup(bySha256Only, true, out);
    std::int32_t bothResult = 0;
    if (queryGroup(byBoth, true, out) != 0) {
        bothResult = queryGroup(byBoth, false, out);
    }
    const std::int32_t sha1Result = queryGroup(bySha1Only, false, out);
    for (const std::int32_t result : {sha256Result, bothResult, sha1Result}) {
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

bool CloudUtils::prepare(CloudQuery& query) {
    return setCloudQueryIdentity(query, kCloudClientKind, static_cast<std::uint32_t>(keyId_.load()),
                                 identity_.data(), identity_.size()) == 0;
}

std::int32_t CloudUtils::queryGroup(const Group& group, bool bySha256,
                                    std::unordered_map<UniqueModuleIdentifier, CloudData>* out) {
    if (group.empty()) {
        return 0;
    }
    CloudQuery query;
    const CloudQueryScope scope(query);
    const auto capacity = static_cast<std::int32_t>(group.size());
    if (!prepare(query) || (bySha256 ? beginCloudSha256Query(query, capacity)
                                     : beginCloudSha1Query(query, capacity)) != 0) {
        return cloud_query::kExchangeFailed;
    }
    for (const UniqueModuleIdentifier* id : group) {
        if (bySha256) {
            addCloudHashItem(query, id->sha256().buffer().data(), kCloudSha256ItemFlag,
                             kCloudSha256Bytes);
        } else {
            addCloudSha1Item(query, id->sha1().buffer().data());
        }
    }
    requestedModules_.fetch_add(static_cast<std::int64_t>(group.size()));
    if (!runWithRetries(query)) {
        return cloudQueryLastError(query);
    }
    readCloudRecords(query, group, out);
    return 0;
}

bool CloudUtils::runWithRetries(CloudQuery& query) {
    utils::Backoff backoff(retry_.initialDelay, retry_.maxDelay, retry_.jitter, retry_.multiplier);
    for (std::int32_t attempt = 1; attempt <= retry_.attempts; ++attempt) {
        if (runCloudQueryWithKeyRefresh(query)) {
            keyId_.exchange(static_cast<std::int32_t>(cloudReplyKeyId(query)));
            return true;
        }
        if (attempt == retry_.attempts || stopEvent_->waitFor(backoff.next().count())) {
            break;
        }
    }
    return false;
}

std::int32_t CloudUtils::refreshKeyId() {
    CloudQuery query;
    const CloudQueryScope scope(query);
    if (!prepare(query) || beginCloudPing(query) != 0) {
        return cloud_query::kExchangeFailed;
    }
    return runWithRetries(query) ? 0 : cloudQueryLastError(query);
}

std::unique_ptr<ICloudUtils> createCloudUtils(bool useMock,
                                              const ConfigurationManager* configuration,
                                              IReporting* reporting, CloudRetryPolicy retry,
                                              OneShotEvent* stopEvent) {
    setCloudTransportEnvironment(configuration, reporting);
    if (configuration != nullptr) {
        applyPrivateCloudSettings(*configuration, reporting);
    }
    if (cloudUseSsl()) {
        trustKeychainRoots(reporting);
    }
    if (useMock) {
        return std::make_unique<NimbraMock>(configuration);
    }
    std::optional<CloudUtils::Identity> identity;
    if (configuration != nullptr) {
        identity = loadCloudServiceSettings(*configuration, reporting);
    }
    // Without the identity the service refuses every request; loading it logged why.
    return std::make_unique<CloudUtils>(identity.value_or(CloudUtils::Identity{}), retry,
                                        stopEvent);
}

}  // namespace cloudutils
