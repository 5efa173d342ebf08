/*
 * Sends HTTP/1.1 requests over one CTcpProtocol connection, directly, through a proxy or through a
 * CONNECT tunnel, and delivers the reply's body to a file or a buffer. A download runs from
 * ReceiveBody through Request, SendRequest and ExchangeWithProxyAuth down to Exchange, which sends
 * one request and reads one reply head; ReceiveBody then reads the body by its framing. The steps
 * share the connection, the buffer of bytes received ahead, and the fields that say where the
 * connection and its tunnel lead. A kept connection has to stand at the start of a reply, or the
 * next request reads leftover bytes.
 */
#include "update/transport/CHttpTransport.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "legacy/platform/OsFile.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/download/inflate/UpdaterInflateStream.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/transport/CTcpProtocol.h"
#include "update/transport/HttpAuthentication.h"
#include "update/transport/UpdateTransferLimits.h"

namespace {

// Size of formatText's buffer with its terminator, so one formatted text holds at most 4095 bytes.
// Exchange cuts a request to 4093 bytes before it adds the empty line that ends the head.
constexpr std::size_t kHttpRequestLimit = 4096;
constexpr std::size_t kHttpLineLimit = 4095;
// A reply's head, and a chunked body's trailer, as the agent's other HTTP readers bound theirs.
constexpr std::size_t kHttpHeadLimit = 80 * 1024;
// Reads of a head take this much at a time; what comes after the head waits for the body.
// One receive a byte took 79.5 ms for a head of 80 KiB, these blocks 0.27 ms
// (bench/UpdateHttpDownloadBench.cpp, UpdateHttpReplyHead).
constexpr std::size_t kHttpReceiveBuffer = 16 * 1024;
// This and the limits below cut longer arguments; they do not refuse them.
constexpr std::size_t kHttpPathLimit = 1023;
constexpr std::size_t kHttpValidatorLimit = 63;
constexpr std::size_t kHttpCredentialLimit = 127;
constexpr std::size_t kHttpHostArgumentLimit = 255;
constexpr std::size_t kHttpServerHostLimit = 259;
// Bounds a single send or receive. A server that delivers a little within each such wait is
// stopped by the transfer's deadline instead, see TransferScope.
constexpr std::uint32_t kHttpTimeoutSeconds = 60;
// Counted down before it is tested, so 3 means three tries in all: the third lost connection ends
// the loop in SendRequest.
constexpr int kHttpLostConnectionTries = 3;
// Shared by both reasons to repeat a request. A reply with the bypass header is asked for again
// while at least 2 are left, so 10 allows ten requests, nine of them repeats.
constexpr int kHttpRepeatBudget = 10;
constexpr std::size_t kHttpBodyBlock = 4096;
// A received block goes to the inflater in pieces of this size, so that what one piece
// inflates to (deflate reaches about 1,032:1) is checked against the download's limit before
// more is inflated: at most about 530 KB past the limit are ever held, and never kept. The
// gzip row of bench/UpdateHttpDownloadBench.cpp took 299 ms so against 307 ms whole blocks.
constexpr std::size_t kHttpInflatePiece = 512;
constexpr std::uint32_t kHttpFileRead = 1;
constexpr std::uint32_t kHttpFileWrite = 2;

// Null and empty text come out the same. strnlen stops at the limit, so no byte after it is read
// even if the text has no terminator there.
std::string boundedText(const char* text, std::size_t limit) {
    if (text == nullptr) {
        return {};
    }
    return std::string(text, strnlen(text, limit));
}

// Copies into a fixed reply field, cut to fit.
template <std::size_t N>
void setField(char (&field)[N], std::string_view value) {
    // One byte is kept for the terminator: a field of 64 bytes takes 63 characters of the value.
    const std::size_t length = value.size() < N - 1 ? value.size() : N - 1;
    std::memcpy(field, value.data(), length);
    field[length] = '\0';
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The casts matter: toupper is undefined for a negative char, which a byte above 0x7F
        // would be where char is signed.
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool equalNoCase(std::string_view first, std::string_view second) {
    return first.size() == second.size() && startsWithNoCase(first, second);
}

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

std::string_view firstWord(std::string_view text) {
    text = skipBlanks(text);
    const std::size_t end = text.find_first_of(" \t");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// An unsigned number at the start of the text, C's base rules ("0x" hexadecimal, a leading
// "0" octal), read up to the first character that is not a digit of that base.
bool leadingPort(const char* text, std::uint32_t& port) {
    // The digit test comes first because strtoul would also take blanks and a sign. On false the
    // port keeps the caller's default. "8080" gives 8080, "0x50" gives 80.
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    port = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
    return true;
}

// Content-Length in decimal digits only, blanks around them allowed; a value that is not
// one stays unknown. Read with C's base rules, "010" would frame the body as 8 bytes.
std::uint32_t decimalContentLength(std::string_view value) {
    value = skipBlanks(value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return kHttpUnknownLength;
    }
    // The sum is tested after each digit, so before the next step it is still below a 32-bit value
    // and the multiplication by ten cannot overflow 64 bits, however many digits the server sends.
    std::uint64_t total = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return kHttpUnknownLength;
        }
        total = total * 10 + static_cast<std::uint64_t>(c - '0');
        // A length that reaches the marker for "unknown" could not be told from it, so it is
        // reported as unknown too.
        if (total >= kHttpUnknownLength) {
            return kHttpUnknownLength;
        }
    }
    return static_cast<std::uint32_t>(total);
}

// "HTTP/" and three numbers separated by single characters: the status, or -1.
int statusOf(const std::string& line) {
    // "HTTP/1.1 200 OK" gives 1, 1 and 200: the "." and the blank are the two skipped separators.
    // "HTTP/2 200 OK" gives -1, as no digit follows the second separator.
    if (line.compare(0, 5, "HTTP/") != 0) {
        return -1;
    }
    const char* at = line.c_str() + 5;
    long numbers[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*at == '\0') {
                return -1;
            }
            ++at;
        }
        if (!std::isdigit(static_cast<unsigned char>(*at))) {
            return -1;
        }
        char* end = nullptr;
        numbers[i] = std::strtol(at, &end, 10);
        at = end;
    }
    // Where long has 64 bits, a huge number would change its value in the cast to int, possibly
    // into a plausible status.
    return numbers[2] > 0x7FFFFFFF ? -1 : static_cast<int>(numbers[2]);
}

// Text beyond the buffer is cut without a sign to the caller. The result is copied out as a C
// string, so it ends at the first zero byte.
std::string formatText(const char* format, ...) {
    char buffer[kHttpRequestLimit];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// The path as a request line carries it. A space would split the line into more words than
// it has, and control bytes, the double quote (which a Digest answer copies into its quoted
// uri) and bytes outside ASCII have no place in a request target: each goes as "%" and two
// hexadecimal digits, which the server decodes to the same name. A "%" stays as it is: paths
// that come encoded already (a redirect's Location, an address as written) must not change.
// An address with no path after its host ("http://host") asks for "/": an empty target would
// leave the line one word short.
std::string requestTargetPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::string target;
    target.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // "/a b" becomes "/a%20b". The bound 0x20 takes in the space along with the control bytes,
        // and 0x7F is the first byte past printable ASCII.
        target += byte <= 0x20 || byte == '"' || byte >= 0x7F
                      ? "%" + utils::toHex(&byte, 1, false, '\0')
                      : std::string(1, c);
    }
    return target;
}

// The value of the first "algorithm" parameter of a Digest challenge, "MD5" without one.
std::string digestAlgorithm(std::string_view parameters) {
    // A comma inside quotes does not end a parameter. In realm="a,b", algorithm=SHA-256 the first
    // part is the whole realm, the second gives the name "algorithm" and the value "SHA-256".
    std::size_t start = 0;
    bool quoted = false;
    // The index runs one past the end so that the last parameter, which no comma follows, is
    // looked at as well.
    for (std::size_t i = 0; i <= parameters.size(); ++i) {
        if (i < parameters.size() && parameters[i] == '"') {
            quoted = !quoted;
        }
        if (i < parameters.size() && (quoted || parameters[i] != ',')) {
            continue;
        }
        std::string_view part = skipBlanks(parameters.substr(start, i - start));
        start = i + 1;
        const std::size_t nameEnd = part.find_first_of(" =\"");
        // A bare "algorithm" with nothing after it has no value to return, so the search goes on.
        if (!equalNoCase(part.substr(0, nameEnd), "algorithm") ||
            nameEnd == std::string_view::npos) {
            continue;
        }
        std::string_view value = part.substr(nameEnd);
        while (!value.empty() &&
               (value.front() == ' ' || value.front() == '=' || value.front() == '"')) {
            value.remove_prefix(1);
        }
        const std::size_t valueEnd = value.find_first_of(" =\"");
        return std::string(value.substr(0, valueEnd));
    }
    return "MD5";
}

