#pragma once
// A channel with an upload thread of its own: it collects the client's documents as soon as
// it starts and then once every `Common.TelemetryCallbackTimeSec` seconds (a day), and hands
// each to the inner channel. A round runs only while `Common.Telemetry` is on and the inner
// channel wants documents; otherwise the client keeps aggregating until a later round.
//
// Stopping (`stop`, or the destructor, which also joins the thread and then destroys the
// inner channel) ends a round before its next document; a document being sent finishes
// first, bounded by its connection's timeout. The client must outlive the channel. Text
// `send` and `markTestingEnvironment` forward to the inner channel from the caller's thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ETWMonitorCommon/telemetry/ITelemetryChannel.h"

class ConfigurationManager;
class IReporting;

namespace telemetry {

class TelemetryChannelPeriodic final : public ITelemetryChannel {
public:
    // Returns when `woken` answers true or `period` has passed. `lock` holds the channel's
    // mutex on entry and on return and is released while blocked on `wake`. The default
    // waits on `wake` by the steady clock; tests count periods themselves.
    using Wait =
        std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           std::chrono::seconds period, const std::function<bool()>& woken)>;

    // Starts the upload thread; throws std::system_error when it cannot be started.
    TelemetryChannelPeriodic(IReporting* reporting, const ConfigurationManager* configuration,
                             ITelemetryClient* client, std::unique_ptr<ITelemetryChannel> inner,
                             Wait wait = {});
    ~TelemetryChannelPeriodic() override;
    TelemetryChannelPeriodic(const TelemetryChannelPeriodic&) = delete;
    TelemetryChannelPeriodic& operator=(const TelemetryChannelPeriodic&) = delete;

    bool send(const std::string& document) override;
    void markTestingEnvironment() override;
    // Asks the upload thread to end; it does so before its next document or wait.
    void stop();

private:
    enum State : int { kIdle = 0, kRunNow = 1, kStop = 2 };

    void upload();
    // False when the channel was stopped during the round.
    bool uploadOnce();
    // The state before it was set to idle.
    State takeState();

    IReporting* reporting_;
    const ConfigurationManager* configuration_;
    ITelemetryClient* client_;
    std::unique_ptr<ITelemetryChannel> inner_;
    Wait wait_;
    std::mutex mutex_;
    std::condition_variable wake_;
    State state_ = kRunNow;
    // Started last, when everything it reads exists.
    std::thread thread_;
};

}  // namespace telemetry
