#pragma once
// HTTP/1.x messages over http-parser, and request heads laid out as request text.
//
// A parsed message (`Request`, `Response`, `BufferedMessage<Response>`) is fed the bytes of a
// connection as they arrive. It collects the header lines into a multimap and pauses the parser
// at the end of the header block and at the end of the message, so one `feed` returns early
// there (having consumed at most one byte past that point): callers feed the rest in further
// calls until `complete()` or the input is used up. Feeding zero bytes tells the parser that
// the connection ended, which completes a response whose body runs to the end of the stream.
//
// Deviations from the parser's raw callback stream, on purpose:
// - a header line with an empty value is kept (with the empty value), so its name is never
//   glued to the next header's name;
// - `rewind` forgets the previous message's headers, so lookups on the next message on the
//   same connection see only that message's lines.
//
// The parser state points back at the message: a message is neither copied nor moved.
// Parse errors surface only as `http::Error` from `feed`. One thread at a time.

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// A parse error: http-parser's error number and its description.
class Error : public std::exception {
public:
    explicit Error(std::int32_t number) : number_(number) {}
    std::int32_t number() const { return number_; }
    const char* what() const noexcept override;

private:
    std::int32_t number_;
};

// Case-insensitive comparison of byte strings (the C library's strncasecmp, then length).
int compareIgnoreCase(std::string_view a, std::string_view b);
inline bool equalIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareIgnoreCase(a, b) == 0;
}
inline bool lessIgnoreCase(std::string_view a, std::string_view b) {
    return compareIgnoreCase(a, b) < 0;
}
inline bool lessEqualIgnoreCase(std::string_view a, std::string_view b) {
    return compareIgnoreCase(a, b) <= 0;
}
inline bool greaterIgnoreCase(std::string_view a, std::string_view b) {
    return compareIgnoreCase(a, b) > 0;
}
inline bool greaterEqualIgnoreCase(std::string_view a, std::string_view b) {
    return compareIgnoreCase(a, b) >= 0;
}

// The parser's message flag bits.
enum class MessageFlag : std::uint32_t {
    Chunked = F_CHUNKED,
    KeepAlive = F_CONNECTION_KEEP_ALIVE,
    Close = F_CONNECTION_CLOSE,
    Trailing = F_TRAILING,
    Upgrade = F_UPGRADE,
    SkipBody = F_SKIPBODY,
};

class MessageFlags {
public:
    constexpr MessageFlags() = default;
    constexpr explicit MessageFlags(std::uint32_t bits) : bits_(bits) {}
    constexpr MessageFlags(MessageFlag flag) : bits_(static_cast<std::uint32_t>(flag)) {}

    constexpr std::uint32_t bits() const { return bits_; }
    constexpr bool test(MessageFlag flag) const {
        return (bits_ & static_cast<std::uint32_t>(flag)) != 0;
    }
    constexpr MessageFlags& set(MessageFlag flag) {
        bits_ |= static_cast<std::uint32_t>(flag);
        return *this;
    }
    constexpr MessageFlags& clear(MessageFlag flag) {
        bits_ &= ~static_cast<std::uint32_t>(flag);
        return *this;
    }
    friend constexpr MessageFlags operator|(MessageFlags a, MessageFlags b) {
        return MessageFlags(a.bits_ | b.bits_);
    }
    friend constexpr bool operator==(MessageFlags, MessageFlags) = default;

private:
    std::uint32_t bits_ = 0;
};

// http-parser's method numbers; codes without a name here are still valid values.
enum class MethodCode : std::int32_t {
    Delete = HTTP_DELETE,
    Get = HTTP_GET,
    Head = HTTP_HEAD,
    Post = HTTP_POST,
    Put = HTTP_PUT,
    Connect = HTTP_CONNECT,
    Options = HTTP_OPTIONS,
    Trace = HTTP_TRACE,
    Copy = HTTP_COPY,
    Lock = HTTP_LOCK,
    Mkcol = HTTP_MKCOL,
    Move = HTTP_MOVE,
    Propfind = HTTP_PROPFIND,
    Proppatch = HTTP_PROPPATCH,
    Unlock = HTTP_UNLOCK,
    Report = HTTP_REPORT,
    Mkactivity = HTTP_MKACTIVITY,
    Checkout = HTTP_CHECKOUT,
    Merge = HTTP_MERGE,
    MSearch = HTTP_MSEARCH,
    Notify = HTTP_NOTIFY,
    Subscribe = HTTP_SUBSCRIBE,
    Unsubscribe = HTTP_UNSUBSCRIBE,
    Patch = HTTP_PATCH,
};

// The library's method text ("GET", "M-SEARCH"); "<unknown>" for a number it does not know.
const char* methodName(MethodCode method);

class Message {
public:
    using Headers = std::multimap<std::string, std::string>;
    // Installs further callbacks before the parser starts.
    using Configuration = std::function<void(http_parser_settings&)>;

