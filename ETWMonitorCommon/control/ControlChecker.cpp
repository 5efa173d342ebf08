#include "ETWMonitorCommon/control/ControlChecker.h"

#include <string_view>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "ETWMonitorCommon/Utility/Backoff.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/DebugTrace.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/control/DebugBanHashClient.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "ETWMonitorCommon/transport/HttpSenderReceiver.h"
#include "ETWMonitorCommon/transport/HttpsClientConnection.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "certificates/AgentCertificate.h"
#include "certificates/CertificateTexts.h"
#include "certificates/TrustedCertificateStore.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/IMachineStateManager.h"
#include "libwardhook/tutils/SignalStack.h"

namespace {

constexpr const char* kControlStatusPrefix = "/CONTROL/STATUS/";

class ConditionWait final : public IControlCheckerWait {
public:
    void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 utils::Duration delay, const std::function<bool()>& stopped) override {
        wake.wait_for(lock, delay, stopped);
    }
};

// The end of the JSON string that opens at `open` (the index after its closing quote), or npos.
std::size_t endOfJsonString(const std::string& text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

bool namesPassword(std::string_view name) {
    constexpr std::string_view kPassword = "password";
    for (std::size_t i = 0; i + kPassword.size() <= name.size(); ++i) {
        if (http::equalIgnoreCase(name.substr(i, kPassword.size()), kPassword)) {
            return true;
        }
    }
    return false;
}

// Replies carry the upload password of a file request, and requests may carry secrets of other
// handlers: the log shows the string value of every member whose name holds "password" as
// "***". A scan rather than a pattern, since bodies can be long. Text that is not JSON passes
// through with the same rule applied as far as its strings go.
std::string withoutPasswords(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    std::size_t copied = 0;
    std::size_t at = json.find('"');
    while (at != std::string::npos) {
        const std::size_t nameEnd = endOfJsonString(json, at);
        if (nameEnd == std::string::npos) {
            break;
        }
        std::size_t next = json.find_first_not_of(" \t\r\n", nameEnd);
        if (next != std::string::npos && json[next] == ':' &&
            namesPassword(std::string_view(json).substr(at + 1, nameEnd - at - 2))) {
            next = json.find_first_not_of(" \t\r\n", next + 1);
            if (next != std::string::npos && json[next] == '"') {
                const std::size_t valueEnd = endOfJsonString(json, next);
                if (valueEnd == std::string::npos) {
                    break;
                }
                out.append(json, copied, next - copied);
                out += "\"***\"";
                copied = valueEnd;
                at = json.find('"', valueEnd);
                continue;
            }
        }
        at = json.find('"', nameEnd);
    }
    out.append(json, copied, std::string::npos);
    return out;
}

std::string certificateSubjectOf(boost::asio::ssl::context* context) {
    const X509* certificate = SSL_CTX_get0_certificate(context->native_handle());
    if (certificate == nullptr) {
        return "<none>";
    }
    return getCertificateSubject(certificate).value_or("<none>");
}

class ControlCheckerChannel final : public ControlCheckerChannelBase {
public:
    ControlCheckerChannel(IReporting* reporting, const ControlCheckerChannelConfig* settings,
                          ConfigurationManager* config, MachineInfo identity,
                          IEndpointClient* endpointClient, boost::asio::ssl::context* context,
                          bool debugging, IControlCheckerWait* wait,
                          const ControlChecker::Registry* registry)
        : ControlCheckerChannelBase(reporting, settings, config, std::move(identity),
                                    endpointClient, context, debugging, wait),
          registry_(registry) {}
    ~ControlCheckerChannel() override { stop(); }

    void addRequestFields(ISerializer* serializer) override {
        for (const auto& [key, handler] : *registry_) {
            handler->addRequestFields(serializer);
        }
    }
    std::vector<IControlCheckerHandler*> handlersFor(const std::string& name) override {
        std::vector<IControlCheckerHandler*> handlers;
        for (const auto& [key, handler] : *registry_) {
            if (handler->canHandle(name)) {
                handlers.push_back(handler);
            }
        }
        return handlers;
    }

private:
    const ControlChecker::Registry* registry_;
};

// Serves only its own hash-ban logger, never the checker's handlers.
class ControlCheckerDebugChannel final : public ControlCheckerChannelBase {
public:
    ControlCheckerDebugChannel(IReporting* reporting, const ControlCheckerChannelConfig* settings,
                               ConfigurationManager* config, MachineInfo identity,
                               IEndpointClient* endpointClient, boost::asio::ssl::context* context,
                               bool debugging, IControlCheckerWait* wait)
        : ControlCheckerChannelBase(reporting, settings, config, std::move(identity),
                                    endpointClient, context, debugging, wait),
          banHashes_(reporting, config) {}
    ~ControlCheckerDebugChannel() override { stop(); }

    void addRequestFields(ISerializer* serializer) override {
        banHashes_.addRequestFields(serializer);
    }
    std::vector<IControlCheckerHandler*> handlersFor(const std::string& name) override {
        if (banHashes_.canHandle(name)) {
            return {&banHashes_};
        }
        return {};
    }

private:
    DebugBanHashClient banHashes_;
};

void writeUnsignedMember(ISerializer& serializer, const char* name, unsigned value) {
    serializer.key(name, std::char_traits<char>::length(name));
    serializer.value(ISerializer::WrappedValue<unsigned>(value));
}

}  // namespace

