#pragma once
// The update engine's own HTTP/1.1 client over a CTcpProtocol or CSslProtocol connection
// (given at construction, not owned). It sends GET requests, each optionally preceded by a
// HEAD, for one file below one host, directly or through the settings' proxy (an absolute
// URI for plain HTTP, a CONNECT tunnel for TLS), reads the reply's status line and headers
// into an HttpReplyInfo and maps the status to the engine's result codes. The body of a
// successful GET stays for the caller of Request (ReadBodyBytes); DownloadFile and
// DownloadToBuffer read it (chunked, gzip or deflate, resumed from a partial file).
// With a certificate folder, a TLS connection checks each server through the cached trust
// lists and then the platform (ServerChainCheck.h); a refused server answers 0x2111, through
// a proxy's tunnel as well. A tunnel carries the requests of the server it was opened to
// only: a request for another host or port closes it and opens another, with its own CONNECT
// and certificate check.
//
// Retries: a connection lost before the reply's end is tried three times in all; a reply
// that asks to bypass caches makes the request run at most ten times. A proxy that cannot be
// reached or resolved, with the settings' retry-without-proxy flag, latches direct
// connections until ClearState.
//
// A kept connection carries the next request only once the last reply has ended: the body of
// a reply that is not the caller's (an error's, a redirect's, one asked for again) is read
// and discarded, chunked or by its length, and one that only the server's close could end
// closes the connection instead, as do bytes waiting after a reply without a body.
//
// A reply's head is read in blocks, and may hold 80 KiB in all (so may the trailer of a
// chunked body): a longer one closes the connection and answers 0x2102, as a head that cannot
// be read. The bytes that came after the head stay with the transport for the body; the head
// of a proxy's answer to CONNECT alone is read byte by byte, since the tunnel's first bytes
// after it are the server's.
//
// Each transfer (a Request, a DownloadFile or a DownloadToBuffer, with its retries and the
// HEAD before its GET) ends by a deadline (UpdateTransferLimits.h), and by the run's when one
// is set and comes first: every wait of the connection is cut to it, and once it has passed
// the transfer closes the connection and answers 0x2105, tried no more.
//
// A transport serves one request at a time; the abort flag (ITransport) is the only state
// another thread writes, and every loop reads it: an aborted request closes the connection
// and answers 0x2107.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/ModuleContainers.h"
#include "update/transport/ITransport.h"

class CBuffer;
class CTcpProtocol;
struct OsFile;
struct UPDATER_SETTINGS;

// Authentication schemes of a reply's challenge.
inline constexpr std::uint32_t kHttpAuthNone = 0;
inline constexpr std::uint32_t kHttpAuthBasic = 1;
inline constexpr std::uint32_t kHttpAuthDigestMd5 = 2;
inline constexpr std::uint32_t kHttpAuthDigestSha256 = 3;
inline constexpr std::uint32_t kHttpAuthDigestSha512_256 = 4;

// Content encodings of a reply.
inline constexpr std::uint32_t kHttpEncodingIdentity = 0;
inline constexpr std::uint32_t kHttpEncodingGzip = 1;
inline constexpr std::uint32_t kHttpEncodingDeflate = 2;

inline constexpr std::uint32_t kHttpUnknownLength = 0xFFFFFFFF;

// The size limit of a download that has none of its own.
inline constexpr std::uint64_t kHttpNoSizeLimit = UINT64_MAX;

// What an exchange read of the reply's head; zeroed at the start of every exchange.
struct HttpReplyInfo {
    std::uint32_t status;
    std::uint32_t authScheme;     // kHttpAuth*
    char challenge[1024];         // the chosen challenge after its scheme word
    std::uint32_t contentLength;  // kHttpUnknownLength without a Content-Length
    std::uint32_t bypassCache;
    char location[1024];
    char lastModified[64];
    char entityTag[64];
    std::uint8_t chunked;
    std::int32_t chunkLeft;         // bytes left in the current chunk
    std::uint32_t contentEncoding;  // kHttpEncoding*
    // Set by the downloads once the reply's head was accepted: the bytes of a partial file
    // that a 206 continued, and those bytes with the body's (as sent, before decoding) that
    // came, also when the body broke off.
    std::uint64_t resumedFrom;
    std::uint64_t received;
};

// The authentication scheme of a challenge value ("Basic realm=...", "Digest ...").
std::uint32_t ParseAuthScheme(const char* value);

class CHttpTransport : public ITransport {
public:
    CHttpTransport(CTcpProtocol* connection, bool tls);

    // Host: a name or address, optionally ":port", an IPv6 address in brackets. The path
    // prefix begins and ends with "/". Empty validators send no conditional header. The
    // caller sets *keepAlive to 1; it stays 1 when the server keeps the connection. Range
    // start 0 asks for the whole file. 0 on success, else a result code. With an expected
    // length (not -1), a HEAD answered 200 with another Content-Length of an unencoded body
    // ends the request before its GET with 0x1101, the reply holding the HEAD's answer: a
    // file of another length is not the one asked for. A HEAD without a length, encoded, or
    // left out (`skipHead`) decides nothing.
    std::uint32_t Request(const char* host, const char* pathPrefix, const char* fileName,
                          const char* entityTag, const char* lastModified,
                          const UPDATER_SETTINGS* settings, HttpReplyInfo* reply, int* keepAlive,
                          bool spread, bool skipHead, const char* channel, std::uint64_t rangeStart,
                          std::int64_t expectedLength = -1);

