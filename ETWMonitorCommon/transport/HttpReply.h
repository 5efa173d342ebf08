#pragma once
// One HTTP response in memory: a status, header lines in the order they were added (several
// with one name allowed) and a body kept as a list of pieces.
//
// The server connection fills one per exchange with what it received; the same record also
// builds outgoing replies (stock HTML pages, JSON, attachments) and lays them out for sending.
// Header names are looked up without regard to case (each character upper-cased through the
// global locale); nothing else is. "Content-Length" is refreshed by every content setter and
// counts the bytes of all pieces; direct edits of the header list do not refresh it.
//
// A value type without locking: one thread at a time.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class JsonValue;

class HttpReply {
public:
    using Header = std::pair<std::string, std::string>;
    using Headers = std::vector<Header>;

    // Status 500, no headers, one empty content piece.
    HttpReply();
    HttpReply(std::int32_t status, std::string content);

    // The stock HTML page of the status (its own status is kept even where the page says 500).
    static HttpReply stockReply(std::int32_t status);
    static HttpReply htmlReply(std::int32_t status, std::string content);
    static HttpReply jsonReply(std::int32_t status, std::string content);
    static HttpReply jsonReply(std::string content);
    // `content` is already deflated; the record compresses nothing.
    static HttpReply compressedJsonReply(std::string content, std::uint64_t uncompressedLength);
    // The file name is sent as an RFC 6266 quoted string ('"' and '\' escaped). A name with a
    // control character (CR and LF above all) cannot be carried in a header and throws
    // std::invalid_argument.
    static HttpReply attachmentReply(std::string_view fileName, std::string content, bool xml);

    std::int32_t status() const { return status_; }
    void setStatus(std::int32_t status) { status_ = status; }

    Headers& headers() { return headers_; }
    const Headers& headers() const { return headers_; }

    // Replaces the first piece (the others stay).
    void setContent(const std::string& content);
    void setContent(std::string&& content);
    // Replaces every piece.
    void setContent(std::vector<std::string>&& pieces);
    void updateContentLength();

    // Swaps the value of the first header named `name` with `value`; false (and nothing
    // added) when there is none.
    bool replaceHeader(std::string_view name, std::string& value);
    std::vector<std::string> headerValues(std::string_view name) const;
    // Every "Set-Cookie" value up to its first ';'.
    std::vector<std::string> cookies() const;

    // A stream over a copy of the first piece.
    std::unique_ptr<std::istream> contentStream() const;
    std::string contentAsString() const;
    // The first piece as a JSON document (array or object); the reader's exceptions pass.
    std::shared_ptr<JsonValue> contentAsJson() const;
    // "Name: value" lines joined by "\n", for debug logs.
    std::string headersAsText() const;
    // The wire form: status line, header lines, empty line, content pieces. The ranges point
    // into this record and into constant tables: the record must outlive them and stay
    // unchanged while they are used.
    std::vector<std::string_view> toBuffers() const;

private:
    Headers headers_;
    std::vector<std::string> content_;
    std::int32_t status_ = 500;
};

// Header-name equality of the record: same length and equal after upper-casing each
// character through the global locale.
bool headerNameEquals(std::string_view a, std::string_view b);
