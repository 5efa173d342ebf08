#include "ETWMonitorCommon/transport/HttpReplyReader.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "ETWMonitorCommon/transport/HttpMessage.h"
#include "ETWMonitorCommon/transport/SocketWrappers.h"

namespace utils {

namespace {

// Whether every line of a reply head ends in CR LF.
bool replyHeadLinesEndInCrLf(std::string_view head) {
    for (std::size_t at = 0; at < head.size(); ++at) {
        if (head[at] == '\r' && (at + 1 == head.size() || head[at + 1] != '\n')) {
            return false;
        }
        if (head[at] == '\n' && (at == 0 || head[at - 1] != '\r')) {
            return false;
        }
    }
    return true;
}

}  // namespace

HttpReplyReader::HttpReplyReader(ReadSome read, std::chrono::microseconds timeout)
    : read_(std::move(read)), deadline_(Clock::now() + timeout) {}

HttpReplyReader::HttpReplyReader(ISocketWrapper& socket, std::chrono::microseconds timeout)
    : HttpReplyReader([&socket](std::string& text, std::chrono::microseconds left,
                                std::size_t limit) { return socket.readSome(text, left, limit); },
                      timeout) {}

boost::system::error_code HttpReplyReader::readSome(std::size_t limit) {
    if (ended_ || text_.size() >= limit) {
        return {};
    }
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()),
                 std::chrono::microseconds(0));
    const boost::system::error_code error = read_(text_, left, limit);
    // A TLS peer's close notification ends the stream as eof; a TLS stream that merely stops
    // ends as truncated.
    if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) {
        ended_ = true;
        cutShort_ = error == boost::asio::ssl::error::stream_truncated;
        return {};
    }
    return error;
}

boost::system::error_code HttpReplyReader::readUpTo(std::size_t limit) {
    while (!ended_ && text_.size() < limit) {
        if (const boost::system::error_code error = readSome(limit)) {
            return error;
        }
    }
    if (text_.size() >= ISocketWrapper::kMaxResponseBytes) {
        return {EMSGSIZE, boost::system::generic_category()};
    }
    return {};
}

HttpReplyReader::Head HttpReplyReader::readHead(http::Response& head, std::size_t step,
                                                boost::system::error_code* error) {
    std::size_t offset = 0;
    while (!head.headersComplete()) {
        if (offset == text_.size()) {
            if (ended_) {
                return Head::Ended;
            }
            if (text_.size() >= kMaxReplyHeadBytes) {
                return Head::Malformed;
            }
            if (const boost::system::error_code failed =
                    readSome(std::min(text_.size() + step, kMaxReplyHeadBytes))) {
                *error = failed;
                return Head::ReadFailed;
            }
            continue;
        }
        std::size_t used = 0;
        try {
            used = head.feed(text_.data() + offset, text_.size() - offset);
        } catch (const http::Error&) {
            return Head::Malformed;
        }
        if (used == 0) {
            return Head::Malformed;
        }
        offset += used;
    }
    if (!replyHeadLinesEndInCrLf(std::string_view(text_.data(), offset))) {
        return Head::Malformed;
    }
    headEnd_ = offset;
    return Head::Complete;
}

}  // namespace utils
