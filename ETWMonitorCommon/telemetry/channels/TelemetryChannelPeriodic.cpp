#include "ETWMonitorCommon/telemetry/channels/TelemetryChannelPeriodic.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/DebugTrace.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "libwardhook/tutils/SignalStack.h"

namespace telemetry {

namespace {

constexpr std::int64_t kDefaultTelemetryPeriodSeconds = 86400;
// A period past this would overflow the clock's arithmetic in the wait; it is longer than
// any process lives. A period below a second would send without pause.
constexpr std::int64_t kLongestTelemetryPeriodSeconds = 1'000'000'000;

void waitOnCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     std::chrono::seconds period, const std::function<bool()>& woken) {
    wake.wait_for(lock, period, woken);
}

}  // namespace

TelemetryChannelPeriodic::TelemetryChannelPeriodic(IReporting* reporting,
                                                   const ConfigurationManager* configuration,
                                                   ITelemetryClient* client,
                                                   std::unique_ptr<ITelemetryChannel> inner,
                                                   Wait wait)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      configuration_(configuration),
      client_(client),
      inner_(std::move(inner)),
      wait_(wait ? std::move(wait) : Wait(waitOnCondition)) {
    thread_ = std::thread(tutils::withSignalStack([this] { upload(); }));
}

TelemetryChannelPeriodic::~TelemetryChannelPeriodic() {
    stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool TelemetryChannelPeriodic::send(const std::string& document) {
    return inner_->send(document);
}

void TelemetryChannelPeriodic::markTestingEnvironment() {
    inner_->markTestingEnvironment();
}

void TelemetryChannelPeriodic::stop() {
    {
        std::lock_guard lock(mutex_);
        state_ = kStop;
    }
    wake_.notify_all();
}

TelemetryChannelPeriodic::State TelemetryChannelPeriodic::takeState() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_, kIdle);
}

void TelemetryChannelPeriodic::upload() {
    utils::debugTrace("Telemetry Channel Upload");
    const std::chrono::seconds period(
        std::clamp(configuration_->getInt64(L"Common", L"TelemetryCallbackTimeSec",
                                            kDefaultTelemetryPeriodSeconds),
                   std::int64_t{1}, kLongestTelemetryPeriodSeconds));
    for (;;) {
        State state = kIdle;
        {
            std::unique_lock lock(mutex_);
            wait_(lock, wake_, period, [this] { return state_ != kIdle; });
            state = std::exchange(state_, kIdle);
        }
        if (state == kStop) {
            return;
        }
        if (configuration_->getBool(L"Common.Telemetry", true) && inner_->shouldSend() &&
            !uploadOnce()) {
            return;
        }
    }
}

bool TelemetryChannelPeriodic::uploadOnce() {
    try {
        if (client_->isTestingEnvironment()) {
            markTestingEnvironment();
        }
        const std::vector<std::string> documents = client_->collect(true);
        std::size_t sent = 0;
        for (const std::string& document : documents) {
            if (takeState() == kStop) {
                return false;
            }
            sent += inner_->send(document) ? 1 : 0;
        }
        logFormatted(reporting_, ReportingLevelDebug, "Telemery metrics sent: {}/{}", sent,
                     documents.size());
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Telemetry data sending failure");
    }
    return true;
}

}  // namespace telemetry