// Whether a reply carries a body at all: never one to a HEAD, nor a 1xx, 204 or 304 (whatever
// Content-Length they state: it is the resource's), nor a CONNECT's 2xx, after which the
// connection is the tunnel.
bool replyHasBody(std::uint32_t status, int mode) {
    // The mode is needed as well as the status: a HEAD's 200 looks just like a GET's, and waiting
    // for its stated length would block until the timeout.
    if (mode == CHttpTransport::kModeHead || status < 200 || status == 204 || status == 304) {
        return false;
    }
    return mode != CHttpTransport::kModeTunnel || status >= 300;
}

// A HEAD's 200 that states the length of the unencoded file, and not the one expected. An
// encoded body's length is the encoding's, not the file's.
bool headNamesAnotherLength(const HttpReplyInfo& reply, std::int64_t expectedLength) {
    // A negative expected length means that the caller has no expectation, and then no reply is
    // refused here.
    return expectedLength >= 0 && reply.status == 200 &&
           reply.contentLength != kHttpUnknownLength &&
           reply.contentEncoding == kHttpEncodingIdentity && reply.chunked == 0 &&
           static_cast<std::int64_t>(reply.contentLength) != expectedLength;
}

}  // namespace

// Picks the scheme a challenge asks for. Digest without an algorithm counts as MD5, and an
// algorithm not listed gives kHttpAuthNone, so the challenge is not answered. A "-sess" variant
// shares the code of its hash; the parameters themselves reach BuildDigestLine through
// reply->challenge.
std::uint32_t ParseAuthScheme(const char* value) {
    const std::string_view text(value != nullptr ? value : "");
    if (startsWithNoCase(text, "BASIC")) {
        return kHttpAuthBasic;
    }
    if (!startsWithNoCase(text, "DIGEST")) {
        return kHttpAuthNone;
    }
    // Six characters are the length of "DIGEST", matched just above without regard to case.
    const std::string algorithm = digestAlgorithm(skipBlanks(text.substr(6)));
    if (equalNoCase(algorithm, "MD5") || equalNoCase(algorithm, "MD5-sess")) {
        return kHttpAuthDigestMd5;
    }
    if (equalNoCase(algorithm, "SHA-256") || equalNoCase(algorithm, "SHA-256-sess")) {
        return kHttpAuthDigestSha256;
    }
    if (equalNoCase(algorithm, "SHA-512-256") || equalNoCase(algorithm, "SHA-512-256-sess")) {
        return kHttpAuthDigestSha512_256;
    }
    return kHttpAuthNone;
}

namespace {

// A static inside a function is built on first use, and C++ makes that safe between threads, so
// the order in which source files are initialised does not matter.
std::mutex& defaultPkiBaseUrlLock() {
    static std::mutex lock;
    return lock;
}

// Callers hold defaultPkiBaseUrlLock while they use the reference, since an assignment may move
// the string's storage under a reader.
std::string& defaultPkiBaseUrl() {
    static std::string url;
    return url;
}

}  // namespace

// Reaches transports built afterwards. One that exists already has its own copy, which
// SetPkiBaseUrl changes.
void CHttpTransport::SetDefaultPkiBaseUrl(const std::string& url) {
    const std::lock_guard<std::mutex> guard(defaultPkiBaseUrlLock());
    defaultPkiBaseUrl() = boundedText(url.c_str(), kHttpPathLimit);
}

CHttpTransport::CHttpTransport(CTcpProtocol* connection, bool tls)
    : connection_(connection), tls_(tls ? 1 : 0), received_(kHttpReceiveBuffer) {
    // Held to the end of the constructor, so the copy below sees either the old or the new default
    // as a whole.
    const std::lock_guard<std::mutex> guard(defaultPkiBaseUrlLock());
    pkiBaseUrl_ = defaultPkiBaseUrl();
}

// Undoes what earlier requests have learned: the abort flag, the choice to go around the proxy and
// the cached addresses. The user agent goes too if asked, and the next request then fetches it
// again through the callback.
void CHttpTransport::ClearState(bool clearUserAgent) {
    ClearAbort();
    if (clearUserAgent) {
        userAgent_.clear();
    }
    directLatch_ = 0;
    connection_->DropAddressCache();
}

// Bytes received ahead belong to the connection being closed, so they go with it. Where code here
// closes connection_ directly, the DropReceived in Exchange clears them before the next reply is
// read.
void CHttpTransport::Disconnect() {
    DropReceived();
    connection_->Disconnect();
}

// Read when an outermost TransferScope begins. A transfer already under way keeps the deadline it
// started with, and nullopt leaves later transfers with their own time limit alone.
void CHttpTransport::SetRunDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    runDeadline_ = deadline;
}

// Gives the connection one deadline for a whole transfer. ReceiveBody opens a scope and the
// Request it calls opens another: only the outermost sets and clears the deadline, so repeats,
// authentication and the body share the same time and an inner step cannot start the clock anew.
class CHttpTransport::TransferScope {
public:
    explicit TransferScope(CHttpTransport& transport) : transport_(transport) {
        if (transport_.transferDepth_++ > 0) {
            return;
        }
        // The earlier end wins. With ten minutes allowed for a transfer and four left in the run,
        // the deadline is four minutes away.
        auto deadline =
            std::chrono::steady_clock::now() + CurrentUpdateTransferLimits().transferTime;
        if (transport_.runDeadline_ && *transport_.runDeadline_ < deadline) {
            deadline = *transport_.runDeadline_;
        }
        transport_.connection_->SetDeadline(deadline);
    }
    ~TransferScope() {
        // Matches the increment in the constructor, which inner scopes make too, so the count
        // reaches zero when the outermost scope ends.
        if (--transport_.transferDepth_ == 0) {
            transport_.connection_->SetDeadline(std::nullopt);
        }
    }
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;

private:
    CHttpTransport& transport_;
};

// Turns a failure caused by running out of time into kConnectionLost. Without this a connect cut
// off by the deadline could look like an unreachable proxy, and Request would set directLatch_ and
// try again directly. SendRequest does not repeat a lost connection once the deadline has passed.
std::uint32_t CHttpTransport::TimedOutOr(std::uint32_t code) const {
    return code != updater_result::kSuccess && connection_->DeadlinePassed()
               ? updater_result::kConnectionLost
               : code;
}

// Code that joins a file name to the folder can rely on the closing "/": "/var/pki" is kept as
// "/var/pki/". The verify callback is set for an empty folder as well.
void CHttpTransport::SetCertificateFolder(const char* folder) {
    certificateFolder_ = boundedText(folder, kHttpPathLimit);
    // An empty folder stays empty: "/" alone would put the cache at the file system's root.
    if (!certificateFolder_.empty() && certificateFolder_.back() != '/') {
        // Makes room for the slash within kHttpPathLimit: a folder of 1023 characters gives up its
        // last one, a shorter one is unchanged.
        certificateFolder_.resize(std::min(certificateFolder_.size(), kHttpPathLimit - 1));
        certificateFolder_ += '/';
    }
    // The callback gets this object as its context, so the transport has to stay alive and in
    // place while the connection may verify a server.
    connection_->SetVerifyCallback(&CHttpTransport::VerifyServerChain, this);
}

void CHttpTransport::SetPkiBaseUrl(const char* url) {
    pkiBaseUrl_ = boundedText(url, kHttpPathLimit);
}