ControlCheckerConfig readControlCheckerConfig(const ConfigurationManager& config) {
    ControlCheckerConfig settings;
    settings.main.endpoint = readAgentServerEndpointConfig(config, false);
    const auto seconds = [&config](const wchar_t* path, std::uint32_t defaultValue) {
        return std::chrono::milliseconds(std::uint64_t{config.getUnsigned(path, defaultValue)} *
                                         1000);
    };
    settings.main.keepAliveTimeout = seconds(L"Agent.KeepAliveTimeoutSeconds", 10);
    settings.main.retryInterval = seconds(L"Agent.RetryIntervalSeconds", 30);
    settings.main.retryIntervalMaximum = seconds(L"Agent.RetryIntervalMaximumSeconds", 3600);
    const std::uint32_t sections = config.getUnsigned(L"ServerMultiplier.Instances", 0);
    for (std::uint32_t i = 0; i < sections; ++i) {
        ControlCheckerChannelConfig debug = settings.main;
        debug.endpoint =
            readDebugServerEndpointConfig(config, fmt::format(L"ServerMultiplier_{}", i));
        settings.debugEndpoints.push_back(std::move(debug));
    }
    return settings;
}

boost::system::error_code validateServerEndpointConfig(const ServerEndpointConfig& endpoint,
                                                       bool requireCaPath) {
    if (endpoint.host.empty() || endpoint.port == 0) {
        return makeServerConnectionErrorCode(kEmptyServerAddressOrPort);
    }
    if (requireCaPath && endpoint.caStorePath.empty()) {
        return makeServerConnectionErrorCode(kInvalidCertificatePath);
    }
    return {};
}

void logWithErrorCode(IReporting* reporting, const boost::system::error_code& error, int level,
                      const std::string& message) {
    if (!reporting->isEnabled(level)) {
        return;
    }
    std::string text = message;
    try {
        text = fmt::format(fmt::runtime(message));
    } catch (const fmt::format_error&) {
        // Not a format text after all: logged as it stands.
    }
    if (logErrorCode(reporting, error, level, text)) {
        return;
    }
    const std::string codeText = error.message();
    if (!codeText.empty()) {
        reporting->report(level, fmt::format("{}. {} ({})", text, codeText, error.value()));
    } else {
        reporting->report(level, fmt::format("{}. Error code: {}", text, error.value()));
    }
}

void throwIfError(const boost::system::error_code& error, const char* step) {
    if (error && error != boost::asio::ssl::error::stream_truncated) {
        throw boost::system::system_error(error, step);
    }
}

ControlCheckerChannelBase::ControlCheckerChannelBase(
    IReporting* reporting, const ControlCheckerChannelConfig* settings,
    ConfigurationManager* config, MachineInfo identity, IEndpointClient* endpointClient,
    boost::asio::ssl::context* context, bool debugging, IControlCheckerWait* wait)
    : reporting_(reporting),
      settings_(settings),
      config_(config),
      identity_(std::move(identity)),
      endpointClient_(endpointClient),
      context_(context),
      debugging_(debugging),
      wait_(wait) {}

ControlCheckerChannelBase::~ControlCheckerChannelBase() {
    // The derived channels stop first, while their handlers still exist; this only catches a
    // thread that a failed construction left behind.
    if (thread_.joinable()) {
        stop();
    }
}

void ControlCheckerChannelBase::start(const std::string& name) {
    stop();
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    thread_ = std::thread(tutils::withSignalStack([this, name]() { run(name); }));
}

void ControlCheckerChannelBase::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        logFormatted(reporting_, ReportingLevelInfo, "Control Checker stop requested");
        stopRequested_ = true;
        if (connection_) {
            connection_->postSocketShutdown();
        }
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

