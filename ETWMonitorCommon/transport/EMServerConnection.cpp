#include "ETWMonitorCommon/transport/EMServerConnection.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <streambuf>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "ETWMonitorCommon/transport/HttpMessage.h"
#include "ETWMonitorCommon/transport/HttpReply.h"
#include "ETWMonitorCommon/transport/SocketWrappers.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "certificates/AgentCertificate.h"
#include "certificates/TrustedCertificateStore.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kRequestBodyPiece = 65536;
constexpr std::int64_t kDefaultEndpointTimeout = 10'000'000;

class EmServerConnectionErrCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override {
        static const std::string text =
            fmt::format("{} Server Connection", build_info::productName());
        return text.c_str();
    }
    std::string message(int code) const override {
        switch (code) {
            case kEmptyServerAddressOrPort:
                return "Empty server address or missing port";
            case kInvalidCertificatePath:
                return "Invalid certificate path";
            case kInvalidHttpStatus:
                return "Invalid http status returned by the server";
            case kMissingContentLength:
                return "Http header is missing Content-Length";
            default:
                return "";
        }
    }
};

// Appends everything written to one string.
class AppendingBuffer final : public std::streambuf {
public:
    explicit AppendingBuffer(std::string& target) : target_(target) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            target_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        target_.append(data, static_cast<std::size_t>(count));
        return count;
    }

private:
    std::string& target_;
};

class AppendingStream final : public std::ostream {
public:
    explicit AppendingStream(std::string& target) : std::ostream(nullptr), buffer_(target) {
        rdbuf(&buffer_);
    }

private:
    AppendingBuffer buffer_;
};

// The escaping of request paths leaves control bytes and the query's blanks alone; on the
// request line a blank would end the target, and a CR or LF the line, starting a header of
// the caller's text.
std::string escapeRequestLineBytes(const std::string& path) {
    static constexpr char kControlDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            out += '%';
            out += kControlDigits[byte >> 4];
            out += kControlDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::uint32_t methodOption(const char* method) {
    const std::string_view name = method != nullptr ? method : "";
    if (http::equalIgnoreCase(name, "put")) {
        return HttpRequestOptions::MethodPut;
    }
    if (http::equalIgnoreCase(name, "post")) {
        return HttpRequestOptions::MethodPost;
    }
    if (http::equalIgnoreCase(name, "get")) {
        return HttpRequestOptions::MethodGet;
    }
    if (http::equalIgnoreCase(name, "delete")) {
        return HttpRequestOptions::MethodDelete;
    }
    return HttpRequestOptions::MethodOther;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A decimal number of at most 18 digits; none otherwise.
std::optional<std::uint64_t> readDecimal(const std::string& text) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// "HTTP/1.<digit> <code> <reason>\r": the code, or none. Matched by hand rather than with
// std::regex, whose recursive matcher can exhaust the stack on a long line from the peer.
std::optional<std::uint64_t> matchStatusLine(std::string_view line) {
    constexpr std::string_view kPrefix = "HTTP/1.";
    if (!line.starts_with(kPrefix) || line.size() < kPrefix.size() + 2 || !line.ends_with('\r')) {
        return std::nullopt;
    }
    std::size_t at = kPrefix.size();
    if (line[at] < '0' || line[at] > '9' || line[at + 1] != ' ') {
        return std::nullopt;
    }
    at += 2;
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        ++at;
    }
    // At least one digit, a blank, one character of reason and the CR.
    if (at == digits || at - digits > 9 || line.size() < at + 3 || line[at] != ' ') {
        return std::nullopt;
    }
    return readDecimal(std::string(line.substr(digits, at - digits)));
}

// "<name> *: +<value>\r" with a name of letters, digits and '-': the name and the value.
bool matchHeaderLine(std::string_view line, std::string& name, std::string& value) {
    if (!line.ends_with('\r')) {
        return false;
    }
    line.remove_suffix(1);
    std::size_t at = 0;
    const auto isNameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    };
    while (at < line.size() && isNameChar(line[at])) {
        ++at;
    }
    const std::size_t nameEnd = at;
    while (at < line.size() && line[at] == ' ') {
        ++at;
    }
    if (nameEnd == 0 || at == line.size() || line[at] != ':') {
        return false;
    }
    const std::size_t blanks = ++at;
    while (at < line.size() && line[at] == ' ') {
        ++at;
    }
    if (at == blanks) {
        return false;
    }
    if (at == line.size()) {
        // Only blanks: the last one is the value, when one is left over for the separator.
        if (at - blanks < 2) {
            return false;
        }
        --at;
    }
    name.assign(line.substr(0, nameEnd));
    value.assign(line.substr(at));
    return true;
}

}  // namespace