// Tries the request through the proxy, if one is set, and then directly if the settings allow it
// and the failure may be the proxy's doing. On return, keepAlive holds what the server answered,
// and for a successful GET the body is still to be read from the connection. The settings pointer
// is kept in settings_ and used throughout the exchange, so it must stay valid.
std::uint32_t CHttpTransport::Request(const char* host, const char* pathPrefix,
                                      const char* fileName, const char* entityTag,
                                      const char* lastModified, const UPDATER_SETTINGS* settings,
                                      HttpReplyInfo* reply, int* keepAlive, bool spread,
                                      bool skipHead, const char* channel, std::uint64_t rangeStart,
                                      std::int64_t expectedLength) {
    if (settings == nullptr || reply == nullptr || keepAlive == nullptr) {
        return updater_result::kInvalidArgument;
    }
    const TransferScope transfer(*this);
    // Ends a request that comes after the deadline before it connects or sends anything.
    if (connection_->DeadlinePassed()) {
        Disconnect();
        return updater_result::kConnectionLost;
    }
    const std::string hostText = boundedText(host, kHttpPathLimit);
    const std::string prefix = boundedText(pathPrefix, kHttpPathLimit);
    const std::string file = boundedText(fileName, kHttpPathLimit);
    const std::string tag = boundedText(entityTag, kHttpValidatorLimit);
    const std::string modified = boundedText(lastModified, kHttpValidatorLimit);
    const std::string channelName = boundedText(channel, kHttpValidatorLimit);
    const std::string serverUser = boundedText(settings->serverUserName, kHttpCredentialLimit);
    // An empty host stands for "no proxy" from here on. A proxy that is switched on but has no
    // host name is therefore a direct connection.
    Target proxy;
    if (settings->useProxy != 0 && directLatch_ == 0) {
        proxy.host = boundedText(settings->proxyHost, kHttpPathLimit);
        proxy.port = settings->proxyPort;
        proxy.proxyUser = boundedText(settings->proxyUserName, kHttpCredentialLimit);
        proxy.proxyPassword = boundedText(settings->proxyPassword, kHttpCredentialLimit);
    }
    settings_ = settings;
    std::uint32_t result =
        SendRequest(hostText, prefix, file, tag, modified, serverUser, channelName, proxy, reply,
                    keepAlive, spread, skipHead, rangeStart, expectedLength);
    // Other results do not lead to a direct try. A 404 is the server's answer, and a failed TLS
    // handshake must not be followed by a second route.
    if (!proxy.host.empty() && settings->retryWithoutProxy != 0 &&
        (result == updater_result::kServerBlocked || result == updater_result::kTransferFailed ||
         result == updater_result::kServiceUnavailable ||
         result == updater_result::kConnectionFailed)) {
        // Here no reply came through the proxy, so later requests skip it as well until
        // ClearState. After a 5xx reply the proxy does work, so just this one request is repeated
        // directly.
        if (result == updater_result::kServerBlocked ||
            result == updater_result::kConnectionFailed) {
            directLatch_ = 1;
        }
        result =
            SendRequest(hostText, prefix, file, tag, modified, serverUser, channelName, Target{},
                        reply, keepAlive, spread, skipHead, rangeStart, expectedLength);
    }
    return result;
}

// Asks the callback for the name once and keeps it. If the callback supplies nothing, userAgent_
// stays empty and the next request asks again.
void CHttpTransport::FetchUserAgent() {
    if (!userAgent_.empty() || !HasStateCallback(settings_)) {
        return;
    }
    UpdaterUserAgentPayload payload{};
    payload.mirrorPresent =
        settings_->mirrorSettings != nullptr &&
                *static_cast<const std::uint32_t*>(settings_->mirrorSettings) != 0
            ? 1
            : 0;
    // The callback can answer in two ways: by writing the string through this pointer, or by
    // filling the fixed name field, which is read below if the string is still empty.
    payload.userAgent = &userAgent_;
    RaiseStateCallback(settings_, updater_callback::kUserAgentName, &payload);
    if (userAgent_.empty()) {
        // The string_view is built by looking for a terminator; this one keeps the search inside
        // the field when the callback filled it completely.
        payload.name[sizeof payload.name - 1] = '\0';
        userAgent_.append(std::string_view(payload.name));
    }
}

// Builds the HEAD and the GET as text, then runs them in a loop that repeats after a lost
// connection or a bypass reply, and at last answers a server's 401. The texts are built once, and
// a credentials line added on the way stays in them, so a repeat carries it too.
std::uint32_t CHttpTransport::SendRequest(const std::string& host, const std::string& pathPrefix,
                                          const std::string& fileName, const std::string& entityTag,
                                          const std::string& lastModified,
                                          const std::string& serverUser, const std::string& channel,
                                          const Target& proxy, HttpReplyInfo* reply, int* keepAlive,
                                          bool spread, bool skipHead, std::uint64_t rangeStart,
                                          std::int64_t expectedLength) {
    std::uint32_t port = tls_ != 0 ? 443 : 80;
    std::string cut = host.substr(0, kHttpHostArgumentLimit);
    // Brackets are looked for before the colon, since an IPv6 address has colons of its own. For
    // "[::1]:8443" the closing bracket is at 4, the port is read from 6 and the host is cut to
    // "[::1]".
    if (const std::size_t open = cut.find('['); open != std::string::npos) {
        const std::size_t close = cut.find(']');
        // Three characters are the least that can hold the bracket, the colon and one digit of a
        // port.
        if (close != std::string::npos && cut.size() - close >= 3 &&
            leadingPort(cut.c_str() + close + 2, port)) {
            cut.resize(close + 1);
        }
    } else if (const std::size_t colon = cut.find(':'); colon != std::string::npos) {
        // "host:8080" gives the host "host" and port 8080. If no digit follows the colon, the text
        // stays whole and the port remains 443 or 80.
        if (leadingPort(cut.c_str() + colon + 1, port)) {
            cut.resize(colon);
        }
    }
    // Set for a proxied request too: the CONNECT line, the test of an open tunnel and each connect
    // name the server, while target says where the connection goes.
    serverHost_ = cut.substr(0, kHttpServerHostLimit);
    serverPort_ = port;

    Target target;
    std::string absoluteScheme;
    std::string absoluteHost;
    if (!proxy.host.empty()) {
        target = proxy;
        target.host = proxy.host.substr(0, kHttpHostArgumentLimit);
        viaProxy_ = 1;
        // A proxy that gets a plain request needs the full URL in the request line to know where
        // to send it. With TLS the request travels inside the tunnel and reaches the server
        // itself, so the path alone is right.
        if (tls_ == 0) {
            absoluteScheme = "http://";
            absoluteHost = host;
        }
    } else {
        target.host = serverHost_;
        target.port = port;
        viaProxy_ = 0;
    }
    FetchUserAgent();

    // A range counts bytes of the encoded form if the reply is encoded. The partial file holds
    // plain bytes, so its continuation has to be asked for unencoded.
    const char* encoding = rangeStart != 0 ? "identity" : "gzip, deflate";
    // On entry keepAlive is the caller's wish and has to be read here: Exchange overwrites it with
    // the server's answer.
    const char* connectionText = *keepAlive != 0 ? "Keep-Alive" : "close";
    const char* spreadText = spread ? "yes" : "no";
    const char* cdnText = settings_->cdn != 0 ? "yes" : "no";
    const std::string path = requestTargetPath(pathPrefix + fileName);
    std::string get = formatText(
        "GET %s%s%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
        "Accept-Encoding: %s\r\nConnection: %s\r\nNorv-Spread-Control: %s; domain=%s; cdn=%s\r\n",
        absoluteScheme.c_str(), absoluteHost.c_str(), path.c_str(), userAgent_.c_str(),
        host.c_str(), encoding, connectionText, spreadText, channel.c_str(), cdnText);
    std::string head = formatText(
        "HEAD %s%s%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
        "Accept-Encoding: %s\r\nConnection: %s\r\nPragma: no-cache\r\n"
        "Cache-Control: no-cache, no-store\r\nNorv-Spread-Control: %s; domain=%s; cdn=%s\r\n",
        absoluteScheme.c_str(), absoluteHost.c_str(), path.c_str(), userAgent_.c_str(),
        host.c_str(), encoding, connectionText, spreadText, channel.c_str(), cdnText);
    std::string conditions;
    if (!serverUser.empty()) {
        conditions += formatText("X-NORV-UpdateID: %s\r\n", serverUser.c_str());
    }
    if (!lastModified.empty()) {
        conditions += formatText("If-Modified-Since: %s\r\n", lastModified.c_str());
    }
    // With both validators in the request the server may answer 304, which Exchange turns into
    // kNotModified.
    if (!entityTag.empty()) {
        conditions += formatText("If-None-Match: %s\r\n", entityTag.c_str());
    }
    head = (head + conditions).substr(0, kHttpRequestLimit - 1);
    get += conditions;
    // The Range line goes into the GET and not into the HEAD, whose Content-Length then is the
    // whole file's and can be compared with expectedLength.
    if (rangeStart != 0) {
        get += formatText("Range: bytes=%llu-\r\n", static_cast<unsigned long long>(rangeStart));
    }
    get = get.substr(0, kHttpRequestLimit - 1);

    int tries = kHttpLostConnectionTries;
    int budget = kHttpRepeatBudget;
    bool headPending = !skipHead;
    const bool tunnel = tls_ != 0 && viaProxy_ != 0;
    std::uint32_t result = 0;
    for (;;) {
        // Runs on each turn. If the open tunnel already leads to this server, OpenTunnel returns
        // without sending anything; after a disconnect it builds a new one.
        result = tunnel ? OpenTunnel(target, reply) : updater_result::kSuccess;
        if (result == updater_result::kSuccess && headPending) {
            std::memset(reply, 0, sizeof *reply);
            result = ExchangeWithProxyAuth(head, reply, target, keepAlive, kModeHead);
            if (result == updater_result::kSuccess &&
                headNamesAnotherLength(*reply, expectedLength)) {
                // The file on the server is not the expected one, so its body is not fetched at
                // all.
                result = updater_result::kModuleFileRefused;
                break;
            }
        }
        // A 405 says that the server does not take HEAD, which tells nothing about the file, so
        // the GET follows. Any other result of the HEAD, such as a redirect, a 304 or a 404, is
        // the answer and no GET is sent.
        if (result == updater_result::kSuccess || result == updater_result::kMethodNotAllowed) {
            // A HEAD without keep-alive closed the tunnel with the connection; the GET needs
            // it again, or its handshake would go to the proxy itself.
            result = tunnel && !connection_->IsConnected() ? OpenTunnel(target, reply)
                                                           : updater_result::kSuccess;
            if (result == updater_result::kSuccess) {
                // Needed although Exchange clears the reply too: when the connect fails, Exchange
                // is not reached, and a bypassCache left from the previous reply would ask for
                // another turn.
                std::memset(reply, 0, sizeof *reply);
                result = ExchangeWithProxyAuth(get, reply, target, keepAlive, kModeGet);
                // Once a GET has been tried, repeats send the GET alone. A HEAD lost on the way
                // leaves this set and is sent again.
                headPending = false;
            }
        }
        const bool aborted = IsAborted();
        const bool bypassAgain = reply->bypassCache != 0 && budget >= 2;
        // A transfer out of time is tried no more: each try would end at once.
        const bool lost =
            !aborted && result == updater_result::kConnectionLost && !connection_->DeadlinePassed();
        if (lost && tries > 0) {
            --tries;
            connection_->Disconnect();
        } else if (bypassAgain) {
            // The body of a reply that is asked for again is no part of the next one: on a
            // kept connection the repeat would read it as its own reply. The last reply's
            // body stays for the caller.
            if (*keepAlive == 0) {
                connection_->Disconnect();
            } else if (connection_->IsConnected()) {
                SkipBody(reply);
            }
        }
        // The budget also goes down for lost connections, so the two kinds of repeat together
        // cannot exceed it.
        if (bypassAgain || (lost && tries > 0)) {
            --budget;
            continue;
        }
        break;
    }
    // The 401 may have come from the HEAD or the GET. Either way the GET is what gets the
    // credentials, so a success here leaves a body to read, as the caller expects.
    if (result == updater_result::kCredentialsRefused && !IsAborted()) {
        const std::string password = boundedText(settings_->serverPassword, kHttpCredentialLimit);
        if (reply->authScheme == kHttpAuthBasic) {
            result = AuthenticateBasic(get, reply, target, false, serverUser, password, keepAlive,
                                       kModeGet);
        } else if (reply->authScheme != kHttpAuthNone) {
            result = AuthenticateDigest(get, reply, target, false, serverUser, password, keepAlive,
                                        kModeGet);
        }
    }
    // A cancel overrides whatever result was reached. The reply may be half read at this point, so
    // the connection is closed too.
    if (IsAborted()) {
        connection_->Disconnect();
        return updater_result::kCancelled;
    }
    return result;
}

