#include "ETWMonitorCommon/transport/HttpReply.h"

#include <locale>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"

namespace {

struct ReplyStatusText {
    std::int32_t status;
    std::string_view line;
    // Title and heading of the stock page; empty for statuses that have no page of their own.
    std::string_view title;
    std::string_view heading;
};

// Some lines say HTTP/1.1, as the peers that read them have always seen.
constexpr ReplyStatusText kReplyStatusTexts[] = {
    {102, "HTTP/1.0 102 Processing\r\n", "Processing", "Processing"},
    {200, "HTTP/1.0 200 OK\r\n", "", ""},
    {201, "HTTP/1.0 201 Created\r\n", "Created", "Created"},
    {202, "HTTP/1.0 202 Accepted\r\n", "Accepted", "Accepted"},
    {204, "HTTP/1.0 204 No Content\r\n", "", ""},
    {300, "HTTP/1.0 300 Multiple Choices\r\n", "Multiple Choices", "Multiple Choices"},
    {301, "HTTP/1.0 301 Moved Permanently\r\n", "Moved Permanently", "Moved Permanently"},
    {302, "HTTP/1.0 302 Moved Temporarily\r\n", "Moved Temporarily", "Moved Temporarily"},
    {304, "HTTP/1.0 304 Not Modified\r\n", "Not Modified", "Not Modified"},
    {400, "HTTP/1.0 400 Bad Request\r\n", "Bad Request", "Bad Request"},
    {401, "HTTP/1.0 401 Unauthorized\r\n", "Unauthorized", "Unauthorized"},
    {403, "HTTP/1.0 403 Forbidden\r\n", "Forbidden", "Forbidden"},
    {404, "HTTP/1.0 404 Not Found\r\n", "Not Found", "Not Found"},
    {405, "", "Not allowed", "Not allowed"},
    {408, "HTTP/1.1 408 Request Timeout\r\n", "", ""},
    {409, "HTTP/1.1 409 Conflict\r\n", "Conflict", "Conflict"},
    {410, "HTTP/1.1 410 Gone\r\n", "", ""},
    {429, "HTTP/1.0 429 Too Many Requests\r\n", "Too many requests", "too many requests"},
    {501, "HTTP/1.0 501 Not Implemented\r\n", "Not Implemented", "Not Implemented"},
    {502, "HTTP/1.0 502 Bad Gateway\r\n", "Bad Gateway", "Bad Gateway"},
    {503, "HTTP/1.0 503 Service Unavailable\r\n", "Service Unavailable", "Service Unavailable"},
    {504, "HTTP/1.0 504 Gateway Timeout\r\n", "", ""},
};
constexpr std::string_view kInternalErrorLine = "HTTP/1.0 500 Internal Server Error\r\n";

const ReplyStatusText* findReplyStatus(std::int32_t status) {
    for (const auto& entry : kReplyStatusTexts) {
        if (entry.status == status) {
            return &entry;
        }
    }
    return nullptr;
}

std::string_view replyStatusLine(std::int32_t status) {
    const auto* entry = findReplyStatus(status);
    return entry != nullptr && !entry->line.empty() ? entry->line : kInternalErrorLine;
}

std::string stockReplyBody(std::int32_t status) {
    if (status == 200 || status == 204) {
        return {};
    }
    const auto* entry = findReplyStatus(status);
    std::string_view title = "Internal Server Error";
    std::string_view heading = title;
    std::int32_t shown = 500;
    if (entry != nullptr && !entry->title.empty()) {
        title = entry->title;
        heading = entry->heading;
        shown = status;
    }
    return fmt::format("<html><head><title>{}</title></head><body><h1>{} {}</h1></body></html>",
                       title, shown, heading);
}

HttpReply withReplyContentType(HttpReply reply, std::string_view type) {
    reply.headers().emplace_back("Content-Type", type);
    return reply;
}

// RFC 6266 filename parameter: a quoted string with '"' and '\' escaped. Control characters
// have no form inside a quoted string; CR and LF would end the header and start another.
std::string quotedAttachmentFileName(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            throw std::invalid_argument("attachment file name contains a control character");
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const std::locale locale;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) {
            return false;
        }
    }
    return true;
}

HttpReply::HttpReply() : content_(1) {}