const boost::system::error_category& emServerConnectionErrCategory() {
    static const EmServerConnectionErrCategory category;
    return category;
}

error_code makeServerConnectionErrorCode(int code) {
    return error_code(code, emServerConnectionErrCategory());
}

std::int32_t getUIntSetting(const ConfigurationManager& config, const std::wstring& section,
                            const std::wstring& key, std::int32_t defaultValue) {
    return config.getInt(section + L"." + key, defaultValue);
}

std::wstring getStringSetting(const ConfigurationManager& config, const std::wstring& section,
                              const std::wstring& key, const std::wstring& defaultValue) {
    return config.getString(section + L"." + key, defaultValue);
}

void readServerEndpointConfig(ServerEndpointConfig& endpoint, const std::wstring& section,
                              const ConfigurationManager& config, bool frontend) {
    endpoint.caStorePath =
        boost::filesystem::path(config.getPathOrInlineData(L"Agent.CaStorePath", L"certs"));
    endpoint.host = utils::wideToUtf8(getStringSetting(config, section, L"ServerAddress", L""));
    endpoint.port = static_cast<std::uint16_t>(
        getUIntSetting(config, section, frontend ? L"ServerFrontendPort" : L"ServerDataPort", 80));
}

ServerEndpointConfig readAgentServerEndpointConfig(const ConfigurationManager& config,
                                                   bool frontend) {
    ServerEndpointConfig endpoint;
    readServerEndpointConfig(endpoint, L"Agent", config, frontend);
    endpoint.connectionTimeout =
        static_cast<std::int64_t>(config.getUInt64(L"Agent.ConnectionTimeout", 30'000'000));
    return endpoint;
}

ServerEndpointConfig readRuleDataServerEndpointConfig(const ConfigurationManager& config,
                                                      bool frontend) {
    ServerEndpointConfig endpoint;
    readServerEndpointConfig(endpoint, L"Agent", config, frontend);
    endpoint.connectionTimeout = static_cast<std::int64_t>(
        config.getUInt64(L"Agent.ConnectionTimeoutForRuleEvaluationData", 120'000'000));
    return endpoint;
}

ServerEndpointConfig readDebugServerEndpointConfig(const ConfigurationManager& config,
                                                   const std::wstring& section) {
    ServerEndpointConfig endpoint;
    readServerEndpointConfig(endpoint, section, config, false);
    endpoint.multiplier =
        static_cast<std::uint32_t>(getUIntSetting(config, section, L"ServerDataMultiplier", 1));
    return endpoint;
}

EMServerConnection::EMServerConnection(IReporting* reporting, ServerEndpointConfig endpoint,
                                       const ConfigurationManager* config,
                                       std::int32_t proxyServiceKind)
    : context_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client)),
      config_(config),
      reporting_(reporting),
      endpoint_(std::move(endpoint)),
      proxyServiceKind_(proxyServiceKind) {
    if (config_ != nullptr) {
        configureSslSecurityLevel(context_->native_handle(), *config_);
        loadAgentCertificate(*config_, context_->native_handle());
    }
    if (endpoint_.connectionTimeout <= 0) {
        endpoint_.connectionTimeout = kDefaultEndpointTimeout;
    }
    requestBuffer_.reserve(128);
    replyBuffer_.reserve(128);
    socket_ =
        std::make_unique<utils::SslSocket>(endpoint_.host, endpoint_.port, *context_,
                                           static_cast<std::uint64_t>(endpoint_.connectionTimeout));
}

EMServerConnection::EMServerConnection(IReporting* reporting, std::string host, std::uint16_t port,
                                       boost::filesystem::path caStorePath,
                                       const ConfigurationManager* config,
                                       std::int32_t proxyServiceKind)
    : EMServerConnection(reporting,
                         ServerEndpointConfig{std::move(host), port, std::move(caStorePath), 1,
                                              kDefaultEndpointTimeout},
                         config, proxyServiceKind) {}

EMServerConnection::~EMServerConnection() {
    // The socket's close notification still needs the context.
    socket_.reset();
}

bool EMServerConnection::fail(const error_code& error, const char* text) {
    lastError_ = error;
    if (reporting_ != nullptr) {
        logFormatted(reporting_, error, ReportingLevelError, "{}", text);
    }
    return false;
}

bool EMServerConnection::failSending(const error_code& error) {
    lastError_ = error;
    if (reporting_ != nullptr) {
        logFormatted(reporting_, error, ReportingLevelError,
                     "Error while sending request to server at \"{}:{}\"", endpoint_.host,
                     endpoint_.port);
    }
    return false;
}