// Compares with the address of the last connect and does not say whether that connection is still
// open; callers ask IsConnected for that.
bool CHttpTransport::OpenTo(const Target& target) const {
    return target.port == currentPort_ && equalNoCase(target.host, currentHost_);
}

// Makes sure that the connection is a tunnel to serverHost_ and serverPort_, reusing an open one
// that leads there. On success the next bytes on it belong to the server.
std::uint32_t CHttpTransport::OpenTunnel(const Target& proxy, HttpReplyInfo* reply) {
    // The CONNECT and its reply are plain text, while what follows in the tunnel is TLS. The
    // destructor ends raw mode on each way out, also when the proxy refuses.
    struct RawScope {
        CTcpProtocol* connection;
        explicit RawScope(CTcpProtocol* c) : connection(c) { connection->SetRaw(true); }
        ~RawScope() { connection->SetRaw(false); }
    } raw(connection_);
    if (connection_->IsConnected()) {
        // A tunnel leads to the one server it was opened to: a request for another would reach
        // that server, under its certificate, with the other's Host and credentials.
        const bool toProxy = OpenTo(proxy);
        if (toProxy && TunnelLeadsToServer()) {
            return updater_result::kSuccess;
        }
        // Another tunnel through the same proxy keeps the proxy's addresses.
        if (!toProxy) {
            connection_->DropAddressCache();
        }
        connection_->Disconnect();
    }
    std::string request =
        formatText("CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nProxyCache: %s\r\n",
                   serverHost_.c_str(), serverPort_, serverHost_.c_str(), serverPort_, "false");
    // A local variable, so that the CONNECT's reply does not overwrite the keep-alive answer that
    // the caller keeps for its own request.
    int keepAlive = 0;
    const std::uint32_t result =
        ExchangeWithProxyAuth(request, reply, proxy, &keepAlive, kModeTunnel);
    // Recorded after the exchange, because ConnectToCurrent clears both fields when the exchange
    // has to connect.
    if (result == updater_result::kSuccess && connection_->IsConnected()) {
        tunnelHost_ = serverHost_;
        tunnelPort_ = serverPort_;
    }
    return result;
}

// An empty host means that the connection is not a tunnel, even if the ports happen to match.
bool CHttpTransport::TunnelLeadsToServer() const {
    return !tunnelHost_.empty() && tunnelPort_ == serverPort_ &&
           equalNoCase(tunnelHost_, serverHost_);
}

std::uint32_t CHttpTransport::ConnectToCurrent() {
    // A new connection is no tunnel until a CONNECT on it succeeds.
    tunnelHost_.clear();
    tunnelPort_ = 0;
    DropReceived();
    return TimedOutOr(
        connection_->Connect(currentHost_.c_str(), currentPort_, serverHost_.c_str()));
}

// Brings the connection to the target, sends the request and answers a proxy's 407. The request is
// changed in place: the credentials line that was accepted stays for later sends.
std::uint32_t CHttpTransport::ExchangeWithProxyAuth(std::string& request, HttpReplyInfo* reply,
                                                    const Target& target, int* keepAlive,
                                                    int mode) {
    // A connection to some other host cannot be reused, and the cached addresses are that host's.
    if (!OpenTo(target)) {
        connection_->DropAddressCache();
        if (connection_->IsConnected()) {
            connection_->Disconnect();
        }
    }
    if (!connection_->IsConnected()) {
        // Stored before connecting, since ConnectToCurrent takes the address from these fields and
        // OpenTo later compares with them.
        currentHost_ = target.host;
        currentPort_ = target.port;
        if (const std::uint32_t connected = ConnectToCurrent();
            connected != updater_result::kSuccess) {
            return connected;
        }
    }
    std::uint32_t result = Exchange(request, reply, keepAlive, mode);
    // A proxy may offer a weaker scheme after refusing a stronger one: answer while it
    // changes its scheme, three times at most.
    std::uint32_t answered = kHttpAuthNone;
    // The comparison with the scheme last answered keeps refused credentials from being sent
    // again. A 407 for Digest is answered once; if the next 407 offers Basic, that is answered
    // too; a second 407 for Basic ends the loop.
    for (int answers = 0; answers < 3 && result == updater_result::kProxyAuthenticationRequired &&
                          !target.proxyUser.empty() && reply->authScheme != kHttpAuthNone &&
                          reply->authScheme != answered && !IsAborted();
         ++answers) {
        answered = reply->authScheme;
        result = answered == kHttpAuthBasic
                     ? AuthenticateBasic(request, reply, target, true, target.proxyUser,
                                         target.proxyPassword, keepAlive, mode)
                     : AuthenticateDigest(request, reply, target, true, target.proxyUser,
                                          target.proxyPassword, keepAlive, mode);
    }
    return result;
}

std::uint32_t CHttpTransport::AuthenticateBasic(std::string& request, HttpReplyInfo* reply,
                                                const Target& target, bool proxy,
                                                const std::string& user,
                                                const std::string& password, int* keepAlive,
                                                int mode) {
    // The code for "refused" is the one that led here, so a caller sees the original refusal when
    // no answer can be given.
    const std::uint32_t refused =
        proxy ? updater_result::kProxyAuthenticationRequired : updater_result::kCredentialsRefused;
    // Basic hands the password to whoever asks: an update server gets it only inside TLS
    // (a proxy is the user's own choice).
    if (user.empty() || (!proxy && tls_ == 0)) {
        return refused;
    }
    // Callers cut user and password to 127 characters each, so the pair has at most 255 bytes and
    // its Base64 form some 340, within both bounds used here.
    const std::string pair = (user + ":" + password).substr(0, 1023);
    const std::string encoded = base64::encode(pair.data(), pair.size(), true);
    if (encoded.size() > 511) {
        return refused;
    }
    const char* header = proxy ? "Proxy-Authorization" : "Authorization";
    // Replaces rather than appends, as the request may already carry such a line from an earlier
    // answer, and two would contradict each other.
    ReplaceCredentialsLine(request, header, std::string(header) + ": Basic " + encoded + "\r\n",
                           kHttpRequestLimit);
    return SendAuthenticated(request, reply, target, proxy, keepAlive, mode);
}

