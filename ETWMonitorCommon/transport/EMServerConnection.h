#pragma once
// One HTTP request and its reply between the agent and the detection-and-response server,
// over TLS with the server's certificate always verified (CA folder of the endpoint and the
// system roots; host name as in TlsSetup.h).
//
// Synchronous and single-threaded: the caller builds it on its own thread, initialises it,
// writes the body, sends, reads the reply into an HttpReply and destroys it; every exchange
// gets a fresh object and a fresh TCP/TLS connection. Each network step runs under a deadline
// taken from the endpoint's connection timeout (a timeout of 0 stands for the 10 s default;
// the reply steps get whole seconds, at least one).
//
// Replies are read by their own rules: a status line "HTTP/1.x <code> <reason>", at least one
// header line, and, when asked, a Content-Length. The body is held whole in memory up to
// kMaxReplyBodyBytes; bytes past the declared length are dropped. The status is not judged
// here.
//
// Operations return false on failure and keep the cause in lastError(); they log it through
// the sink (when one is given). Only the constructor throws (a client certificate that cannot
// be installed).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

class ConfigurationManager;
class HttpReply;
class IReporting;
struct MachineInfo;

namespace boost::asio::ssl {
class context;
}

namespace utils {
class SslSocket;
class Rfc2818Wrapper;
}  // namespace utils

struct ServerEndpointConfig {
    std::string host;
    std::uint16_t port = 80;
    // Relative values are resolved against the folder of the main settings file by the readers.
    boost::filesystem::path caStorePath = "certs";
    // Carried for the callers; the connection does not use it.
    std::uint32_t multiplier = 1;
    std::int64_t connectionTimeout = 10'000'000;  // microseconds
};

std::int32_t getUIntSetting(const ConfigurationManager& config, const std::wstring& section,
                            const std::wstring& key, std::int32_t defaultValue);
std::wstring getStringSetting(const ConfigurationManager& config, const std::wstring& section,
                              const std::wstring& key, const std::wstring& defaultValue);

// Agent.CaStorePath, <section>.ServerAddress and <section>.ServerDataPort (ServerFrontendPort
// with `frontend`).
void readServerEndpointConfig(ServerEndpointConfig& endpoint, const std::wstring& section,
                              const ConfigurationManager& config, bool frontend);
// Section "Agent" with Agent.ConnectionTimeout (default 30 s).
ServerEndpointConfig readAgentServerEndpointConfig(const ConfigurationManager& config,
                                                   bool frontend);
// Section "Agent" with Agent.ConnectionTimeoutForRuleEvaluationData (default 120 s).
ServerEndpointConfig readRuleDataServerEndpointConfig(const ConfigurationManager& config,
                                                      bool frontend);
// A debug server's section, with its ServerDataMultiplier; the timeout stays 10 s.
ServerEndpointConfig readDebugServerEndpointConfig(const ConfigurationManager& config,
                                                   const std::wstring& section);

// Codes of the connection's error category ("<product> Server Connection").
enum ServerConnectionError : int {
    kEmptyServerAddressOrPort = 10,
    kInvalidCertificatePath = 11,
    kInvalidHttpStatus = 20,
    kMissingContentLength = 21,
};
const boost::system::error_category& emServerConnectionErrCategory();
boost::system::error_code makeServerConnectionErrorCode(int code);

// A request path already escaped, e.g. a fixed prefix and utils::escapeUrlPathSegment of a
// computer's identity, so that the identity cannot add path segments, a query or a line.
struct EncodedPath {
    std::string text;
};

// The machine's identity as the server's request paths carry it: the computer name, ':' and
// the machine uuid, each escaped as a path segment; the name alone when the uuid is nil, the
// uuid alone when the name is empty, empty when both are. Every request path that names the
// machine takes its identity from here, so the server sees one form.
std::string machineIdentityPathSegment(const MachineInfo& identity);

