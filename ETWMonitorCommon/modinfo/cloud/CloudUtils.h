#pragma once
// The cloud reputation clients: `CloudUtils` asks the service through the cloud query library,
// `DummyICloudUtils` answers nothing, and `createCloudUtils` applies the private-server
// settings once at start-up and builds the client.
//
// A `CloudUtils` query sorts its modules by the digests they carry and asks the service once
// per group: by SHA-256 the modules without a SHA-1, by SHA-256 and, only when that fails, by
// SHA-1 the modules with both, by SHA-1 the rest. A module without any digest is not asked.
// Each failed exchange is repeated after a growing, jittered pause, which the stop event
// ends at once.
//
// Thread safety: queries run on many threads at once; each has its own query context and
// back-off, and the client's key id and request count are atomic. Destroying any client
// forgets the transport's configuration, log sink and TLS context (one client per process).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"

class ConfigurationManager;
class IReporting;
class OneShotEvent;
struct CloudQuery;

namespace cloudutils {

// How a query is repeated after a failed exchange.
struct CloudRetryPolicy {
    // Exchanges in all; at least one is made.
    std::int32_t attempts = 5;
    utils::Duration initialDelay{1'000'000};
    utils::Duration maxDelay{10'000'000};
    float jitter = 0.5f;
    float multiplier = 4.0f;
};

class CloudUtils final : public ICloudUtils {
public:
    using Identity = std::array<std::uint8_t, cloud_query::kIdentityBytes>;

    // `identity` is the client identity every request is authenticated with. `stopEvent`
    // (borrowed; null for the process-wide one) ends the pauses between attempts.
    explicit CloudUtils(const Identity& identity, CloudRetryPolicy retry = {},
                        OneShotEvent* stopEvent = nullptr);
    ~CloudUtils() override;
    CloudUtils(const CloudUtils&) = delete;
    CloudUtils& operator=(const CloudUtils&) = delete;

    // 0, 5000 when a request cannot be prepared, or the first failing group's last library
    // code; the groups that were answered have their entries either way.
    std::int32_t queryBatch(std::span<const UniqueModuleIdentifier> ids,
                            std::unordered_map<UniqueModuleIdentifier, CloudData>* out) override;
    std::int32_t refreshKeyId() override;
    // Digests sent to the service; a module asked by both digests counts twice.
    std::int64_t requestedModulesCount() override { return requestedModules_.load(); }

    // The service key id the next request is prepared for.
    std::int32_t keyId() const { return keyId_.load(); }

private:
    using Group = std::vector<const UniqueModuleIdentifier*>;

    std::int32_t queryGroup(const Group& group, bool bySha256,
                            std::unordered_map<UniqueModuleIdentifier, CloudData>* out);
    // True once an exchange succeeded; its key id is then kept.
    bool runWithRetries(CloudQuery& query);
    bool prepare(CloudQuery& query);

    Identity identity_;
    CloudRetryPolicy retry_;
    OneShotEvent* stopEvent_;
    std::atomic<std::int32_t> keyId_{0};
    std::atomic<std::int64_t> requestedModules_{0};
};

// Answers nothing and succeeds: for set-ups without cloud reputation.
class DummyICloudUtils final : public ICloudUtils {
public:
    DummyICloudUtils() = default;
    ~DummyICloudUtils() override;
    DummyICloudUtils(const DummyICloudUtils&) = delete;
    DummyICloudUtils& operator=(const DummyICloudUtils&) = delete;

    std::int32_t query(const UniqueModuleIdentifier&, std::optional<CloudData>*) override {
        return 0;
    }
    std::int32_t queryBatch(std::span<const UniqueModuleIdentifier>,
                            std::unordered_map<UniqueModuleIdentifier, CloudData>*) override {
        return 0;
    }
};

// Keeps `configuration` and `reporting` (both borrowed, may be null) for the transport,
// applies NimbraConnection.PrivateServerPublicKey, PrivateServerName and PrivateSslSupport
// (bad values are logged and ignored), makes the TLS context trust the keychain's roots when
// TLS is on, and builds the mock client of the "MockNimbra" section (`useMock`; its entry
// errors are thrown) or the real one with the service settings, `retry` and `stopEvent`.
std::unique_ptr<ICloudUtils> createCloudUtils(bool useMock,
                                              const ConfigurationManager* configuration,
                                              IReporting* reporting, CloudRetryPolicy retry = {},
                                              OneShotEvent* stopEvent = nullptr);

}  // namespace cloudutils