    virtual ~Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // The number of bytes consumed; fewer than `length` when the parser paused at the end of
    // the header block or of the message. Throws Error when the bytes are not HTTP.
    std::size_t feed(const char* data, std::size_t length);
    std::size_t feed(std::string_view data) { return feed(data.data(), data.size()); }

    bool complete() const { return complete_; }
    bool headersComplete() const { return headersComplete_; }
    std::uint16_t majorVersion() const { return parser_.http_major; }
    std::uint16_t minorVersion() const { return parser_.http_minor; }
    MessageFlags flags() const { return MessageFlags(parser_.flags); }
    bool shouldKeepAlive() const;
    // The body length that the head announced, as the parser read it, once the header block is
    // complete; none without a Content-Length, and none for a chunked body, whose length the
    // parser ignores.
    std::optional<std::uint64_t> announcedLength() const { return announcedLength_; }

    // The first header, in map order, whose name equals `name` without regard to case; the
    // empty text when there is none.
    const std::string& header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return !header(name).empty(); }
    const Headers& headers() const { return headers_; }

    // Readies the message for the next one on the same connection.
    virtual void rewind();
    // Drops all headers.
    virtual void clear();

protected:
    Message(http_parser_type type, const Configuration& configure);
    void resetParser(http_parser_type type);
    static Message& of(http_parser* parser) { return *static_cast<Message*>(parser->data); }

    http_parser_settings settings_{};
    http_parser parser_{};

private:
    void storePendingHeader();
    static int onMessageBegin(http_parser* parser);
    static int onHeaderField(http_parser* parser, const char* at, std::size_t length);
    static int onHeaderValue(http_parser* parser, const char* at, std::size_t length);
    static int onHeadersComplete(http_parser* parser);
    static int onMessageComplete(http_parser* parser);

    std::string currentName_;
    std::string currentValue_;
    // A value callback came since the last name fragment: the next name starts a new header.
    bool inValue_ = false;
    Headers headers_;
    std::optional<std::uint64_t> announcedLength_;
    bool complete_ = false;
    bool headersComplete_ = false;
};

class Request : public Message {
public:
    explicit Request(const Configuration& configure = {});

    MethodCode method() const { return static_cast<MethodCode>(parser_.method); }
    const char* methodName() const { return http::methodName(method()); }
    const std::string& target() const { return target_; }
    bool upgrade() const { return parser_.upgrade != 0; }

    void rewind() override;
    void clear() override;

private:
    static int onUrl(http_parser* parser, const char* at, std::size_t length);

    std::string target_;
};

class Response : public Message {
public:
    explicit Response(const Configuration& configure = {});

    std::uint16_t statusCode() const { return static_cast<std::uint16_t>(parser_.status_code); }

    void rewind() override;
};

template <class Base>
class BufferedMessage;

// A response that also keeps its body.
template <>
class BufferedMessage<Response> : public Response {
public:
    explicit BufferedMessage(const Configuration& configure = {});

    const std::string& body() const { return body_; }
    // Body bytes beyond `limit` are dropped and bodyOverLimit() turns true; a peer cannot make
    // the reader hold more than it asked for. Kept across rewind and clear.
    void setBodyLimit(std::size_t limit) { bodyLimit_ = limit; }
    bool bodyOverLimit() const { return bodyOverLimit_; }

    void rewind() override;
    void clear() override;

    static void extra_configuration(http_parser_settings& settings);
    static int on_body(http_parser* parser, const char* at, std::size_t length);

private:
    std::string body_;
    std::size_t bodyLimit_ = static_cast<std::size_t>(-1);
    bool bodyOverLimit_ = false;
};

// The version, flags and headers of an outgoing message. Headers are unique by exact name
// and laid out in ascending byte order of their names.
struct MessageHead {
    std::int32_t majorVersion = 1;
    std::int32_t minorVersion = 0;
    MessageFlags flags;
    std::map<std::string, std::string> headers;

    // Copies version, flags and headers (the first of several same-name lines wins) when the
    // message's header block is complete; otherwise changes nothing.
    void fromMessage(const Message& message);
    // "HTTP/1.1"
    std::string versionText() const;
    // "Name: value\r\n" per header.
    std::string headersText() const;
};

struct RequestHead : MessageHead {
    MethodCode method = MethodCode::Get;
    std::string target;

    void setMethod(MethodCode value) { method = value; }
    void setTarget(std::string value) { target = std::move(value); }
    void setMajorVersion(std::int32_t value) { majorVersion = value; }
    void setMinorVersion(std::int32_t value) { minorVersion = value; }

    // Also copies the method and the target.
    void fromMessage(const Request& request);
    // "GET /path HTTP/1.0\r\n"
    std::string requestLine() const;
    // The request line, the header lines and the empty line.
    std::string toString() const;
};

}  // namespace http