std::unique_ptr<HttpsClientConnection> ControlCheckerChannelBase::createConnection() const {
    // The connection checks the server's name against the host it connects to, so that a debug
    // channel is verified against its own server and not against the main one.
    auto connection = std::make_unique<HttpsClientConnection>(reporting_, settings_->endpoint.host,
                                                              settings_->endpoint.port, *context_);
    connection->setProxyConfiguration(readServiceProxyConfig(kReplicationProxyService, *config_));
    return connection;
}

MachineInfo ControlCheckerChannelBase::machineInfo() const {
    return identity_;
}

std::string ControlCheckerChannelBase::statusTarget() const {
    return kControlStatusPrefix + machineIdentityPathSegment(identity_);
}

void ControlCheckerChannelBase::run(const std::string& name) {
    utils::debugTrace(name);
    try {
        exchanges(name);
    } catch (...) {
        // Everything the exchange can throw is taken by its failure path; this keeps a foreign
        // exception from ending the whole agent.
        logFormatted(reporting_, ReportingLevelCritical, "{} ended on an unexpected exception",
                     name);
    }
    std::lock_guard lock(mutex_);
    connection_.reset();
    logFormatted(reporting_, ReportingLevelDebug, "{} has stopped", name);
}

void ControlCheckerChannelBase::exchanges(const std::string& name) {
    logFormatted(reporting_, ReportingLevelInfo, "{} has been started", name);
    utils::Backoff backoff(
        std::chrono::duration_cast<utils::Duration>(settings_->retryInterval),
        std::chrono::duration_cast<utils::Duration>(settings_->retryIntervalMaximum), 0.5f, 1.5f);
    bool waitFirst = false;
    for (;;) {
        std::unique_lock lock(mutex_);
        if (stopRequested_) {
            break;
        }
        if (waitFirst) {
            wait_->waitFor(lock, wake_, backoff.next(), [this]() { return stopRequested_; });
            if (stopRequested_) {
                break;
            }
        }
        bool completed = false;
        try {
            connection_.reset();
            connection_ = createConnection();
            lock.unlock();
            completed = exchange();
        } catch (const std::exception& e) {
            // Conversions of server text (a uuid, a number) throw errors that are no
            // runtime_error; they fail the exchange like any other.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (!stopRequested_) {
                logFailure(e.what());
            }
        }
        if (completed) {
            backoff.reset();
        }
        waitFirst = !completed;
    }
}

bool ControlCheckerChannelBase::exchange() {
    HttpsClientConnection& connection = *connection_;
    // A stop that came before a step started shuts down nothing yet; it is seen here instead.
    const auto stopping = [this]() {
        std::lock_guard lock(mutex_);
        return stopRequested_;
    };
    connection.connect();
    if (stopping()) {
        return true;
    }

    JsonSerializer serializer(false, "");
    serializer.beginObject();
    addRequestFields(&serializer);
    serializer.key("ping", 4);
    serializer.beginObject();
    writeUnsignedMember(serializer, "major", static_cast<unsigned>(build_info::versionMajor()));
    writeUnsignedMember(serializer, "minor", static_cast<unsigned>(build_info::versionMinor()));
    writeUnsignedMember(serializer, "build", static_cast<unsigned>(build_info::versionBuild()));
    writeUnsignedMember(serializer, "fileHashType",
                        endpointClient_ != nullptr
                            ? static_cast<unsigned>(endpointClient_->getFileHashType())
                            : 0u);
    serializer.endObject();
    serializer.endObject();
    const std::string request = serializer.str();

    HttpSenderReceiver exchange(connection);
    boost::system::error_code error;
    exchange.sendRequest(http::MethodCode::Post, statusTarget(), error, request);
    throwIfError(error, "sendRequest");
    if (stopping()) {
        return true;
    }
    exchange.getReply(error);
    throwIfError(error, "getReply");

    const auto& response = exchange.response();
    if (response.statusCode() == 200) {
        dispatch(response.body());
    } else {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Control Checker received HTTP status response ({}).", response.statusCode());
    }
    if (debugging_) {
        logFormatted(reporting_, ReportingLevelDebug, "Http reply: {} ControlChecker reply: {}",
                     withoutPasswords(response.body()), withoutPasswords(request));
    }
    return true;
}

void ControlCheckerChannelBase::dispatch(const std::string& replyBody) {
    try {
        const std::shared_ptr<JsonValue> root = parseJsonText(replyBody, true);
        const JsonObject* reply = root->asObject();
        if (reply->size() != 1 || !reply->begin()->second->isObject()) {
            throw JsonError("Json control response must contain one object!");
        }
        const std::string& name = reply->begin()->first;
        const JsonObject* arguments = reply->begin()->second->asObject();
        const std::vector<IControlCheckerHandler*> handlers = handlersFor(name);
        if (handlers.empty()) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "Control Checker received a request for an unknown handler ({}).", name);
        }
        for (IControlCheckerHandler* handler : handlers) {
            handler->handleResponse(name, arguments, this);
        }
    } catch (const JsonParserError& e) {
        logFormatted(reporting_, ReportingLevelError, "{}",
                     e.describe("An invalid response body received from the control connection",
                                withoutPasswords(replyBody).c_str()));
    }
}