class EMServerConnection {
public:
    // The largest reply body kept; a longer one fails with EMSGSIZE.
    static constexpr std::size_t kMaxReplyBodyBytes = 256 * 1024 * 1024;
    // The largest status line plus header block.
    static constexpr std::size_t kMaxReplyHeadBytes = 1024 * 1024;

    // Writes the next piece of the body into the stream; true while more pieces follow.
    using BodyWriter = std::function<bool(std::stringstream*)>;

    // With a configuration manager: its security level and the agent's client certificate
    // (whose failure is thrown); without one, the TLS library's defaults. Both pointers are
    // borrowed and may be null.
    EMServerConnection(IReporting* reporting, ServerEndpointConfig endpoint,
                       const ConfigurationManager* config, std::int32_t proxyServiceKind);
    // Multiplier 1, timeout 10 s.
    EMServerConnection(IReporting* reporting, std::string host, std::uint16_t port,
                       boost::filesystem::path caStorePath, const ConfigurationManager* config,
                       std::int32_t proxyServiceKind);
    ~EMServerConnection();
    EMServerConnection(const EMServerConnection&) = delete;
    EMServerConnection& operator=(const EMServerConnection&) = delete;

    bool initialize();
    // By default an empty CA folder is a configuration fault; a connection to a public
    // service clears this and verifies the server against the system roots alone.
    void setCaStoreRequired(bool required) { caStoreRequired_ = required; }
    // Checks the endpoint and prepares certificate checking with `verifier`.
    bool initServerConnection(const utils::Rfc2818Wrapper& verifier);

    // Appends to the body of the next request.
    std::unique_ptr<std::ostream> getRequestStream();
    // Sends the request buffer as the body (and consumes what was written).
    bool send(const char* method, const std::wstring& path);
    bool send(const char* method, const EncodedPath& path);
    bool sendJson(const char* method, const std::wstring& path, std::string_view json);
    bool sendJson(const char* method, const EncodedPath& path, std::string_view json);
    // Connects and writes the head and the body the writer produces. A wide `path` is escaped
    // with utils::escapeUrl, which keeps "/", "?" and "#": text from outside (an identity, a
    // name) goes in an EncodedPath instead. Control bytes are escaped in either form. GET
    // carries no Content-Length; a method other than PUT, POST, GET and DELETE goes out as
    // POST.
    bool buildHttpRequest(const char* method, const std::wstring& path, std::uint32_t contentLength,
                          const BodyWriter& writer);
    bool buildHttpRequest(const char* method, const EncodedPath& path, std::uint32_t contentLength,
                          const BodyWriter& writer);
    // Reads the reply to the request just sent. Without `requireContentLength` the body runs
    // until the peer closes or the step deadline passes.
    bool exchangeHttpMessage(HttpReply& reply, bool requireContentLength);

    // Each swaps the argument with the stored credential.
    void setBearerToken(std::string&& token);
    void setBasicCredentials(std::string&& credentials);
    void acceptDeflate();
    // For the next request only.
    void addHeader(std::string_view name, std::string_view value);

    const char* host() const { return endpoint_.host.c_str(); }
    std::uint16_t port() const { return endpoint_.port; }
    const boost::system::error_code& lastError() const { return lastError_; }
    std::uint32_t options() const { return options_; }

private:
    bool fail(const boost::system::error_code& error, const char* text);
    bool failSending(const boost::system::error_code& error);
    std::chrono::microseconds replyStepTimeout() const;

    std::unique_ptr<boost::asio::ssl::context> context_;
    const ConfigurationManager* config_;
    IReporting* reporting_;
    ServerEndpointConfig endpoint_;
    std::string credential_;
    std::string requestBuffer_;
    std::string replyBuffer_;
    std::int32_t proxyServiceKind_;
    std::unique_ptr<utils::SslSocket> socket_;
    boost::system::error_code lastError_;
    std::uint32_t options_ = 0;
    bool caStoreRequired_ = true;
    std::multimap<std::string, std::string> customHeaders_;
};