// Works as AuthenticateBasic does, but the line is computed from the challenge. The request goes
// in as well because a Digest answer covers its method and target.
std::uint32_t CHttpTransport::AuthenticateDigest(std::string& request, HttpReplyInfo* reply,
                                                 const Target& target, bool proxy,
                                                 const std::string& user,
                                                 const std::string& password, int* keepAlive,
                                                 int mode) {
    const std::uint32_t refused =
        proxy ? updater_result::kProxyAuthenticationRequired : updater_result::kCredentialsRefused;
    if (user.empty()) {
        return refused;
    }
    // Made anew for each answer, so that two answers to the same challenge still differ.
    char clientNonce[65];
    MakeClientNonce(clientNonce, sizeof clientNonce);
    const char* header = proxy ? "Proxy-Authorization" : "Authorization";
    std::string line;
    // A challenge that cannot be answered leaves the request unchanged and counts as the refusal
    // it came with.
    if (!BuildDigestLine(header, request, reply->challenge, user, password, clientNonce, line)) {
        return refused;
    }
    ReplaceCredentialsLine(request, header, line, kHttpRequestLimit);
    return SendAuthenticated(request, reply, target, proxy, keepAlive, mode);
}

// Sends a request that has its credentials, a second time if the first brings no settled answer.
// For a proxy's credentials it calls Exchange directly: going through ExchangeWithProxyAuth would
// answer the next 407 from inside the answer to this one.
std::uint32_t CHttpTransport::SendAuthenticated(std::string& request, HttpReplyInfo* reply,
                                                const Target& target, bool proxy, int* keepAlive,
                                                int mode) {
    std::uint32_t result = updater_result::kSuccess;
    for (int send = 0; send < 2; ++send) {
        if (proxy) {
            result = Exchange(request, reply, keepAlive, mode);
        } else {
            // The server may have closed the connection after its 401, and the tunnel with it, so
            // it is opened again if needed before the request goes out.
            if (tls_ != 0 && viaProxy_ != 0) {
                result = OpenTunnel(target, reply);
                if (result != updater_result::kSuccess) {
                    return result;
                }
            }
            result = ExchangeWithProxyAuth(request, reply, target, keepAlive, mode);
        }
        // These results are answers, and sending the same request again would bring the same one.
        // A lost connection is closed so that the second send starts on a new one.
        switch (result) {
            case updater_result::kUnexpectedReply:
            case updater_result::kCredentialsRefused:
            case updater_result::kProxyAuthenticationRequired:
            case updater_result::kForbidden:
            case updater_result::kServerNotFound:
            case updater_result::kRangeNotSatisfiable:
                return result;
            case updater_result::kConnectionLost:
                connection_->Disconnect();
                break;
            default:
                break;
        }
        // Whatever is left after the first send, for example a 502 or a lost connection, is tried
        // once more. After the second send the loop ends with the result it has.
        if (send == 0 &&
            (result == updater_result::kSuccess || result == updater_result::kRedirect ||
             result == updater_result::kNotModified)) {
            return result;
        }
    }
    return result;
}

// Refills the buffer from the start and drops what was in it, so it is called when all received
// bytes have been used. A closed connection, an error and a timeout all give false.
bool CHttpTransport::FillReceived(std::size_t room) {
    DropReceived();
    const std::int64_t got = connection_->Receive(
        received_.data(), std::min(room, received_.size()), kHttpTimeoutSeconds);
    if (got <= 0) {
        return false;
    }
    receivedEnd_ = static_cast<std::size_t>(got);
    return true;
}

// Returns one line without its line end, collected over as many receives as it takes. True with an
// empty line marks the end of a head or trailer; false means that the input ended, the transfer
// was aborted or the budget ran out. With a null head no budget applies.
bool CHttpTransport::ReadLine(std::string& line, HeadBudget* head) {
    line.clear();
    for (;;) {
        if (IsAborted()) {
            return false;
        }
        // The head of a CONNECT's reply is read one byte at a time. Bytes taken beyond it would be
        // the start of the TLS session, and here in the buffer the connection could not see them.
        if (receivedStart_ == receivedEnd_ &&
            !FillReceived(head != nullptr && head->byByte ? 1 : received_.size())) {
            return false;
        }
        // A line ends after its "\n", or once it holds kHttpLineLimit bytes (the rest is read
        // as the next line).
        const char* from = received_.data() + receivedStart_;
        // The window keeps the line within its limit: with 4000 bytes collected, at most 95 more
        // are searched and taken.
        const std::size_t window =
            std::min(receivedEnd_ - receivedStart_, kHttpLineLimit - line.size());
        const void* newline = std::memchr(from, '\n', window);
        const std::size_t text =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from)
                               : window;
        const std::size_t taken = text + (newline != nullptr ? 1 : 0);
        if (head != nullptr) {
            // The line end counts toward the budget as well, so a head of empty or very short
            // lines is bounded too. The flag lets the caller tell this from a lost connection.
            if (taken > head->left) {
                head->passed = true;
                return false;
            }
            head->left -= taken;
        }
        line.append(from, text);
        receivedStart_ += taken;
        if (newline != nullptr || line.size() >= kHttpLineLimit) {
            break;
        }
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return true;
}

// Bytes that arrived along with the head come first, then the connection's. It may return fewer
// than asked for, so callers count down by the result.
std::int64_t CHttpTransport::ReadBodyBytes(void* buffer, std::size_t size) {
    if (receivedStart_ < receivedEnd_) {
        const std::size_t count = std::min(size, receivedEnd_ - receivedStart_);
        std::memcpy(buffer, received_.data() + receivedStart_, count);
        receivedStart_ += count;
        return static_cast<std::int64_t>(count);
    }
    return connection_->Receive(buffer, size, kHttpTimeoutSeconds);
}