void ControlCheckerChannelBase::logFailure(const std::string& cause) {
    logFormatted(reporting_, ReportingLevelError,
                 "Error while sending control request to server at \"{}:{}\", certificate was "
                 "set to: {}. {}",
                 settings_->endpoint.host, settings_->endpoint.port, certificateSubjectOf(context_),
                 cause);
}

ControlChecker::ControlChecker(IReporting* reporting, ConfigurationManager* config,
                               IMachineStateManager* machineState, IEndpointClient* endpointClient,
                               const std::vector<IControlCheckerSubscriber*>& subscribers,
                               IControlCheckerWait* wait)
    : reporting_(reporting),
      config_(config),
      machineState_(machineState),
      endpointClient_(endpointClient),
      context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)),
      wait_(wait) {
    if (wait_ == nullptr) {
        ownWait_ = std::make_unique<ConditionWait>();
        wait_ = ownWait_.get();
    }
    configureSslSecurityLevel(context_->native_handle(), *config_);
    for (IControlCheckerSubscriber* subscriber : subscribers) {
        subscriber->subscribe(*this);
    }
}

ControlChecker::~ControlChecker() {
    stop();
}

void ControlChecker::registerControlCheckerHandler(IControlCheckerHandler* handler, int orderKey) {
    registry_.emplace(orderKey, handler);
}

void ControlChecker::start() {
    std::lock_guard lock(mutex_);
    stopChannels();
    setUp();
}

void ControlChecker::stop() {
    std::lock_guard lock(mutex_);
    stopChannels();
}

void ControlChecker::onPolicyChanged() {
    start();
}

std::size_t ControlChecker::channelCount() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

void ControlChecker::stopChannels() {
    for (auto& channel : channels_) {
        channel->stop();
    }
    channels_.clear();
}

void ControlChecker::setUp() {
    settings_ = readControlCheckerConfig(*config_);
    if (const auto error = validateServerEndpointConfig(settings_.main.endpoint, true)) {
        logWithErrorCode(reporting_, error, ReportingLevelError,
                         "Control Checker configuration is not valid");
        return;
    }
    context_->set_verify_mode(boost::asio::ssl::verify_peer);
    {
        TrustedCertificateStore store(settings_.main.endpoint.caStorePath.string(), reporting_);
        store.attachTo(context_->native_handle());
    }
    const std::optional<std::string> subject =
        loadAgentCertificate(*config_, context_->native_handle());
    logFormatted(reporting_, ReportingLevelInfo,
                 "Agent certificate for ControlCheckerChannel set to: {}",
                 subject.value_or("<none>"));
    const MachineInfo identity = machineState_->getMachineInfo();
    const bool debugging = config_->getBool(L"Agent.ControlChannelDebugging", false);
    channels_.push_back(std::make_unique<ControlCheckerChannel>(
        reporting_, &settings_.main, config_, identity, endpointClient_, context_.get(), debugging,
        wait_, &registry_));

    auto& debugEndpoints = settings_.debugEndpoints;
    for (auto it = debugEndpoints.begin(); it != debugEndpoints.end();) {
        if (const auto error = validateServerEndpointConfig(it->endpoint, true)) {
            logWithErrorCode(reporting_, error, ReportingLevelError,
                             "Control Checker debug configuration is not valid, disabling it");
            it = debugEndpoints.erase(it);
            continue;
        }
        ++it;
    }
    // Pointers into the list are taken only once it no longer changes.
    for (const ControlCheckerChannelConfig& debug : debugEndpoints) {
        // The setting is a signed number: a negative one asks for no channel, not for four
        // billion of them.
        const auto copies = static_cast<std::int32_t>(debug.endpoint.multiplier);
        for (std::int32_t j = 0; j < copies; ++j) {
            channels_.push_back(std::make_unique<ControlCheckerDebugChannel>(
                reporting_, &debug, config_, makeDebugServerTarget(identity, j), endpointClient_,
                context_.get(), debugging, wait_));
        }
    }

    for (std::size_t i = 0; i < channels_.size(); ++i) {
        channels_[i]->start(i == 0 ? std::string("Control Checker")
                                   : fmt::format("Control Checker(Debug {})", i));
    }
}