std::chrono::microseconds EMServerConnection::replyStepTimeout() const {
    // Whole seconds, and never none: a sub-second timeout would give a reply step no time.
    const auto seconds = std::max<std::int64_t>(1, endpoint_.connectionTimeout / 1'000'000);
    return std::chrono::seconds(seconds);
}

std::string machineIdentityPathSegment(const MachineInfo& identity) {
    // Each part is one escaped segment, so a name cannot add segments, a query or a line; the
    // ':' between them is what the server splits the identity at.
    std::string segment;
    if (!identity.name.empty()) {
        segment += utils::escapeUrlPathSegment(identity.name);
    }
    const MachineInfo uuidOnly{{}, identity.uuid};
    if (uuidOnly.isSet()) {
        if (!identity.name.empty()) {
            segment += ':';
        }
        segment += utils::escapeUrlPathSegment(formatNameWithUuidUtf8(uuidOnly, L':'));
    }
    return segment;
}

bool EMServerConnection::initialize() {
    return initServerConnection(utils::Rfc2818Wrapper(reporting_, endpoint_.host));
}

bool EMServerConnection::initServerConnection(const utils::Rfc2818Wrapper& verifier) {
    constexpr const char* kImproper = "Server configuration is improper, check the config file";
    if (endpoint_.host.empty() || endpoint_.port == 0) {
        return fail(makeServerConnectionErrorCode(kEmptyServerAddressOrPort), kImproper);
    }
    if (caStoreRequired_ && endpoint_.caStorePath.empty()) {
        return fail(makeServerConnectionErrorCode(kInvalidCertificatePath), kImproper);
    }
    try {
        auto& stream = socket_->stream();
        stream.set_verify_mode(asio::ssl::verify_peer);
        stream.set_verify_callback(
            [verifier](bool preverified, asio::ssl::verify_context& context) {
                return verifier(preverified, context.native_handle());
            });
        TrustedCertificateStore store(endpoint_.caStorePath.string(), reporting_);
        store.attachTo(context_->native_handle());
    } catch (const boost::system::system_error& e) {
        return fail(e.code(), "Cannot initialize connection to the server");
    }
    return true;
}

std::unique_ptr<std::ostream> EMServerConnection::getRequestStream() {
    return std::make_unique<AppendingStream>(requestBuffer_);
}

bool EMServerConnection::send(const char* method, const std::wstring& path) {
    return send(method, EncodedPath{utils::escapeUrl(path)});
}

bool EMServerConnection::sendJson(const char* method, const std::wstring& path,
                                  std::string_view json) {
    return sendJson(method, EncodedPath{utils::escapeUrl(path)}, json);
}

bool EMServerConnection::buildHttpRequest(const char* method, const std::wstring& path,
                                          std::uint32_t contentLength, const BodyWriter& writer) {
    return buildHttpRequest(method, EncodedPath{utils::escapeUrl(path)}, contentLength, writer);
}

bool EMServerConnection::send(const char* method, const EncodedPath& path) {
    const auto length = static_cast<std::uint32_t>(requestBuffer_.size());
    std::size_t offset = 0;
    const bool sent = buildHttpRequest(method, path, length, [&](std::stringstream* piece) {
        const std::size_t count = std::min(kRequestBodyPiece, requestBuffer_.size() - offset);
        piece->write(requestBuffer_.data() + offset, static_cast<std::streamsize>(count));
        offset += count;
        return piece->good() && offset < requestBuffer_.size();
    });
    // What went out is consumed; an unsent rest stays for the caller.
    requestBuffer_.erase(0, offset);
    return sent;
}

bool EMServerConnection::sendJson(const char* method, const EncodedPath& path,
                                  std::string_view json) {
    std::size_t offset = 0;
    return buildHttpRequest(
        method, path, static_cast<std::uint32_t>(json.size()), [&](std::stringstream* piece) {
            const std::size_t count = std::min(kRequestBodyPiece, json.size() - offset);
            piece->write(json.data() + offset, static_cast<std::streamsize>(count));
            offset += count;
            return piece->good() && offset < json.size();
        });
}