    // Request's GET, then its body into the destination file (created, or truncated, with
    // its folder, only once the reply's head was accepted) or appended to the output buffer,
    // decoding chunked transfer and gzip or deflate content. A resume path names a partial
    // file of the same resource kept from an earlier try: its size is asked for as a range,
    // and on a 206 its bytes come first; a 416 asks again for the whole file. A negative
    // `flags` reports the transfer's start (code 2) before the body; each block received is
    // reported (code 3, under `progressId`, with the file name) by its size before decoding,
    // the partial file's bytes once first. The connection stays open afterwards only when the
    // server keeps it; every failure during the body closes it. 0, a code of Request, or
    // 0x1016 (destination not creatable), 2 (no output buffer), 0x1004 (body not decodable or
    // its encoded stream cut short), 0x101A and 0x1013 (partial file not copied or read),
    // 0x1017 and 0x1020 (write failed, disk full), 0x3101 (buffer cannot grow), 0x2105
    // (closed before the body's end), 0x2107 (aborted). The expected length is Request's.
    //
    // What the download keeps (the partial file's bytes and the body's, decoded) may come to
    // `sizeLimit` bytes, and with an expected length to no more than that: a reply that states
    // a longer unencoded body ends before the destination is opened, and a body that runs past
    // the limit ends before the bytes past it are kept, both with 0x1101.
    std::uint32_t DownloadFile(const char* host, const char* pathPrefix, const char* fileName,
                               const char* destinationPath, const char* entityTag,
                               const char* lastModified, const UPDATER_SETTINGS* settings,
                               HttpReplyInfo* reply, std::int32_t flags, std::uint32_t progressId,
                               bool spread, bool skipHead, const char* channel,
                               const char* resumePath, std::int64_t expectedLength = -1,
                               std::uint64_t sizeLimit = kHttpNoSizeLimit);
    std::uint32_t DownloadToBuffer(const char* host, const char* pathPrefix, const char* fileName,
                                   CBuffer* output, const char* entityTag, const char* lastModified,
                                   const UPDATER_SETTINGS* settings, HttpReplyInfo* reply,
                                   std::int32_t flags, std::uint32_t progressId, bool spread,
                                   bool skipHead, const char* channel, const char* resumePath,
                                   std::int64_t expectedLength = -1,
                                   std::uint64_t sizeLimit = kHttpNoSizeLimit);
    // Bytes of the body that a successful Request left for its caller: first those that came
    // with the head, then the connection's. As CTcpProtocol::Receive: the count, 0 when the
    // server closed, -1 on an error or time-out.
    std::int64_t ReadBodyBytes(void* buffer, std::size_t size);
    // One chunk-size line of a chunked body: its hexadecimal size, extensions ignored; after
    // the last chunk (0) its trailer is read to the empty line. -1 when the line cannot be
    // read or does not begin with a size, or the trailer runs past a head's bound: the body
    // cannot be framed any further.
    std::int64_t ReadChunkSize();

    // Where a download's body goes (a file or a buffer); defined with the downloads.
    class BodySink;

    void ClearState(bool clearUserAgent);
    void Disconnect();
    // The end of the run under way: no transfer of this transport lasts past it. None for
    // transfers bounded by their own deadline alone. ClearState leaves it.
    void SetRunDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Makes the connection check each server's chain through the trust lists cached in the
    // folder ("/" appended when missing) before the platform's verification decides
    // (ServerChainCheck.h). An empty folder leaves the trust lists out: the platform decides.
    void SetCertificateFolder(const char* folder);
    // Where the trust lists are fetched from ("http://" and a path; "ctl/<name>" is appended).
    // A deployment setting without a built-in value: unset, only cached lists count. A new
    // transport starts with the process's setting (SetDefaultPkiBaseUrl).
    void SetPkiBaseUrl(const char* url);
    // The PKI base URL of every transport made from now on; safe from any thread.
    static void SetDefaultPkiBaseUrl(const std::string& url);
    // The connection's verification callback: 0 accepts the chain. `context` is the transport.
    static std::int32_t VerifyServerChain(const void* chain, std::uint32_t length, void* context,
                                          std::uint32_t* status);

    bool IsTls() const { return tls_ != 0; }
    bool ViaProxy() const { return viaProxy_ != 0; }
    bool DirectConnectionLatched() const { return directLatch_ != 0; }
    const char* ServerHostName() const { return serverHost_.c_str(); }
    std::uint32_t CurrentPort() const { return currentPort_; }
    const char* CurrentHost() const { return currentHost_.c_str(); }
    const char* CertificateFolder() const { return certificateFolder_.c_str(); }
    const char* PkiBaseUrl() const { return pkiBaseUrl_.c_str(); }
    // The settings of the request under way (or the last one); null before the first.
    const UPDATER_SETTINGS* CurrentSettings() const { return settings_; }
    const nstd::basic_string<char>& UserAgent() const { return userAgent_; }

