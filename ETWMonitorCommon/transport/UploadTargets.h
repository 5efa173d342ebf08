#pragma once
// The servers batches are uploaded to: the main server (UploadToMain) and the debug servers
// (UploadToDebug). Each target keeps its own schedule on the steady clock (due again after
// `uploadTimeout` when a send worked or there was nothing to send, after a randomised
// exponential back-off when it failed) and sends one batch per `upload` call as one HTTP PUT
// over a fresh server connection; only status 200 counts as delivered.
//
// Used by the batch uploader's thread under its lock; only `dueTime` is read without it,
// to compute a wait. Nothing throws: failures are logged and returned as false.

#include <atomic>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/Utility/Backoff.h"
#include "ETWMonitorCommon/Utility/SteadyTime.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"

class ConfigurationManager;
class EMServerConnection;
class IMachineStateManager;
class IReporting;
struct OfflineConfig;
struct ServerEndpointConfig;

// What a target needs besides its settings; tests pass a clock of their own and a seed that
// makes the back-off's draws repeatable.
struct UploadTiming {
    const utils::steady_time::ITimeProvider* clock = nullptr;
    std::optional<std::uint32_t> backoffSeed;
};

class UploadBase {
public:
    UploadBase(IReporting* reporting, const OfflineConfig* config,
               const ConfigurationManager* configuration, IMachineStateManager* machineState,
               UploadTiming timing = {});
    virtual ~UploadBase() = default;
    UploadBase(const UploadBase&) = delete;
    UploadBase& operator=(const UploadBase&) = delete;

    // Sends one batch; true when the server accepted it.
    virtual bool upload(std::istream& batch, const std::optional<std::string>& name,
                        const MachineInfo& machine) = 0;

    std::uint32_t failureCount() const { return failures_; }
    // An attempt that ended in an exception before the server could answer.
    void countFailedAttempt() { ++failures_; }
    utils::steady_time::TimePoint dueTime() const { return dueTime_.load(); }
    // Failures forgotten, back-off restarted; due now or after `uploadTimeout`.
    void restartTimer(bool dueNow);
    void scheduleNext(utils::steady_time::TimePoint now, bool success);
    utils::steady_time::TimePoint now() const { return clock_->now(); }

    // One PUT of the whole batch to "/EVENTS/V2/<identity>" or, when the batch names its
    // bundle, "/EVENTS_WITH_UUID/<identity>/<bundle>" (the "SYNCHRONOUSLY" forms when the
    // output is synchronous). `error` receives the connection's error on failure.
    bool sendEventsBatch(std::istream& batch, const ServerEndpointConfig& endpoint,
                         const MachineInfo& machine, const std::optional<std::string>& name,
                         bool logging, boost::system::error_code& error);

protected:
    IReporting* reporting_;
    const OfflineConfig* config_;
    const ConfigurationManager* configuration_;
    IMachineStateManager* machineState_;
    const utils::steady_time::ITimeProvider* clock_;

private:
    std::uint32_t failures_ = 0;
    utils::Backoff backoff_;
    std::atomic<utils::steady_time::TimePoint> dueTime_;
    utils::steady_time::TimePoint lastAttempt_;
};

// Reports the certificate state after every attempt, the connection state at once after a
// success and only after `minutesBeforeReporting` of failures without one.
class UploadToMain final : public UploadBase {
public:
    using UploadBase::UploadBase;
    bool upload(std::istream& batch, const std::optional<std::string>& name,
                const MachineInfo& machine) override;

private:
    bool serverOff_ = false;
    utils::steady_time::TimePoint serverOffSince_;
};

class UploadToDebugBase : public UploadBase {
public:
    UploadToDebugBase(IReporting* reporting, const OfflineConfig* config,
                      const ConfigurationManager* configuration, IMachineStateManager* machineState,
                      std::uint32_t instanceIndex, UploadTiming timing = {})
        : UploadBase(reporting, config, configuration, machineState, timing),
          instanceIndex_(instanceIndex) {}
    virtual std::uint32_t instanceIndex() const { return instanceIndex_; }
    virtual std::uint32_t copiesPerBatch() const { return 1; }

private:
    std::uint32_t instanceIndex_;
};

// Debug server `instanceIndex` of section "ServerMultiplier_<index>"; one without an address
// takes every copy without sending, so it never holds batches back.
class UploadToDebug final : public UploadToDebugBase {
public:
    UploadToDebug(IReporting* reporting, const OfflineConfig* config,
                  const ConfigurationManager* configuration, IMachineStateManager* machineState,
                  std::uint32_t instanceIndex, UploadTiming timing = {});
    bool upload(std::istream& batch, const std::optional<std::string>& name,
                const MachineInfo& identity) override;
    std::uint32_t copiesPerBatch() const override { return copiesPerBatch_; }

private:
    bool announced_ = false;
    std::uint32_t copiesPerBatch_;
};

// `basePath` and "/" (unless it ends in one), then the machine's identity: the name escaped
// as one path segment (so a computer name cannot add segments, a query or a line), ':' and
// the uuid.
bool sendWithMachineIdentity(EMServerConnection& connection, const char* method,
                             const std::wstring& basePath, const MachineInfo& machine);
// The same path, "/" and the batch's bundle identifier.
bool sendWithMachineIdentityAndBatch(EMServerConnection& connection, const char* method,
                                     const std::wstring& basePath, const MachineInfo& machine,
                                     const std::wstring& batchId);