// Sends one request and reads the reply's head into reply; a wanted body is left unread. Refusals
// with a body are read past it on a kept connection, so that the connection stays usable. Each
// call starts with a cleared reply and reports in keepAlive whether the server keeps the
// connection.
std::uint32_t CHttpTransport::Exchange(const std::string& request, HttpReplyInfo* reply,
                                       int* keepAlive, int mode) {
    *keepAlive = 0;
    std::memset(reply, 0, sizeof *reply);
    // Has to follow the memset: a zero would mean an empty body instead of one whose length was
    // not stated.
    reply->contentLength = kHttpUnknownLength;
    std::string text = request.substr(0, kHttpRequestLimit - 3) + "\r\n";
    // Bytes left from an earlier reply belong to none: read as this one's, they would spoil it.
    DropReceived();
    if (!connection_->IsConnected()) {
        if (const std::uint32_t connected = ConnectToCurrent();
            connected != updater_result::kSuccess) {
            return connected;
        }
    }
    // A short send counts as failed. The server would wait for the rest of the head, and resuming
    // it is not attempted.
    if (connection_->Send(text.data(), text.size(), kHttpTimeoutSeconds) !=
        static_cast<std::int64_t>(text.size())) {
        // Through a tunnel the TLS session begins with this send: a server that does not
        // verify is refused here, not unreachable, and no direct retry may follow.
        const bool refused = connection_->HandshakeRefused();
        connection_->Disconnect();
        return TimedOutOr(refused ? updater_result::kTlsHandshakeFailed
                                  : updater_result::kServerBlocked);
    }

    std::uint32_t result = updater_result::kSuccess;
    bool statusRead = false;
    std::string line;
    HeadBudget head{kHttpHeadLimit, mode == kModeTunnel};
    for (;;) {
        if (!ReadLine(line, &head)) {
            // An abort and an exceeded budget also make ReadLine fail, so they are told apart
            // before the failure is taken for a lost connection.
            if (IsAborted()) {
                connection_->Disconnect();
                return updater_result::kCancelled;
            }
            if (head.passed) {
                Disconnect();
                return updater_result::kBadStatusLine;
            }
            if (connection_->DeadlinePassed()) {
                connection_->Disconnect();
                return updater_result::kConnectionLost;
            }
            if (result != updater_result::kSuccess) {
                return result;
            }
            connection_->Disconnect();
            return updater_result::kConnectionLost;
        }
        if (!statusRead) {
            statusRead = true;
            const int status = statusOf(line);
            if (status < 0) {
                connection_->Disconnect();
                return updater_result::kBadStatusLine;
            }
            reply->status = static_cast<std::uint32_t>(status);
            // The body of a server error is of no use, so the connection is closed instead of
            // reading past it. The three codes differ because Request retries without the proxy
            // for a 503 and for other 5xx replies, but not for a 511.
            if (status >= 500) {
                connection_->Disconnect();
                return status == 503   ? updater_result::kServiceUnavailable
                       : status == 511 ? updater_result::kNetworkAuthenticationRequired
                                       : updater_result::kTransferFailed;
            }
            // Refusals set the result and let the loop go on, because the rest of the head is
            // needed: the challenge of a 401 or 407 and the framing of the body to skip.
            switch (status) {
                // Not failures, and not final either: the Location line turns a redirect into
                // kRedirect, and 304 is handled at the end of the loop.
                case 301:
                case 302:
                case 304:
                case 307:
                case 308:
                    break;
                case 401:
                    result = updater_result::kCredentialsRefused;
                    break;
                case 403:
                    result = updater_result::kForbidden;
                    break;
                case 404:
                case 410:
                    result = updater_result::kServerNotFound;
                    break;
                case 405:
                    result = updater_result::kMethodNotAllowed;
                    break;
                case 407:
                    result = updater_result::kProxyAuthenticationRequired;
                    break;
                case 416:
                    result = updater_result::kRangeNotSatisfiable;
                    break;
                default:
                    if (status < 200 || status >= 300) {
                        connection_->Disconnect();
                        return updater_result::kUnexpectedReply;
                    }
            }
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        // The colon stays in the name, so "ETAG:" matches the whole field name and not a longer
        // one that starts alike. A line without a colon, such as the status line, gets an empty
        // value and matches none of the names.
        std::string name = line.substr(0, colon == std::string::npos ? line.size() : colon + 1);
        for (char& c : name) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const std::string_view value = colon == std::string::npos
                                           ? std::string_view()
                                           : std::string_view(line).substr(colon + 1);
        const std::uint32_t status = reply->status;
        auto upperWord = [&value]() {
            std::string word(firstWord(value));
            for (char& c : word) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            return word;
        };
        if (name == "ETAG:") {
            setField(reply->entityTag, firstWord(value));
        } else if (name == "TRANSFER-ENCODING:") {
            reply->chunked = upperWord() == "CHUNKED" ? 1 : reply->chunked;
        } else if (name == "CONTENT-ENCODING:") {
            const std::string word = upperWord();
            reply->contentEncoding = word == "GZIP"      ? kHttpEncodingGzip
                                     : word == "DEFLATE" ? kHttpEncodingDeflate
                                                         : reply->contentEncoding;
        } else if (name == "CONNECTION:") {
            // A reply without a Connection line leaves keepAlive at 0, so silence is treated as a
            // close.
            if (upperWord() != "CLOSE") {
                *keepAlive = 1;
            }
        } else if (name == "CONTENT-LENGTH:") {
            reply->contentLength = decimalContentLength(value);
        } else if (name == "LAST-MODIFIED:") {
            setField(reply->lastModified, skipBlanks(value));
        } else if ((status == 401 && name == "WWW-AUTHENTICATE:") ||
                   (status == 407 && name == "PROXY-AUTHENTICATE:")) {
            const std::string challenge(skipBlanks(value));
            const std::uint32_t scheme = ParseAuthScheme(challenge.c_str());
            // A reply may offer several challenges, one a line. A later one replaces the earlier
            // if it is preferred, and among equals the first stays. Scheme and challenge change
            // together, since the answer is computed from both.
            if (schemePreference_[scheme] > schemePreference_[reply->authScheme]) {
                reply->authScheme = scheme;
                const std::string_view afterWord =
                    skipBlanks(std::string_view(challenge).substr(firstWord(challenge).size()));
                setField(reply->challenge, afterWord);
            }
        } else if (status == 200 && startsWithNoCase(line, "X-Bypass-Cache")) {
            // The start of the line is compared, not the name with its colon, so the header's
            // value does not matter.
            reply->bypassCache = 1;
        } else if ((status == 301 || status == 302 || status == 307 || status == 308) &&
                   name == "LOCATION:") {
            setField(reply->location, skipBlanks(value));
            result = updater_result::kRedirect;
        }
        // Runs for the status line too, so a 304 without any header line is still reported as not
        // modified.
        if (status == 304) {
            result = updater_result::kNotModified;
        }
    }
    // After a successful GET the connection has to stay open even without keep-alive, because the
    // body is still to come; ReceiveBody closes it afterwards. In the other cases nothing more is
    // wanted from it.
    if (*keepAlive == 0 && (mode == kModeHead || result != updater_result::kSuccess)) {
        connection_->Disconnect();
    }
    if (connection_->IsConnected()) {
        if (!replyHasBody(reply->status, mode)) {
            // An open tunnel carries the server's bytes next.
            if (mode != kModeTunnel) {
                CloseOnStrayBytes();
            }
        } else if (result != updater_result::kSuccess) {
            SkipBody(reply);
        }
    }
    return result;
}

void CHttpTransport::CloseOnStrayBytes() {
    // Bytes already waiting after a reply without a body belong to no reply: the next request
    // would read them as its own. A server that sends them cannot keep its connection.
    char probe = 0;
    // A receive with no waiting time is the probe. A negative result means that nothing is there;
    // a byte, or 0 for a connection the server has closed, makes the connection unfit for another
    // request.
    if (receivedStart_ < receivedEnd_ || connection_->Receive(&probe, 1, 0) >= 0) {
        Disconnect();
    }
}

// Reads past a body nobody wants so that the connection can carry the next reply. Where the end of
// the body cannot be found, it closes the connection, as the position in the stream is then
// unknown.
void CHttpTransport::SkipBody(HttpReplyInfo* reply) {
    std::uint64_t left = 0;
    // Chunked framing goes before a stated length, as in ReceiveBody; the two have to agree on
    // where a body ends.
    if (reply->chunked != 0) {
        const std::int64_t size = ReadChunkSize();
        if (size < 0) {
            connection_->Disconnect();
            return;
        }
        left = static_cast<std::uint64_t>(size);
    } else {
        if (reply->contentLength == kHttpUnknownLength) {
            // Only the server's close ends such a body: the connection can carry no other reply.
            connection_->Disconnect();
            return;
        }
        if (reply->contentLength == 0) {
            return;
        }
        left = reply->contentLength;
    }
    char scrap[1024];
    std::string line;
    while (left > 0) {
        if (IsAborted()) {
            connection_->Disconnect();
            return;
        }
        // Not more than what is left is asked for: the bytes after it are the next chunk's size
        // line or the next reply.
        const std::size_t want =
            left < sizeof scrap ? static_cast<std::size_t>(left) : sizeof scrap;
        const std::int64_t got = ReadBodyBytes(scrap, want);
        if (got <= 0) {
            connection_->Disconnect();
            return;
        }
        left -= static_cast<std::uint64_t>(got);
        if (left == 0 && reply->chunked != 0) {
            // The line end after the chunk's data, then the next chunk's size.
            const std::int64_t size = ReadLine(line) ? ReadChunkSize() : -1;
            if (size < 0) {
                connection_->Disconnect();
                return;
            }
            left = static_cast<std::uint64_t>(size);
        }
    }
}

// Reads a chunk's size line and returns the size, or -1 if it is unusable. "1A;name=x" gives 1 *
// 16 + 10 = 26. For 0 the trailer has been read too, so the stream then stands after the whole
// body.
std::int64_t CHttpTransport::ReadChunkSize() {
    std::string line;
    if (!ReadLine(line) || line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0]))) {
        return -1;
    }
    // Extensions (";name=value") and blanks after the digits are ignored.
    std::int64_t size = 0;
    for (const char c : line) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            break;
        }
        // Tested before the shift by one digit: INT64_MAX >> 4 times 16 plus 15 is exactly
        // INT64_MAX, so anything larger would overflow.
        if (size > (INT64_MAX >> 4)) {
            return -1;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        size = size * 16 + digit;
    }
    if (size == 0) {
        // The last chunk: its trailer ends with an empty line, within a head's bound.
        HeadBudget trailer{kHttpHeadLimit};
        while (ReadLine(line, &trailer) && !line.empty()) {
        }
        if (trailer.passed) {
            return -1;
        }
    }
    return size;
}

// Where a body goes: a destination file or an output buffer. Each step answers 0 or the
// engine's code for its failure.
class CHttpTransport::BodySink {
public:
    virtual ~BodySink() = default;
    // The order is Open, then TakePartial at most once, then Write for each piece of the body.
    virtual std::uint32_t Open() = 0;
    // The partial file's bytes, which come before the body of a 206.
    virtual std::uint32_t TakePartial(OsFile* partial, std::uint64_t size) = 0;
    virtual std::uint32_t Write(const unsigned char* data, std::size_t size) = 0;
};

// The arguments of one download as the caller passed them. The pointers are borrowed for the
// length of the call. DownloadFile and DownloadToBuffer fill it by position, so a new or moved
// field has to be changed in both lists.
struct CHttpTransport::DownloadArguments {
    const char* host;
    const char* pathPrefix;
    const char* fileName;
    const char* entityTag;
    const char* lastModified;
    const UPDATER_SETTINGS* settings;
    HttpReplyInfo* reply;
    // A negative value asks ReceiveBody to report the start of the transfer.
    std::int32_t flags;
    std::uint32_t progressId;
    bool spread;
    bool skipHead;
    const char* channel;
    const char* resumePath;
    // Negative when the length is not known.
    std::int64_t expectedLength;
    std::uint64_t sizeLimit;
};

