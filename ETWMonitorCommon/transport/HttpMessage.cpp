#include "ETWMonitorCommon/transport/HttpMessage.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

namespace http {
namespace {

const std::string kAbsentHttpHeaderValue;

}  // namespace

const char* Error::what() const noexcept {
    return http_errno_description(static_cast<http_errno>(number_));
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
    const int common = ::strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (common != 0) {
        return common;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

const char* methodName(MethodCode method) {
    return http_method_str(static_cast<http_method>(method));
}

Message::Message(http_parser_type type, const Configuration& configure) {
    settings_.on_message_begin = &Message::onMessageBegin;
    settings_.on_header_field = &Message::onHeaderField;
    settings_.on_header_value = &Message::onHeaderValue;
    settings_.on_headers_complete = &Message::onHeadersComplete;
    settings_.on_message_complete = &Message::onMessageComplete;
    if (configure) {
        configure(settings_);
    }
    resetParser(type);
}

void Message::resetParser(http_parser_type type) {
    http_parser_init(&parser_, type);
    parser_.data = this;
}

std::size_t Message::feed(const char* data, std::size_t length) {
    std::size_t consumed = http_parser_execute(&parser_, &settings_, data, length);
    const auto error = HTTP_PARSER_ERRNO(&parser_);
    if (error == HPE_PAUSED) {
        http_parser_pause(&parser_, 0);
        // The pause leaves the byte that ended the header block or the message unconsumed;
        // one more byte moves the parser past it.
        if (consumed < length && !complete_) {
            consumed += http_parser_execute(&parser_, &settings_, data + consumed, 1);
        }
        return consumed;
    }
    if (error != HPE_OK && consumed < length) {
        throw Error(static_cast<std::int32_t>(error));
    }
    return consumed;
}

bool Message::shouldKeepAlive() const {
    return http_should_keep_alive(&parser_) != 0;
}

const std::string& Message::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (equalIgnoreCase(key, name)) {
            return value;
        }
    }
    return kAbsentHttpHeaderValue;
}

void Message::rewind() {
    complete_ = false;
    headersComplete_ = false;
    announcedLength_.reset();
    headers_.clear();
    currentName_.clear();
    currentValue_.clear();
    inValue_ = false;
}

void Message::clear() {
    headers_.clear();
}

void Message::storePendingHeader() {
    if (inValue_) {
        headers_.emplace(std::move(currentName_), std::move(currentValue_));
    }
    currentName_.clear();
    currentValue_.clear();
    inValue_ = false;
}

int Message::onMessageBegin(http_parser* parser) {
    of(parser).complete_ = false;
    return 0;
}

int Message::onHeaderField(http_parser* parser, const char* at, std::size_t length) {
    Message& message = of(parser);
    if (message.inValue_) {
        message.storePendingHeader();
    }
    message.currentName_.append(at, length);
    return 0;
}

int Message::onHeaderValue(http_parser* parser, const char* at, std::size_t length) {
    Message& message = of(parser);
    message.currentValue_.append(at, length);
    message.inValue_ = true;
    return 0;
}

int Message::onHeadersComplete(http_parser* parser) {
    Message& message = of(parser);
    message.storePendingHeader();
    message.headersComplete_ = true;
    // The parser counts the length down as the body passes: it is read here, before any.
    message.announcedLength_.reset();
    if ((parser->flags & F_CONTENTLENGTH) != 0 && (parser->flags & F_CHUNKED) == 0) {
        message.announcedLength_ = parser->content_length;
    }
    http_parser_pause(parser, 1);
    return 0;
}

int Message::onMessageComplete(http_parser* parser) {
    Message& message = of(parser);
    message.complete_ = true;
    message.storePendingHeader();
    http_parser_pause(parser, 1);
    return 0;
}

Request::Request(const Configuration& configure)
    : Message(HTTP_REQUEST, [&configure](http_parser_settings& settings) {
          settings.on_url = &Request::onUrl;
          if (configure) {
              configure(settings);
          }
      }) {}

void Request::rewind() {
    Message::rewind();
    target_.clear();
    resetParser(HTTP_REQUEST);
}

void Request::clear() {
    Message::clear();
    std::string().swap(target_);
}

int Request::onUrl(http_parser* parser, const char* at, std::size_t length) {
    static_cast<Request&>(of(parser)).target_.append(at, length);
    return 0;
}

Response::Response(const Configuration& configure) : Message(HTTP_RESPONSE, configure) {}

void Response::rewind() {
    Message::rewind();
    resetParser(HTTP_RESPONSE);
}

BufferedMessage<Response>::BufferedMessage(const Configuration& configure)
    : Response([&configure](http_parser_settings& settings) {
          extra_configuration(settings);
          if (configure) {
              configure(settings);
          }
      }) {}

void BufferedMessage<Response>::rewind() {
    body_.clear();
    bodyOverLimit_ = false;
    Response::rewind();
}

void BufferedMessage<Response>::clear() {
    std::string().swap(body_);
    bodyOverLimit_ = false;
    Response::clear();
}

void BufferedMessage<Response>::extra_configuration(http_parser_settings& settings) {
    settings.on_body = &BufferedMessage<Response>::on_body;
}

int BufferedMessage<Response>::on_body(http_parser* parser, const char* at, std::size_t length) {
    auto& message = static_cast<BufferedMessage<Response>&>(of(parser));
    const std::size_t room =
        message.bodyLimit_ - std::min(message.bodyLimit_, message.body_.size());
    if (length > room) {
        message.bodyOverLimit_ = true;
        length = room;
    }
    message.body_.append(at, length);
    return 0;
}

void MessageHead::fromMessage(const Message& message) {
    if (!message.headersComplete()) {
        return;
    }
    majorVersion = message.majorVersion();
    minorVersion = message.minorVersion();
    flags = message.flags();
    headers.clear();
    // The multimap keeps same-name lines in arrival order, so emplace keeps the first.
    for (const auto& [name, value] : message.headers()) {
        headers.emplace(name, value);
    }
}

std::string MessageHead::versionText() const {
    char text[32];
    std::snprintf(text, sizeof text, "HTTP/%d.%d", majorVersion, minorVersion);
    return text;
}

std::string MessageHead::headersText() const {
    std::string text;
    for (const auto& [name, value] : headers) {
        text.append(name).append(": ").append(value).append("\r\n");
    }
    return text;
}

void RequestHead::fromMessage(const Request& request) {
    if (!request.headersComplete()) {
        return;
    }
    MessageHead::fromMessage(request);
    method = request.method();
    target = request.target();
}

std::string RequestHead::requestLine() const {
    std::string line = methodName(method);
    line.append(" ").append(target).append(" ").append(versionText()).append("\r\n");
    return line;
}

std::string RequestHead::toString() const {
    return requestLine() + headersText() + "\r\n";
}

}  // namespace http