HttpReply::HttpReply(std::int32_t status, std::string content) : status_(status) {
    content_.push_back(std::move(content));
    updateContentLength();
}

HttpReply HttpReply::stockReply(std::int32_t status) {
    return withReplyContentType(HttpReply(status, stockReplyBody(status)), "text/html");
}

HttpReply HttpReply::htmlReply(std::int32_t status, std::string content) {
    return withReplyContentType(HttpReply(status, std::move(content)), "text/html");
}

HttpReply HttpReply::jsonReply(std::int32_t status, std::string content) {
    return withReplyContentType(HttpReply(status, std::move(content)), "application/json");
}

HttpReply HttpReply::jsonReply(std::string content) {
    return jsonReply(200, std::move(content));
}

HttpReply HttpReply::compressedJsonReply(std::string content, std::uint64_t uncompressedLength) {
    HttpReply reply = jsonReply(200, std::move(content));
    reply.headers_.emplace_back("Content-Encoding", "deflate");
    reply.headers_.emplace_back("HV-Uncompressed-Length", std::to_string(uncompressedLength));
    return reply;
}

HttpReply HttpReply::attachmentReply(std::string_view fileName, std::string content, bool xml) {
    std::string disposition = "attachment; filename=" + quotedAttachmentFileName(fileName);
    HttpReply reply = withReplyContentType(HttpReply(200, std::move(content)),
                                           xml ? "text/xml" : "application/zip");
    reply.headers_.emplace_back("Content-Disposition", std::move(disposition));
    return reply;
}

void HttpReply::setContent(const std::string& content) {
    setContent(std::string(content));
}

void HttpReply::setContent(std::string&& content) {
    if (content_.empty()) {
        content_.push_back(std::move(content));
    } else {
        content_.front() = std::move(content);
    }
    updateContentLength();
}

void HttpReply::setContent(std::vector<std::string>&& pieces) {
    content_ = std::move(pieces);
    updateContentLength();
}

void HttpReply::updateContentLength() {
    const std::size_t total = std::accumulate(
        content_.begin(), content_.end(), std::size_t{0},
        [](std::size_t sum, const std::string& piece) { return sum + piece.size(); });
    for (auto& [name, value] : headers_) {
        if (headerNameEquals(name, "Content-Length")) {
            value = std::to_string(total);
            return;
        }
    }
    headers_.emplace_back("Content-Length", std::to_string(total));
}

bool HttpReply::replaceHeader(std::string_view name, std::string& value) {
    for (auto& header : headers_) {
        if (headerNameEquals(header.first, name)) {
            header.second.swap(value);
            return true;
        }
    }
    return false;
}

std::vector<std::string> HttpReply::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers_) {
        if (headerNameEquals(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

std::vector<std::string> HttpReply::cookies() const {
    std::vector<std::string> result;
    for (const auto& value : headerValues("Set-Cookie")) {
        result.push_back(value.substr(0, value.find(';')));
    }
    return result;
}

std::unique_ptr<std::istream> HttpReply::contentStream() const {
    return std::make_unique<std::istringstream>(content_.empty() ? std::string()
                                                                 : content_.front());
}

std::string HttpReply::contentAsString() const {
    std::string text;
    for (const auto& piece : content_) {
        text += piece;
    }
    return text;
}

std::shared_ptr<JsonValue> HttpReply::contentAsJson() const {
    std::istringstream in(content_.empty() ? std::string() : content_.front());
    return parseJson(in, true);
}

std::string HttpReply::headersAsText() const {
    std::string text;
    for (const auto& [name, value] : headers_) {
        if (!text.empty()) {
            text += '\n';
        }
        text += fmt::format("{}: {}", name, value);
    }
    return text;
}

std::vector<std::string_view> HttpReply::toBuffers() const {
    static constexpr std::string_view kSeparator = ": ";
    static constexpr std::string_view kLineEnd = "\r\n";
    std::vector<std::string_view> buffers;
    buffers.reserve(2 + headers_.size() * 4 + content_.size());
    buffers.push_back(replyStatusLine(status_));
    for (const auto& [name, value] : headers_) {
        buffers.insert(buffers.end(), {name, kSeparator, value, kLineEnd});
    }
    buffers.push_back(kLineEnd);
    buffers.insert(buffers.end(), content_.begin(), content_.end());
    return buffers;
}