namespace {

// Writes the body to a file. The open handle is stored through the caller's pointer and is not
// closed here, as DownloadFile needs the result of the close.
class HttpFileSink : public CHttpTransport::BodySink {
public:
    HttpFileSink(const char* path, OsFile** file) : path_(path), file_(file) {}

    // Creating empties a file that exists. The partial file is still open for reading at that
    // moment and is copied afterwards, so resumePath has to name a different file from the
    // destination.
    std::uint32_t Open() override {
        *file_ = path_ == nullptr ? nullptr
                                  : OpenFileCreatingFolder(path_, kHttpFileWrite, kOsCreateAlways,
                                                           kOpenCreateFolder);
        return *file_ != nullptr ? updater_result::kSuccess : updater_result::kFileOpenFailed;
    }
    std::uint32_t TakePartial(OsFile* partial, std::uint64_t size) override {
        unsigned char block[kHttpBodyBlock];
        while (size > 0) {
            // A partial file of 10,000 bytes is copied as 4096, 4096 and 1808. A shorter read than
            // asked for is a failure: the range was requested from the size measured earlier, so a
            // gap would shift the rest of the file.
            const std::uint64_t want = size < sizeof block ? size : sizeof block;
            if (OsFileRead(partial, block, want) != static_cast<std::int64_t>(want) ||
                OsFileWrite(*file_, block, want) != static_cast<std::int64_t>(want)) {
                return MapDiskFull(updater_result::kFileCopyFailed);
            }
            size -= want;
        }
        return updater_result::kSuccess;
    }
    std::uint32_t Write(const unsigned char* data, std::size_t size) override {
        return OsFileWrite(*file_, data, size) == static_cast<std::int64_t>(size)
                   ? updater_result::kSuccess
                   : MapDiskFull(updater_result::kFileWriteFailed);
    }

private:
    const char* path_;
    OsFile** file_;
};

class HttpBufferSink : public CHttpTransport::BodySink {
public:
    explicit HttpBufferSink(CBuffer* output) : output_(output) {}

    std::uint32_t Open() override {
        return output_ != nullptr ? updater_result::kSuccess : updater_result::kBufferTooSmall;
    }
    std::uint32_t TakePartial(OsFile* partial, std::uint64_t size) override {
        if (size == 0) {
            return updater_result::kSuccess;
        }
        // The partial file is read straight into the buffer's own storage, and ReleaseBuffer then
        // makes the bytes count as its content.
        void* room = output_->LockBufferForAdd(size);
        if (room == nullptr) {
            return updater_result::kOutOfMemory;
        }
        if (OsFileRead(partial, room, size) != static_cast<std::int64_t>(size)) {
            return updater_result::kFileReadFailed;
        }
        return output_->ReleaseBuffer(size) ? updater_result::kSuccess
                                            : updater_result::kBufferTooSmall;
    }
    std::uint32_t Write(const unsigned char* data, std::size_t size) override {
        return output_->AddToBuffer(data, size) < 0 ? updater_result::kOutOfMemory
                                                    : updater_result::kSuccess;
    }

private:
    CBuffer* output_;
};

// The inflate stream of a reply's content encoding, closed when it goes, and the bytes that
// one received block inflated to.
struct HttpBodyDecoder {
    // Runs for an unencoded body as well, for which no stream was opened.
    ~HttpBodyDecoder() { InflateClose(stream); }

    // Hands the sink what the bytes inflated to, piece by piece, also when the stream failed
    // after some; what follows the stream's end is not inflated.
    std::uint32_t Feed(const unsigned char* data, std::size_t size,
                       CHttpTransport::BodySink& sink) {
        // A received block of 4096 bytes makes eight pieces. The sink may refuse after any of
        // them, which stops the inflating there.
        for (std::size_t at = 0; at < size && !stream.ended; at += kHttpInflatePiece) {
            // Emptied for each piece, so the sink gets new bytes once and the memory held stays at
            // one piece's output.
            inflated.Empty();
            const std::uint32_t result =
                InflateBlock(stream, data + at, std::min(kHttpInflatePiece, size - at), inflated);
            // The output is written before the inflate result is looked at, so a failure of the
            // sink is the one reported if both fail.
            if (inflated.GetLength() > 0) {
                if (const std::uint32_t written =
                        sink.Write(inflated.GetData(), inflated.GetLength());
                    written != updater_result::kSuccess) {
                    return written;
                }
            }
            if (result != updater_result::kSuccess) {
                return result;
            }
        }
        return updater_result::kSuccess;
    }

    UpdaterInflateStream stream;
    CBuffer inflated;
};

// ReceiveBody passes the reply's encoding to InflateOpen as the stream format without translating
// it, so the numbers have to match.
static_assert(kHttpEncodingGzip == kInflateGzip && kHttpEncodingDeflate == kInflateZlib);

// A sink that keeps at most `limit` bytes: the partial file or a write that would take it
// past the limit is refused whole (0x1101), before any of it reaches the sink.
class HttpLimitedSink : public CHttpTransport::BodySink {
public:
    HttpLimitedSink(CHttpTransport::BodySink& sink, std::uint64_t limit)
        : sink_(sink), limit_(limit) {}

    std::uint32_t Open() override { return sink_.Open(); }
    std::uint32_t TakePartial(OsFile* partial, std::uint64_t size) override {
        if (const std::uint32_t taken = take(size); taken != updater_result::kSuccess) {
            return taken;
        }
        return sink_.TakePartial(partial, size);
    }
    std::uint32_t Write(const unsigned char* data, std::size_t size) override {
        if (const std::uint32_t taken = take(size); taken != updater_result::kSuccess) {
            return taken;
        }
        return sink_.Write(data, size);
    }

private:
    std::uint32_t take(std::uint64_t size) {
        // kept_ does not exceed limit_, so the subtraction cannot wrap, while kept_ + size might.
        // With a limit of 100 and 90 kept, 10 more bytes pass and 11 are refused.
        if (size > limit_ - kept_) {
            return updater_result::kModuleFileRefused;
        }
        kept_ += size;
        return updater_result::kSuccess;
    }

    // Held by reference, so the wrapped sink has to outlive this one; ReceiveBody keeps both for
    // one call.
    CHttpTransport::BodySink& sink_;
    std::uint64_t limit_;
    std::uint64_t kept_ = 0;
};

}  // namespace

// Downloads to a file, continuing from resumePath if that holds the first part. After a failure
// the destination may exist with part of the body; nothing here removes it.
std::uint32_t CHttpTransport::DownloadFile(const char* host, const char* pathPrefix,
                                           const char* fileName, const char* destinationPath,
                                           const char* entityTag, const char* lastModified,
                                           const UPDATER_SETTINGS* settings, HttpReplyInfo* reply,
                                           std::int32_t flags, std::uint32_t progressId,
                                           bool spread, bool skipHead, const char* channel,
                                           const char* resumePath, std::int64_t expectedLength,
                                           std::uint64_t sizeLimit) {
    const DownloadArguments arguments{
        host,       pathPrefix, fileName, entityTag, lastModified, settings,       reply,    flags,
        progressId, spread,     skipHead, channel,   resumePath,   expectedLength, sizeLimit};
    // May be set even when the receive fails, for example when the body breaks off. The condition
    // below therefore closes the file before it looks at the result.
    OsFile* destination = nullptr;
    std::uint32_t result = ReceiveToFile(arguments, destinationPath, &destination);
    // The stream holds back what it buffers: a full disk may show only when it is closed, and
    // a file cut short must not count as downloaded.
    if (destination != nullptr && OsFileClose(destination) != 0 &&
        result == updater_result::kSuccess) {
        result = MapDiskFull(updater_result::kFileWriteFailed);
    }
    return result;
}

// Downloads into a buffer. Bytes are added to what output already holds, and after a failure those
// received so far remain in it.
std::uint32_t CHttpTransport::DownloadToBuffer(
    const char* host, const char* pathPrefix, const char* fileName, CBuffer* output,
    const char* entityTag, const char* lastModified, const UPDATER_SETTINGS* settings,
    HttpReplyInfo* reply, std::int32_t flags, std::uint32_t progressId, bool spread, bool skipHead,
    const char* channel, const char* resumePath, std::int64_t expectedLength,
    std::uint64_t sizeLimit) {
    const DownloadArguments arguments{
        host,       pathPrefix, fileName, entityTag, lastModified, settings,       reply,    flags,
        progressId, spread,     skipHead, channel,   resumePath,   expectedLength, sizeLimit};
    return ReceiveToBuffer(arguments, output);
}