bool EMServerConnection::buildHttpRequest(const char* method, const EncodedPath& path,
                                          std::uint32_t contentLength, const BodyWriter& writer) {
    HttpRequestSettings settings;
    settings.credential = credential_;
    settings.host = endpoint_.host;
    settings.port = endpoint_.port;
    settings.path = escapeRequestLineBytes(path.text);
    settings.contentLength = contentLength;
    // Custom headers go with this request only.
    for (auto& [name, value] : customHeaders_) {
        settings.customHeaders.emplace(name, std::move(value));
    }
    customHeaders_.clear();
    if (config_ != nullptr) {
        settings.proxy = readServiceProxyConfig(proxyServiceKind_, *config_);
        if (settings.proxy.enabled) {
            socket_->setProxy(settings.proxy);
        }
    }
    if (error_code error = socket_->connect()) {
        return failSending(error);
    }
    const std::string head = prepareHttpRequest(
        settings, methodOption(method) | options_ | HttpRequestOptions::ContentLength);
    options_ &= ~HttpRequestOptions::CustomHeaders;
    if (error_code error = socket_->write(head)) {
        return failSending(error);
    }
    bool more = true;
    while (more) {
        std::stringstream piece;
        more = writer(&piece);
        if (error_code error = socket_->write(piece.str())) {
            return failSending(error);
        }
    }
    return true;
}

bool EMServerConnection::exchangeHttpMessage(HttpReply& reply, bool requireContentLength) {
    const auto step = replyStepTimeout();
    replyBuffer_.clear();
    if (error_code error = socket_->readUntil(replyBuffer_, "\r\n", step, kMaxReplyHeadBytes)) {
        return failSending(error);
    }
    std::size_t lineEnd = replyBuffer_.find('\n');
    const auto status = matchStatusLine(std::string_view(replyBuffer_).substr(0, lineEnd));
    if (!status) {
        return failSending(makeServerConnectionErrorCode(kInvalidHttpStatus));
    }
    reply.setStatus(static_cast<std::int32_t>(*status));
    replyBuffer_.erase(0, lineEnd + 1);

    if (error_code error = socket_->readUntil(replyBuffer_, "\r\n\r\n", step, kMaxReplyHeadBytes)) {
        return failSending(error);
    }
    std::string name;
    std::string value;
    // The head is walked by offset and dropped once: erasing each line from the front moved
    // the rest of a head of up to a mebibyte once per line.
    const std::string_view head(replyBuffer_);
    std::size_t at = 0;
    while (at < head.size()) {
        lineEnd = head.find('\n', at);
        const std::string_view line =
            head.substr(at, lineEnd == std::string::npos ? lineEnd : lineEnd - at);
        const bool blank = line == "\r";
        if (!blank && matchHeaderLine(line, name, value)) {
            reply.headers().emplace_back(std::move(name), std::move(value));
        }
        at = lineEnd == std::string::npos ? head.size() : lineEnd + 1;
        if (blank) {
            break;
        }
    }
    replyBuffer_.erase(0, at);

    if (requireContentLength) {
        const auto& headers = reply.headers();
        const auto found = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
            return asciiEqualIgnoringCase(header.first, "Content-Length");
        });
        const auto length = found != headers.end() ? readDecimal(found->second) : std::nullopt;
        if (!length) {
            return failSending(makeServerConnectionErrorCode(kMissingContentLength));
        }
        if (*length > kMaxReplyBodyBytes) {
            return failSending(error_code(EMSGSIZE, boost::system::generic_category()));
        }
        const auto expected = static_cast<std::size_t>(*length);
        if (replyBuffer_.size() >= expected) {
            // Bytes beyond the declared length are not part of this reply.
            replyBuffer_.resize(expected);
        } else if (error_code error =
                       socket_->readMore(replyBuffer_, expected - replyBuffer_.size(), step)) {
            return failSending(error);
        }
    } else {
        // The peer ends the body by closing; how the read ended does not matter, unless the
        // body outgrew what is kept.
        const error_code ended = socket_->readToEnd(replyBuffer_, step, kMaxReplyBodyBytes + 1);
        if (ended == boost::system::errc::message_size) {
            return failSending(ended);
        }
    }
    reply.setContent(std::move(replyBuffer_));
    replyBuffer_.clear();
    return true;
}

void EMServerConnection::setBearerToken(std::string&& token) {
    std::swap(credential_, token);
    options_ |= HttpRequestOptions::BearerAuthorization;
}

void EMServerConnection::setBasicCredentials(std::string&& credentials) {
    std::swap(credential_, credentials);
    options_ |= HttpRequestOptions::BasicAuthorization;
}

void EMServerConnection::acceptDeflate() {
    options_ |= HttpRequestOptions::AcceptDeflate;
}

void EMServerConnection::addHeader(std::string_view name, std::string_view value) {
    customHeaders_.emplace(std::string(name), std::string(value));
    options_ |= HttpRequestOptions::CustomHeaders;
}
