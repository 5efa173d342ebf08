#pragma once
// One HTTP reply read from a connection in steps, all under one deadline, with its head parsed
// as it arrives. A peer cannot make the reader hold more than its caller allows: every read
// names the size the text may reach, and a head is read no further than kMaxReplyHeadBytes.
//
// The head ends where http-parser ends it, which is where the body starts. The parser, built
// lenient, also ends a line at a bare LF, takes any byte after a CR for its LF and skips empty
// lines before the status line; where it then ends the head is not where a reader of the lines
// would, and the body it implies may be bytes of the head or bytes after the message. So a
// head with a line not ended by CR LF is malformed here.
//
// The reader borrows the connection; one thread at a time. Failures are values, never
// exceptions.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

namespace http {
class Response;
}

namespace utils {

class ISocketWrapper;

// The longest reply head http-parser accepts (its own bound, measured: 81,920 bytes, empty
// lines before the status line included): a longer head fails as malformed either way, and
// one that never ends cannot make a reader read on.
inline constexpr std::size_t kMaxReplyHeadBytes = 80 * 1024;

class HttpReplyReader {
public:
    using Clock = std::chrono::steady_clock;
    // One read of the connection: appends what arrives to `text` without taking it past
    // `limit` bytes, within `timeout`; the read's error (the end of the stream included).
    using ReadSome = std::function<boost::system::error_code(
        std::string& text, std::chrono::microseconds timeout, std::size_t limit)>;

    enum class Head {
        Complete,
        // Not HTTP, a line not ended by CR LF, or no end within kMaxReplyHeadBytes.
        Malformed,
        // The peer closed before the head ended.
        Ended,
        // A read failed; its error went to the caller.
        ReadFailed,
    };

    HttpReplyReader(ReadSome read, std::chrono::microseconds timeout);
    // Reads the socket's data layer: the TLS stream of a TLS socket.
    HttpReplyReader(ISocketWrapper& socket, std::chrono::microseconds timeout);

    const std::string& text() const { return text_; }
    // The peer closed: nothing more will come.
    bool ended() const { return ended_; }
    // It closed a TLS stream without the close notification: anyone on the path can end a
    // stream so, and a body that runs to the end of the stream may have been cut short.
    bool cutShort() const { return cutShort_; }

    // One read, unless the text holds `limit` bytes already or the peer has closed. The end
    // of the stream is no error; a failed connection or the passed deadline is.
    boost::system::error_code readSome(std::size_t limit);
    // Reads until the text holds `limit` bytes or the peer has closed. A text that reaches
    // ISocketWrapper::kMaxResponseBytes, the bound of any response, is EMSGSIZE.
    boost::system::error_code readUpTo(std::size_t limit);

    // Reads until `head` has parsed the whole header block. Each read takes the text at most
    // `step` bytes further, so that no more than `step` - 1 bytes past the head are read.
    // After Complete, headEnd() is where the body starts and `head` is paused there: the body
    // may be fed to it from that offset. A failed read's error goes to `error`.
    Head readHead(http::Response& head, std::size_t step, boost::system::error_code* error);
    std::size_t headEnd() const { return headEnd_; }

private:
    ReadSome read_;
    Clock::time_point deadline_;
    std::string text_;
    std::size_t headEnd_ = 0;
    bool ended_ = false;
    bool cutShort_ = false;
};

}  // namespace utils