std::uint32_t CHttpTransport::ReceiveToFile(const DownloadArguments& arguments,
                                            const char* destinationPath, OsFile** destination) {
    HttpFileSink sink(destinationPath, destination);
    return ReceiveBody(arguments, sink);
}

std::uint32_t CHttpTransport::ReceiveToBuffer(const DownloadArguments& arguments, CBuffer* output) {
    HttpBufferSink sink(output);
    return ReceiveBody(arguments, sink);
}

// Sends the request, decides whether the reply continues the partial file, and moves the body
// through the decoder and the limit into the destination. The same code serves files and buffers,
// since the sink is the one part that differs.
std::uint32_t CHttpTransport::ReceiveBody(const DownloadArguments& arguments,
                                          BodySink& destination) {
    HttpReplyInfo* reply = arguments.reply;
    if (reply == nullptr) {
        return updater_result::kInvalidArgument;
    }
    // Opened before the first request so that the request, a second one after a 416 and the body
    // all run against one deadline.
    const TransferScope transfer(*this);
    // A file of the expected length is no longer than it.
    std::uint64_t limit = arguments.sizeLimit;
    // With 5000 bytes expected and a size limit of one million the limit becomes 5000. An unknown
    // length, being negative, leaves the size limit in force.
    if (arguments.expectedLength >= 0 &&
        static_cast<std::uint64_t>(arguments.expectedLength) < limit) {
        limit = static_cast<std::uint64_t>(arguments.expectedLength);
    }
    HttpLimitedSink sink(destination, limit);
    reply->chunked = 0;
    int keepAlive = 1;

    struct PartialFile {
        OsFile* file = nullptr;
        std::uint64_t size = 0;
        void Close() {
            OsFileClose(file);
            file = nullptr;
            size = 0;
        }
        ~PartialFile() { Close(); }
    } partial;
    if (arguments.resumePath != nullptr && arguments.resumePath[0] != '\0') {
        partial.file = OsFileOpen(arguments.resumePath, nullptr, kHttpFileRead, kOsOpenExisting);
        const std::int64_t size = partial.file != nullptr ? OsFileGetSize(partial.file) : -1;
        // A partial file that cannot be opened or measured is treated as absent: its size stays 0
        // and the whole file is requested.
        if (size < 0) {
            partial.Close();
        } else {
            partial.size = static_cast<std::uint64_t>(size);
        }
    }

    auto request = [&](std::uint64_t rangeStart) {
        // Set again for each request because the previous one replaced it with the server's
        // answer.
        keepAlive = 1;
        return Request(arguments.host, arguments.pathPrefix, arguments.fileName,
                       arguments.entityTag, arguments.lastModified, arguments.settings, reply,
                       &keepAlive, arguments.spread, arguments.skipHead, arguments.channel,
                       rangeStart, arguments.expectedLength);
    };
    std::uint32_t result = request(partial.size);
    if (result == updater_result::kRangeNotSatisfiable) {
        // The partial file is no part of what the server holds now: the whole file again.
        partial.Close();
        result = request(0);
    }
    if (result != updater_result::kSuccess) {
        if (keepAlive == 0) {
            connection_->Disconnect();
        }
        return result;
    }

    // Used once a reply's body may be partly unread: the connection and the bytes received ahead
    // are given up together. A cancel is reported as such whatever step it disturbed.
    auto fail = [this](std::uint32_t code) {
        Disconnect();
        return IsAborted() ? updater_result::kCancelled : code;
    };
    // A stated length past the limit is refused before the destination is opened (or
    // truncated).
    const bool continued = partial.file != nullptr && reply->status == 206;
    // With a limit of 1000 and 600 bytes in the partial file, a stated length of 400 passes and
    // 401 is refused. The stated length of an encoded or chunked reply says nothing about the
    // file's size; there HttpLimitedSink stops the excess while it arrives.
    if (reply->contentLength != kHttpUnknownLength && reply->chunked == 0 &&
        reply->contentEncoding == kHttpEncodingIdentity && replyHasBody(reply->status, kModeGet) &&
        reply->contentLength + (continued ? partial.size : 0) > limit) {
        return fail(updater_result::kModuleFileRefused);
    }
    if (const std::uint32_t opened = sink.Open(); opened != updater_result::kSuccess) {
        return fail(opened);
    }
    const UPDATER_SETTINGS* settings = arguments.settings;
    if (arguments.flags < 0) {
        ReportTransferStarted(settings, arguments.progressId);
    }
    HttpBodyDecoder decoder;
    const bool decoding = reply->contentEncoding != kHttpEncodingIdentity;
    if (decoding && InflateOpen(decoder.stream, reply->contentEncoding, nullptr) != 0) {
        return fail(updater_result::kBodyDecodeFailed);
    }
    if (continued) {
        if (const std::uint32_t taken = sink.TakePartial(partial.file, partial.size);
            taken != updater_result::kSuccess) {
            return fail(taken);
        }
        // The partial bytes count as received from the start, and progress gets them in one step,
        // so both add up to the whole file at the end.
        reply->resumedFrom = partial.size;
        reply->received = partial.size;
        ReportFileProgress(settings, arguments.fileName, partial.size, arguments.progressId);
    }
    // Closed whether it was used or not, so the file is not held open during the receive.
    partial.Close();

    // The body's framing: chunks, a known length counted down, or bytes until the server
    // closes. A 204 has none.
    const bool bodiless = !replyHasBody(reply->status, kModeGet);
    const bool chunked = !bodiless && reply->chunked != 0;
    const bool untilClose = !bodiless && !chunked && reply->contentLength == kHttpUnknownLength;
    std::uint64_t left = 0;
    if (chunked) {
        const std::int64_t size = ReadChunkSize();
        if (size < 0) {
            return fail(updater_result::kConnectionLost);
        }
        left = static_cast<std::uint64_t>(size);
    } else if (!untilClose && !bodiless) {
        left = reply->contentLength;
    }
    // True at once for a reply without a body, a stated length of 0 or a first chunk of size 0.
    // The destination has been opened by then, so an empty file is still created.
    bool done = !untilClose && left == 0;
    unsigned char block[kHttpBodyBlock];
    std::string line;
    while (!done) {
        // Clamped because the field has 32 bits while a chunk's size may have more.
        reply->chunkLeft = static_cast<std::int32_t>(left < INT32_MAX ? left : INT32_MAX);
        // Reading stops at the end of the chunk or body, so framing lines and a following reply do
        // not end up in the file.
        const std::size_t want =
            untilClose || left > sizeof block ? sizeof block : static_cast<std::size_t>(left);
        const std::int64_t got = ReadBodyBytes(block, want);
        // Zero means that the server closed. That is the regular end for a body without a length;
        // with chunks or a stated length still owed, the file is incomplete.
        if (got == 0) {
            if (untilClose) {
                break;
            }
            return fail(updater_result::kConnectionLost);
        }
        // Looked at before the error, since an abort can make the receive fail and should be
        // reported as a cancel.
        if (IsAborted()) {
            return fail(updater_result::kCancelled);
        }
        if (got < 0) {
            return fail(updater_result::kConnectionLost);
        }
        const auto count = static_cast<std::size_t>(got);
        // Counts bytes as they came over the connection. For an encoded body this differs from
        // what the sink was given, which is the inflated size.
        reply->received += count;
        const std::uint32_t written =
            decoding ? decoder.Feed(block, count, sink) : sink.Write(block, count);
        if (written != updater_result::kSuccess) {
            return fail(written);
        }
        ReportFileProgress(settings, arguments.fileName, count, arguments.progressId);
        if (untilClose) {
            continue;
        }
        // Cannot wrap: want was bounded by left, so count is not larger than it.
        left -= count;
        if (left > 0) {
            continue;
        }
        if (!chunked) {
            done = true;
            continue;
        }
        // The line end after the chunk's data, then the next chunk's size.
        const std::int64_t size = ReadLine(line) ? ReadChunkSize() : -1;
        if (size < 0) {
            return fail(updater_result::kConnectionLost);
        }
        left = static_cast<std::uint64_t>(size);
        // A size of 0 is the last chunk, and ReadChunkSize has read the trailer with it, so
        // nothing of this body is left on the connection.
        done = left == 0;
    }
    reply->chunkLeft = 0;
    // A body whose framing ended but whose encoded stream did not is cut short: what was
    // written is not the file.
    if (decoding && !decoder.stream.ended) {
        return fail(updater_result::kBodyDecodeFailed);
    }
    if (connection_->IsConnected()) {
        // Whatever the server sent past the body's end would only spoil the next reply.
        DropReceived();
        connection_->Receive(block, sizeof block, 0);
    }
    // Exchange left the connection open for the body although the server does not keep it, so it
    // is closed now.
    if (keepAlive == 0) {
        connection_->Disconnect();
    }
    return updater_result::kSuccess;
}