    // Modes of Exchange.
    static constexpr int kModeHead = 0;
    static constexpr int kModeGet = 1;
    static constexpr int kModeTunnel = 3;

private:
    // Sets the connection's deadline for the outermost transfer and clears it when that ends.
    class TransferScope;
    // What a reply's head may still take, and how it is read.
    struct HeadBudget {
        std::size_t left;
        bool byByte = false;  // one byte a receive: nothing past the head is taken
        bool passed = false;  // the head ran past its bound
    };

    struct Target {
        std::string host;
        std::uint32_t port = 0;
        std::string proxyUser;
        std::string proxyPassword;
    };

    std::uint32_t SendRequest(const std::string& host, const std::string& pathPrefix,
                              const std::string& fileName, const std::string& entityTag,
                              const std::string& lastModified, const std::string& serverUser,
                              const std::string& channel, const Target& proxy, HttpReplyInfo* reply,
                              int* keepAlive, bool spread, bool skipHead, std::uint64_t rangeStart,
                              std::int64_t expectedLength);
    struct DownloadArguments;
    std::uint32_t ReceiveToFile(const DownloadArguments& arguments, const char* destinationPath,
                                OsFile** destination);
    std::uint32_t ReceiveToBuffer(const DownloadArguments& arguments, CBuffer* output);
    std::uint32_t ReceiveBody(const DownloadArguments& arguments, BodySink& sink);
    void FetchUserAgent();
    std::uint32_t OpenTunnel(const Target& proxy, HttpReplyInfo* reply);
    // Answers a 407 with the target's proxy credentials, changing the request in place so
    // that later answers (a server's 401) keep the proxy's line.
    std::uint32_t ExchangeWithProxyAuth(std::string& request, HttpReplyInfo* reply,
                                        const Target& target, int* keepAlive, int mode);
    // Answer the challenge the reply recorded and send the request again (at most twice).
    // `proxy` answers a 407 on the open connection; otherwise the request goes again through
    // ExchangeWithProxyAuth, reopening the tunnel first for TLS through a proxy.
    std::uint32_t AuthenticateBasic(std::string& request, HttpReplyInfo* reply,
                                    const Target& target, bool proxy, const std::string& user,
                                    const std::string& password, int* keepAlive, int mode);
    std::uint32_t AuthenticateDigest(std::string& request, HttpReplyInfo* reply,
                                     const Target& target, bool proxy, const std::string& user,
                                     const std::string& password, int* keepAlive, int mode);
    std::uint32_t SendAuthenticated(std::string& request, HttpReplyInfo* reply,
                                    const Target& target, bool proxy, int* keepAlive, int mode);
    std::uint32_t Exchange(const std::string& request, HttpReplyInfo* reply, int* keepAlive,
                           int mode);
    // One line of the reply without its end: true read; false the connection ended or failed,
    // or the line would take the head past its budget (which then says so).
    bool ReadLine(std::string& line, HeadBudget* head = nullptr);
    // Refills the empty receive buffer with one receive of at most `room` bytes.
    bool FillReceived(std::size_t room);
    void DropReceived() { receivedStart_ = receivedEnd_ = 0; }
    // A failure's code, 0x2105 when the transfer's deadline has passed.
    std::uint32_t TimedOutOr(std::uint32_t code) const;
    // Reads and discards the body of a reply that has one and is not the caller's, chunked or
    // by its length; one that cannot be framed, or a failed read, closes the connection.
    void SkipBody(HttpReplyInfo* reply);
    void CloseOnStrayBytes();
    bool OpenTo(const Target& target) const;
    // Whether the open connection is a tunnel to the server of the request under way.
    bool TunnelLeadsToServer() const;
    // Connects to the current host and port, with the server's name as the TLS peer name.
    std::uint32_t ConnectToCurrent();

    CTcpProtocol* connection_;
    const UPDATER_SETTINGS* settings_ = nullptr;
    std::uint32_t currentPort_ = 0;
    std::string currentHost_;
    nstd::basic_string<char> userAgent_;
    std::string serverHost_;
    std::uint32_t serverPort_ = 0;
    // The server that a CONNECT on the open connection tunnelled to; empty when the
    // connection is no tunnel (cleared by every new connection).
    std::string tunnelHost_;
    std::uint32_t tunnelPort_ = 0;
    std::string certificateFolder_;
    std::string pkiBaseUrl_;
    std::uint8_t tls_;
    std::uint8_t viaProxy_ = 0;
    std::uint8_t directLatch_ = 0;
    std::uint8_t schemePreference_[5] = {0, 2, 4, 5, 6};
    // Bytes received past what the reply's reading has taken: [start, end) of the buffer.
    std::vector<char> received_;
    std::size_t receivedStart_ = 0;
    std::size_t receivedEnd_ = 0;
    std::optional<std::chrono::steady_clock::time_point> runDeadline_;
    int transferDepth_ = 0;
};
