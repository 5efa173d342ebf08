#pragma once
// The agent's permanent link with its management server: one thread per channel, each
// posting a small JSON status request over a fresh TLS connection, handing the one command of
// each reply to the handlers that claim it, and posting the next request at once. Only a
// failed exchange waits, with a growing jittered delay.
//
// Channel 0 talks to the configured server and serves the handlers registered by the
// subscribers; debug channels (sections "ServerMultiplier_<i>") each serve a hash-ban logger
// of their own and report under a derived identity. Every connection checks the server's
// certificate against the agent's CA folder and the system roots, and the host name against
// the host that channel connects to.
//
// `start` (and `onPolicyChanged`) rebuild every channel from freshly read settings; `stop`
// ends them. Both take the checker's lock and wait for the channel threads to end: a channel
// in the middle of a network step ends at once, since its socket is shut down. The handler
// registry is written while the checker is built and read without a lock afterwards. The
// lock order is the checker's, then a channel's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/control/ControlCheckerInterfaces.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/transport/EMServerConnection.h"
#include "endpoint/IPolicyChangeListener.h"

namespace boost::asio::ssl {
class context;
}

class ConfigurationManager;
class HttpsClientConnection;
class IEndpointClient;
class IMachineStateManager;
class IReporting;

struct ControlCheckerChannelConfig {
    ServerEndpointConfig endpoint;
    // Read and kept; the exchange is paced by the server, not by this value.
    std::chrono::milliseconds keepAliveTimeout{10'000};
    std::chrono::milliseconds retryInterval{30'000};
    std::chrono::milliseconds retryIntervalMaximum{3'600'000};
};

struct ControlCheckerConfig {
    ControlCheckerChannelConfig main;
    std::vector<ControlCheckerChannelConfig> debugEndpoints;
};

// The main endpoint and the Agent retry settings, then one entry per debug section.
ControlCheckerConfig readControlCheckerConfig(const ConfigurationManager& config);

// Code 10 of the server-connection category for an empty host or port 0; with
// `requireCaPath`, code 11 for an empty CA folder; otherwise success.
boost::system::error_code validateServerEndpointConfig(const ServerEndpointConfig& endpoint,
                                                       bool requireCaPath);

// Logs `message` with the code: a TLS code with the TLS library's text, otherwise
// "<message>. <code text> (<value>)", or "<message>. Error code: <value>" for a code without
// text. Nothing when the sink does not take `level`.
void logWithErrorCode(IReporting* reporting, const boost::system::error_code& error, int level,
                      const std::string& message);

// Throws boost::system::system_error with the code and `step` when the code is a failure. A
// peer that closed without a TLS close notification is no failure: the reply is complete by
// then or incomplete for a reason of its own.
void throwIfError(const boost::system::error_code& error, const char* step);

// The wait of a channel after a failed exchange. The default waits on the channel's wake-up
// condition; tests put one in that records the delays.
class IControlCheckerWait {
public:
    virtual ~IControlCheckerWait() = default;
    // Returns when `delay` has passed or `stopped` returns true; `lock` holds the channel's
    // lock on entry and on return and is released while blocked on `wake`.
    virtual void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         utils::Duration delay, const std::function<bool()>& stopped) = 0;
};

// The part of a channel that the checker sees. A channel is started and stopped by the
// checker only and destroyed right after it is stopped.
class ControlCheckerChannelBase : public IControlCheckerChannel {
public:
    ControlCheckerChannelBase(IReporting* reporting, const ControlCheckerChannelConfig* settings,
                              ConfigurationManager* config, MachineInfo identity,
                              IEndpointClient* endpointClient, boost::asio::ssl::context* context,
                              bool debugging, IControlCheckerWait* wait);
    ~ControlCheckerChannelBase() override;
    ControlCheckerChannelBase(const ControlCheckerChannelBase&) = delete;
    ControlCheckerChannelBase& operator=(const ControlCheckerChannelBase&) = delete;

    // Stops a running thread first. Throws std::system_error when no thread can be made.
    virtual void start(const std::string& name);
    // Shuts a pending network step down and waits for the thread.
    virtual void stop();
    // A new, unconnected connection with the service proxy settings; throws for invalid ones.
    virtual std::unique_ptr<HttpsClientConnection> createConnection() const;
    MachineInfo machineInfo() const override;

    virtual void addRequestFields(ISerializer* serializer) = 0;
    virtual std::vector<IControlCheckerHandler*> handlersFor(const std::string& name) = 0;

    // "/CONTROL/STATUS/" and the identity as one path segment, its ':' kept.
    std::string statusTarget() const;

private:
    void run(const std::string& name);
    void exchanges(const std::string& name);
    // One status exchange; false when it failed and the next one waits.
    bool exchange();
    void dispatch(const std::string& replyBody);
    void logFailure(const std::string& cause);

    IReporting* reporting_;
    const ControlCheckerChannelConfig* settings_;
    ConfigurationManager* config_;
    MachineInfo identity_;
    IEndpointClient* endpointClient_;
    boost::asio::ssl::context* context_;
    bool debugging_;
    IControlCheckerWait* wait_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::unique_ptr<HttpsClientConnection> connection_;
};

class ControlChecker : public IPolicyChangeListener {
public:
    // Highest order key first; equal keys in the order of registration.
    using Registry = std::multimap<int, IControlCheckerHandler*, std::greater<int>>;

    // Prepares the TLS context and lets every subscriber register its handlers. Starts no
    // channel. A null `wait` waits on the channels' own condition.
    ControlChecker(IReporting* reporting, ConfigurationManager* config,
                   IMachineStateManager* machineState, IEndpointClient* endpointClient,
                   const std::vector<IControlCheckerSubscriber*>& subscribers,
                   IControlCheckerWait* wait = nullptr);
    ~ControlChecker() override;
    ControlChecker(const ControlChecker&) = delete;
    ControlChecker& operator=(const ControlChecker&) = delete;

    // While the checker is built only. The handler is borrowed; twice registered, asked twice.
    void registerControlCheckerHandler(IControlCheckerHandler* handler, int orderKey);

    // Stops the channels and starts new ones from the current settings. An invalid main
    // endpoint is logged and leaves no channel; set-up failures (certificates, threads)
    // propagate.
    void start();
    void stop();
    void onPolicyChanged() override;

    std::size_t channelCount() const;

private:
    void stopChannels();
    void setUp();

    IReporting* reporting_;
    ConfigurationManager* config_;
    IMachineStateManager* machineState_;
    IEndpointClient* endpointClient_;
    Registry registry_;
    mutable std::mutex mutex_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    ControlCheckerConfig settings_;
    std::vector<std::unique_ptr<ControlCheckerChannelBase>> channels_;
    std::unique_ptr<IControlCheckerWait> ownWait_;
    IControlCheckerWait* wait_;
};
