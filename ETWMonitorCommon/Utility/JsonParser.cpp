#include "ETWMonitorCommon/Utility/JsonParser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FloatingFromChars.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"

namespace {

constexpr int kEof = -1;
// Values being parsed at once, the root counted as 1; reaching this many is an error.
constexpr std::uint16_t kDepthLimit = 256;
// Objects with more members than this are sorted every time.
constexpr std::uint32_t kRememberedNames = 64;

constexpr const char* kBadNumber = "a bad number";
constexpr const char* kUnpairedSurrogate = "an unpaired UTF-16 surrogate in an escaped char";

enum class Token : std::uint8_t {
    BeginObject = 0,
    EndObject = 1,
    BeginArray = 2,
    EndArray = 3,
    String = 4,
    Number = 5,
    True = 6,
    False = 7,
    Null = 8,
    Comma = 9,
    Colon = 10,
    EndOfInput = 11,
};

// White space between tokens, for the hot loops.
constexpr std::array<bool, 256> kAsciiSpace = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        table[c] = true;
    }
    return table;
}();

// What the character after a backslash stands for: the named controls, and every other
// character itself ('"', '\\' and '/' among them).
constexpr std::array<char, 256> kEscapedMeaning = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = static_cast<char>(c);
    }
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    table['b'] = '\b';
    table['f'] = '\f';
    return table;
}();

// The token of each one-character mark: brackets, separators and the opening quotation
// mark; kNoToken for every other byte.
constexpr std::uint8_t kNoToken = 0xFF;
constexpr std::array<std::uint8_t, 256> kPunctuation = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNoToken);
    table['{'] = static_cast<std::uint8_t>(Token::BeginObject);
    table['}'] = static_cast<std::uint8_t>(Token::EndObject);
    table['['] = static_cast<std::uint8_t>(Token::BeginArray);
    table[']'] = static_cast<std::uint8_t>(Token::EndArray);
    table['"'] = static_cast<std::uint8_t>(Token::String);
    table[','] = static_cast<std::uint8_t>(Token::Comma);
    table[':'] = static_cast<std::uint8_t>(Token::Colon);
    return table;
}();

bool isSpace(int c) {
    // Bytes from 0x80 up are the C library's to classify under the process's locale.
    return c < 0x80 ? kAsciiSpace[c] : std::isspace(c) != 0;
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Control characters other than tab to carriage return are never accepted; DEL only
// inside strings.
bool isForbidden(int c, bool inString) {
    if (c == kEof) {
        return false;
    }
    return (c == 0x7F && !inString) || (c < 0x20 && (c < 0x09 || c > 0x0D));
}

// The text of line `n` and the offset of its first character, read from the start of the
// input through `next` (which gives kEof at the end).
template <class Next>
std::pair<std::string, std::uint64_t> readLineText(Next&& next, std::uint64_t n) {
    std::uint64_t offset = 0;
    int c = 0;
    for (std::uint64_t feeds = 0; n >= 2 && feeds < n - 1;) {
        if ((c = next()) == kEof) {
            break;
        }
        ++offset;
        feeds += c == '\n';
    }
    std::string text;
    while ((c = next()) != kEof && c != '\n') {
        text.push_back(static_cast<char>(c));
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return {std::move(text), offset};
}

class MemorySource {
public:
    static constexpr bool kContiguous = true;

    explicit MemorySource(std::string_view text)
        : begin_(text.data()), cursor_(text.data()), end_(text.data() + text.size()) {}

    int peek() const { return cursor_ < end_ ? static_cast<unsigned char>(*cursor_) : kEof; }
    void advance() { ++cursor_; }
    const char* cursor() const { return cursor_; }
    const char* end() const { return end_; }
    void skip(std::size_t count) { cursor_ += count; }

    std::uint64_t size() const { return static_cast<std::uint64_t>(end_ - begin_); }
    std::string excerpt(std::uint64_t offset, std::size_t length) const {
        const std::string_view all(begin_, size());
        return offset < all.size() ? std::string(all.substr(offset, length)) : std::string();
    }
    std::pair<std::string, std::uint64_t> lineText(std::uint64_t n) const {
        const char* p = begin_;
        return readLineText([&] { return p < end_ ? static_cast<unsigned char>(*p++) : kEof; }, n);
    }

private:
    const char* begin_;
    const char* cursor_;
    const char* end_;
};

// Reads through the stream's buffer: its inline get area makes a character a pointer
// bump, where istream::get would build a sentry per character.
class StreamSource {
public:
    static constexpr bool kContiguous = false;

    explicit StreamSource(std::istream& in) : buffer_(in.rdbuf()) {
        if (buffer_ != nullptr && in.good()) {
            start_ = buffer_->pubseekoff(0, std::ios::cur, std::ios::in);
        } else {
            buffer_ = nullptr;
        }
    }

    int peek() const {
        if (buffer_ == nullptr) {
            return kEof;
        }
        const auto c = buffer_->sgetc();
        return c == std::char_traits<char>::eof() ? kEof : c;
    }
    void advance() { buffer_->sbumpc(); }

    std::uint64_t size() const {
        return withRewind([&]() -> std::uint64_t {
            const auto last = buffer_->pubseekoff(0, std::ios::end, std::ios::in);
            return last == std::streampos(-1) ? 0 : static_cast<std::uint64_t>(last - start_);
        });
    }
    std::string excerpt(std::uint64_t offset, std::size_t length) const {
        return withRewind([&] {
            std::string text;
            if (buffer_->pubseekpos(start_ + std::streamoff(offset), std::ios::in) ==
                std::streampos(-1)) {
                return text;
            }
            for (int c; text.size() < length && (c = nextRaw()) != kEof;) {
                text.push_back(static_cast<char>(c));
            }
            return text;
        });
    }
    std::pair<std::string, std::uint64_t> lineText(std::uint64_t n) const {
        return withRewind([&] {
            if (buffer_->pubseekpos(start_, std::ios::in) == std::streampos(-1)) {
                return std::pair<std::string, std::uint64_t>();
            }
            return readLineText([&] { return nextRaw(); }, n);
        });
    }

private:
    int nextRaw() const {
        const auto c = buffer_->sbumpc();
        return c == std::char_traits<char>::eof() ? kEof : c;
    }

    // Runs `read` (which may move the read position) and puts the position back; without
    // a seekable stream there is nothing to read back.
    template <class Read>
    auto withRewind(Read&& read) const -> decltype(read()) {
        if (buffer_ == nullptr || start_ == std::streampos(-1)) {
            return {};
        }
        const auto here = buffer_->pubseekoff(0, std::ios::cur, std::ios::in);
        auto result = read();
        buffer_->pubseekpos(here, std::ios::in);
        return result;
    }

    std::streambuf* buffer_;
    std::streampos start_ = std::streampos(-1);
};

}  // namespace

// Every node of one parse comes from one arena: a chain of chunks that grows from 4 KiB
// to 1 MiB each, where making a node is a bump of a pointer and freeing one is nothing.
// The arena counts its live nodes and gives its chunks back when the last one dies, so a
// document's memory lives exactly as long as its last value (a few of its largest chunks
// may be kept as spares, below); the arena owns no node, so there is no cycle.
//
// What it saves (norvs_bench, release, one core, 1 MiB documents, measured with the C
// library told to keep freed memory): parsing event records takes 0.56 and nested
// containers 0.67 of the time they take with one heap block per node, and writing the
// parsed records back 0.6 to 0.8, the nodes lying side by side. What it costs with the C
// library's defaults: chunks this large go back to the system once they are free, and
// every document then starts on fresh pages; on the build machine parsing became about
// 3 (records) and 3.7 (nested) times slower.
//
// The count is the arena's own rather than a std::shared_ptr held by each node's allocator:
// the control block copies its allocator several times per node made and destroyed, each
// copy an atomic operation; that took about 15 % (records) and 20 % (nested) longer.
class JsonDocumentArena {
public:
    // The parse's own hold, large enough that nodes dying while the parse runs (a failed
    // parse drops what it built) cannot bring the count to zero before the parse has
    // added the nodes it made.
    static constexpr std::uint64_t kParseHold = std::uint64_t{1} << 62;

    JsonDocumentArena() = default;
    JsonDocumentArena(const JsonDocumentArena&) = delete;
    JsonDocumentArena& operator=(const JsonDocumentArena&) = delete;

    // Only the parsing thread makes nodes, so their count is a plain one until the parse
    // ends.
    void* allocate(std::size_t size) {
        ++made_;
        return allocateStorage(size);
    }

    // Memory that no node counts: the storage of a container made in this parse, which
    // lives as long as its container's node.
    void* allocateStorage(std::size_t size) {
        // After the parse, any thread may hold the document: a container that grows then
        // must have left the arena (leaveJsonArena).
        assert(parsing_);
        size = (size + kAlignment - 1) & ~(kAlignment - 1);
        if (static_cast<std::size_t>(end_ - cursor_) < size) {
            grow(size);
        }
        void* result = cursor_;
        cursor_ += size;
        return result;
    }

    // A node died, on any thread.
    void release() noexcept;

    // `count` nodes died; the last one takes the arena with it.
    void drop(std::uint64_t count) noexcept {
        if (live_.fetch_sub(count, std::memory_order_acq_rel) == count) {
            delete this;
        }
    }

    // The parse is over: its hold becomes the nodes it made.
    void endParse() noexcept {
        parsing_ = false;
        drop(kParseHold - made_);
    }

private:
    // Every node and vector entry aligns to 8 bytes or less; 16 would add a word to every
    // node.
    static constexpr std::size_t kAlignment = 8;
    static constexpr std::size_t kFirstChunk = 4 << 10;
    static constexpr std::size_t kLargestChunk = 1 << 20;

    struct Chunk {
        Chunk* previous;
        std::size_t bytes;
    };

    // Chunks kept for the next documents, process-wide: up to 16 of the largest size
    // (16 MiB) and one of each smaller size (1 MiB less 4 KiB). Without the largest ones every
    // document starts on fresh pages (see above); measured like the rest, parsing records
    // then takes 0.61 and nested 0.66 of the time of one heap block per node with the C
    // library's defaults. The C library itself keeps more than this: a nested document
    // parsed into one block per node leaves its 26 MB of nodes in the C library's free
    // lists when it dies. The smaller ones spare every document the allocations of its
    // first chunks (a small document's only allocation), which also made the C library
    // sort its free lists at every parse: parsing the strings document went from 1.40 to
    // 1.70 times boost.json's speed (norvs_bench, one core, medians of 15 runs).
    class JsonArenaSpares {
    public:
        // False when the chunk is not of a kept size or its size has spares enough.
        static bool put(void* chunk, std::size_t bytes) {
            const std::size_t size = sizeClass(bytes);
            if (size == kSizes) {
                return false;
            }
            auto& spares = instance();
            const std::lock_guard<std::mutex> lock(spares.mutex_);
            auto& kept = spares.kept_[size];
            if (kept.count == kept.chunks.size() || (size + 1 < kSizes && kept.count == 1)) {
                return false;
            }
            kept.chunks[kept.count++] = chunk;
            return true;
        }
        static void* take(std::size_t bytes) {
            const std::size_t size = sizeClass(bytes);
            if (size == kSizes) {
                return nullptr;
            }
            auto& spares = instance();
            const std::lock_guard<std::mutex> lock(spares.mutex_);
            auto& kept = spares.kept_[size];
            return kept.count == 0 ? nullptr : kept.chunks[--kept.count];
        }

    private:
        // The chunk sizes of the arena's growth, from kFirstChunk to kLargestChunk.
        static constexpr std::size_t kSizes = 9;
        static_assert(kFirstChunk << (kSizes - 1) == kLargestChunk);

        // kSizes for a size the arena's growth does not make.
        static std::size_t sizeClass(std::size_t bytes) {
            for (std::size_t size = 0; size < kSizes; ++size) {
                if (bytes == kFirstChunk << size) {
                    return size;
                }
            }
            return kSizes;
        }
        static JsonArenaSpares& instance() {
            static JsonArenaSpares spares;
            return spares;
        }

        struct Kept {
            std::array<void*, 16> chunks{};
            std::size_t count = 0;
        };
        std::mutex mutex_;
        std::array<Kept, kSizes> kept_{};
    };

    ~JsonDocumentArena() {
        while (chunks_ != nullptr) {
            Chunk* previous = chunks_->previous;
            if (!JsonArenaSpares::put(chunks_, chunks_->bytes)) {
                ::operator delete(chunks_);
            }
            chunks_ = previous;
        }
    }

    void grow(std::size_t size) {
        nextChunk_ = chunks_ == nullptr ? kFirstChunk : std::min(nextChunk_ * 2, kLargestChunk);
        const std::size_t bytes = std::max(nextChunk_, size + sizeof(Chunk));
        void* spare = JsonArenaSpares::take(bytes);
        auto* chunk = static_cast<Chunk*>(spare != nullptr ? spare : ::operator new(bytes));
        chunk->bytes = bytes;
        chunk->previous = chunks_;
        chunks_ = chunk;
        cursor_ = reinterpret_cast<char*>(chunk + 1);
        end_ = reinterpret_cast<char*>(chunk) + bytes;
    }

    std::atomic<std::uint64_t> live_{kParseHold};
    std::uint64_t made_ = 0;
    bool parsing_ = true;
    Chunk* chunks_ = nullptr;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    std::size_t nextChunk_ = 0;
};

namespace {

// The nodes that died on this thread inside a JsonReleaseBatch and are not yet counted off
// their arena: those of one arena at a time.
struct DeferredReleases {
    JsonDocumentArena* arena = nullptr;
    std::uint64_t count = 0;
    std::uint32_t batches = 0;

    void flush() noexcept {
        if (arena != nullptr) {
            arena->drop(count);
            arena = nullptr;
            count = 0;
        }
    }
};

thread_local DeferredReleases tDeferredReleases;

}  // namespace

// A node's count may wait: the arena goes only when its count reaches zero, so a count
// held back keeps its memory a little longer, never shorter. The container whose
// children die in the batch is itself still counted until after the batch ends.
//
// What it saves: in a profile of parsing and dropping event records (norvs_bench, one
// core), an atomic step per node had a tenth of the samples; the batches have 2 %.
void JsonDocumentArena::release() noexcept {
    DeferredReleases& deferred = tDeferredReleases;
    if (deferred.batches == 0) {
        drop(1);
        return;
    }
    if (deferred.arena != this) {
        deferred.flush();
        deferred.arena = this;
    }
    ++deferred.count;
}

JsonReleaseBatch::JsonReleaseBatch() noexcept {
    ++tDeferredReleases.batches;
}

JsonReleaseBatch::~JsonReleaseBatch() {
    DeferredReleases& deferred = tDeferredReleases;
    if (--deferred.batches == 0) {
        deferred.flush();
    }
}

void* allocateJsonArenaStorage(JsonDocumentArena* arena, std::size_t bytes) {
    return arena->allocateStorage(bytes);
}

// The parser's key to the objects it has ordered and checked itself, which are not checked
// a second time: parsing the records document took 7 % fewer instructions (callgrind).
class JsonParserAccess {
public:
    static JsonObject::CheckedOrder checkedOrder() { return {}; }
};

namespace {

// Made only by the parser, for std::allocate_shared: one allocation per node.
template <class T>
class JsonNodeAllocator {
public:
    using value_type = T;

    explicit JsonNodeAllocator(JsonDocumentArena* arena) : arena_(arena) {}
    template <class U>
    JsonNodeAllocator(const JsonNodeAllocator<U>& other) : arena_(other.arena_) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 8, "the document arena aligns to 8 bytes");
        return static_cast<T*>(arena_->allocate(n * sizeof(T)));
    }
    void deallocate(T*, std::size_t) noexcept { arena_->release(); }

    template <class U>
    bool operator==(const JsonNodeAllocator<U>& other) const {
        return arena_ == other.arena_;
    }
    template <class U>
    bool operator!=(const JsonNodeAllocator<U>& other) const {
        return arena_ != other.arena_;
    }

private:
    template <class U>
    friend class JsonNodeAllocator;
    JsonDocumentArena* arena_;
};

template <class Source>
class Parser final : public JsonParserErrorContext {
public:
    Parser(Source& source, bool caseSensitive) : source_(source), caseSensitive_(caseSensitive) {}
    // Nodes still held by the parse die after this, with its member stacks.
    ~Parser() { arena_->endParse(); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    std::shared_ptr<JsonValue> parseDocument() {
        std::uint64_t tokenLine = 0;
        const Token token = nextToken(tokenLine);
        auto root = parseValue(token, tokenLine);
        if (!root->isArray() && !root->isObject()) {
            fail("A valid JSON document must be either an array or an object");
        }
        return root;
    }

    std::uint64_t position() const override { return position_; }
    std::uint64_t line() const override { return line_; }
    std::pair<std::string, std::uint64_t> lineText(std::uint64_t n) const override {
        return source_.lineText(n);
    }

private:
    template <class Node, class... Args>
    std::shared_ptr<Node> makeNode(Args&&... args) const {
        return std::allocate_shared<Node>(JsonNodeAllocator<Node>(arena_),
                                          std::forward<Args>(args)...);
    }

    [[noreturn]] void fail(const std::string& message) const {
        throw JsonParserError(this, message);
    }

    [[noreturn]] void failForbidden(int c, std::uint64_t position) const {
        const std::uint64_t size = source_.size();
        throw JsonParserError(
            line_,
            fmt::format("A forbidden character was found in a body: position {}, code 0x{:02X}, "
                        "JSON start: \"{}\", char.surroundings: \"{}\", JSON end: \"{}\"",
                        position, c, source_.excerpt(0, 32),
                        source_.excerpt(position < 33 ? 0 : position - 33, 65),
                        source_.excerpt(size < 32 ? 0 : size - 32, 32)));
    }

    // The next character without taking it; a forbidden one fails as if it had been read.
    int peekChecked(bool inString) const {
        const int c = source_.peek();
        if (isForbidden(c, inString)) {
            failForbidden(c, position_ + 1);
        }
        return c;
    }

    // Takes a character that peekChecked gave. Reading the end of input counts as a read.
    void consume(int c) {
        ++position_;
        if (c != kEof) {
            source_.advance();
            line_ += c == '\n';
        }
    }

    int read(bool inString) {
        const int c = peekChecked(inString);
        consume(c);
        return c;
    }

    Token nextToken(std::uint64_t& tokenLine) {
        if constexpr (Source::kContiguous) {
            if (const auto token = nextPlainToken(tokenLine)) {
                return *token;
            }
        }
        return nextCheckedToken(tokenLine);
    }

    Token nextCheckedToken(std::uint64_t& tokenLine) {
        int c = peekChecked(false);
        while (c != kEof && isSpace(c)) {
            consume(c);
            c = peekChecked(false);
        }
        tokenLine = line_;
        if (c == '-' || isDigit(c)) {
            return Token::Number;  // left in place for the number reader
        }
        consume(c);
        if (c != kEof && kPunctuation[c] != kNoToken) {
            return static_cast<Token>(kPunctuation[c]);
        }
        switch (c) {
            case kEof:
                return Token::EndOfInput;
            case 't':
                expectLetters("rue");
                return Token::True;
            case 'f':
                expectLetters("alse");
                return Token::False;
            case 'n':
                expectLetters("ull");
                return Token::Null;
            default:
                fail(fmt::format("'{}' - an unrecognized token", static_cast<char>(c)));
        }
    }

    // The common case of text in place: ASCII blanks, then punctuation, a string or a
    // number. Anything else is left to the general path, from the first byte that is not
    // a blank, so that it is checked and counted the one way.
    std::optional<Token> nextPlainToken(std::uint64_t& tokenLine) {
        const char* p = source_.cursor();
        const char* const end = source_.end();
        std::uint64_t feeds = 0;
        for (; p < end; ++p) {
            if (*p == '\n') {
                ++feeds;
            } else if (*p != ' ' && *p != '\t' && *p != '\r') {
                break;
            }
        }
        // Separate stores on purpose: added as one pair (as the compiler vectorised them),
        // the pair's load waited on the store of the position just before it. In a profile
        // of parsing event records a third of this function's samples fell on that load,
        // and the function's share of all samples went from 30 to 18 %.
        if (const auto blanks = static_cast<std::size_t>(p - source_.cursor()); blanks != 0) {
            source_.skip(blanks);
            position_ += blanks;
            if (feeds != 0) {
                line_ += feeds;
            }
        }
        if (p == end) {
            return std::nullopt;
        }
        tokenLine = line_;
        if (const std::uint8_t mark = kPunctuation[static_cast<unsigned char>(*p)];
            mark != kNoToken) {
            source_.skip(1);
            ++position_;
            return static_cast<Token>(mark);
        }
        if (*p == '-' || isDigit(*p)) {
            return Token::Number;  // left in place for the number reader
        }
        return std::nullopt;
    }

    void expectLetters(const char* rest) {
        for (; *rest != '\0'; ++rest) {
            if (read(false) != *rest) {
                fail("an unrecognized token");
            }
        }
    }

    std::shared_ptr<JsonValue> parseValue(Token token, std::uint64_t tokenLine) {
        if (++depth_ >= kDepthLimit) {
            fail("maximum nesting depth exceeded");
        }
        std::shared_ptr<JsonValue> value;
        switch (token) {
            case Token::BeginObject:
                value = parseObject(tokenLine);
                break;
            case Token::BeginArray:
                value = parseArray(tokenLine);
                break;
            case Token::String: {
                std::string text;
                readString(text);
                value = makeNode<JsonString>(tokenLine, std::move(text));
                break;
            }
            case Token::Number:
                value = readNumber(tokenLine);
                break;
            case Token::True:
                value = makeNode<JsonValue>(JsonValue::True, tokenLine);
                break;
            case Token::False:
                value = makeNode<JsonValue>(JsonValue::False, tokenLine);
                break;
            case Token::Null:
                value = makeNode<JsonValue>(JsonValue::Null, tokenLine);
                break;
            default:
                fail("an unexpected token. a value expected");
        }
        --depth_;
        return value;
    }

    // Members are gathered in document order on a stack shared by all open objects and
    // sorted once when the object closes, which keeps a large object at n log n. A
    // duplicate name is reported where its value ended, as if it had been found there.
    std::shared_ptr<JsonValue> parseObject(std::uint64_t objectLine) {
        const std::size_t base = pending_.size();
        std::uint64_t tokenLine = 0;
        Token token = nextToken(tokenLine);
        if (token == Token::EndObject) {
            return makeNode<JsonObject>(objectLine, caseSensitive_);
        }
        for (;;) {
            if (token == Token::EndOfInput) {
                fail("end of file before end of the object");
            }
            if (token != Token::String) {
                fail("an unexpected token. A field name expected");
            }
            // The name is read into its place; the member's value may add members of
            // its own behind it, so the place is found again by its index.
            const std::size_t slot = pending_.size();
            readString(pending_.emplace_back().name);
            if (nextToken(tokenLine) != Token::Colon) {
                fail("an unexpected token. ':' expected");
            }
            token = nextToken(tokenLine);
            auto value = parseValue(token, tokenLine);
            PendingMember& member = pending_[slot];
            member.value = std::move(value);
            member.position = position_;
            member.line = line_;
            member.index = slot - base;
            token = nextToken(tokenLine);
            if (token == Token::EndObject) {
                return finishObject(objectLine, base);
            }
            if (token == Token::EndOfInput) {
                fail("end of file before end of the object");
            }
            if (token != Token::Comma) {
                fail("an unexpected token. ',' expected");
            }
            token = nextToken(tokenLine);
            if (token == Token::EndObject) {
                fail("an unexpected '}'. A next field name expected");
            }
        }
    }

    // The names are ordered through a list of their places, which moves four bytes per
    // step instead of a pending member, and the case-sensitive order is compared inline:
    // together they took sorting from a sixth of parsing event records to a few per cent.
    std::shared_ptr<JsonValue> finishObject(std::uint64_t objectLine, std::size_t base) {
        const JsonKeyLess less{caseSensitive_};
        PendingMember* const members = pending_.data() + base;
        const auto count = static_cast<std::uint32_t>(pending_.size() - base);
        if (count == 1) {
            // Nothing to order or compare. Chains of nested containers are made of such
            // objects: parsing the nested document took 11 % fewer instructions
            // (callgrind).
            JsonObject::Members single{JsonAllocator<JsonObject::Member>(arena_)};
            single.reserve(1);
            single.emplace_back(std::move(members->name), std::move(members->value));
            pending_.resize(base);
            return makeNode<JsonObject>(objectLine, caseSensitive_, std::move(single),
                                        JsonParserAccess::checkedOrder());
        }
        memberOrder_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            memberOrder_[i] = i;
        }
        // Equal names keep their document order, so that a repeated name follows the
        // first use of it.
        const auto before = [&](std::uint32_t a, std::uint32_t b) {
            const std::string& x = members[a].name;
            const std::string& y = members[b].name;
            if (caseSensitive_) {
                const int order = compareMemberNames(x, y);
                return order < 0 || (order == 0 && a < b);
            }
            return less(x, y) || (!less(y, x) && a < b);
        };
        if (sameNamesAsBefore(members, count)) {
            memberOrder_ = previousOrder_;
        } else {
            std::sort(memberOrder_.begin(), memberOrder_.end(), before);
            // Of all repeated names, the one repeated first in the document is the error.
            const PendingMember* duplicate = nullptr;
            for (std::uint32_t i = 0; i + 1 < count; ++i) {
                const std::string& name = members[memberOrder_[i]].name;
                const PendingMember& later = members[memberOrder_[i + 1]];
                const bool same = caseSensitive_ ? compareMemberNames(name, later.name) == 0
                                                 : !less(name, later.name);
                if (same && (!duplicate || later.index < duplicate->index)) {
                    duplicate = &later;
                }
            }
            if (duplicate != nullptr) {
                position_ = duplicate->position;
                line_ = duplicate->line;
                fail("found key duplicate in object");
            }
            rememberNames(members, count);
        }
        JsonObject::Members sorted{JsonAllocator<JsonObject::Member>(arena_)};
        sorted.reserve(count);
        for (const std::uint32_t i : memberOrder_) {
            sorted.emplace_back(std::move(members[i].name), std::move(members[i].value));
        }
        pending_.resize(base);
        return makeNode<JsonObject>(objectLine, caseSensitive_, std::move(sorted),
                                    JsonParserAccess::checkedOrder());
    }

    // Objects of one kind repeat their names in the same order (records of a report):
    // their order and their freedom from duplicates are then known already. That took
    // parsing event records from 0.71 to 0.82 of boost.json's speed (norvs_bench, one
    // core); large objects are not remembered, as copying their names costs more than
    // sorting them would save.
    template <class Member>
    bool sameNamesAsBefore(const Member* members, std::uint32_t count) const {
        if (count < 2 || count != previousNames_.size()) {
            return false;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (members[i].name != previousNames_[i]) {
                return false;
            }
        }
        return true;
    }

    template <class Member>
    void rememberNames(const Member* members, std::uint32_t count) {
        if (count > kRememberedNames) {
            return;
        }
        previousNames_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            previousNames_[i] = members[i].name;
        }
        previousOrder_ = memberOrder_;
    }

    // Bytes compared as unsigned values, a prefix first: the case-sensitive JsonKeyLess
    // order, without a library call for names that mostly differ in their first bytes.
    static int compareMemberNames(std::string_view a, std::string_view b) {
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (a[i] != b[i]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
            }
        }
        return a.size() < b.size() ? -1 : static_cast<int>(a.size() > b.size());
    }

    // Elements are gathered on a stack shared by all open arrays, so that each array gets
    // its vector in one allocation of the final size.
    std::shared_ptr<JsonValue> parseArray(std::uint64_t arrayLine) {
        std::uint64_t tokenLine = 0;
        Token token = nextToken(tokenLine);
        if (token == Token::EndArray) {
            return makeNode<JsonArray>(arrayLine);
        }
        if (token == Token::EndOfInput) {
            fail("end of file before end of the array");
        }
        const std::size_t base = pendingElements_.size();
        for (;;) {
            pendingElements_.push_back(parseValue(token, tokenLine));
            token = nextToken(tokenLine);
            if (token == Token::EndArray) {
                const auto first = pendingElements_.begin() + static_cast<std::ptrdiff_t>(base);
                JsonArray::Elements elements(std::make_move_iterator(first),
                                             std::make_move_iterator(pendingElements_.end()),
                                             JsonAllocator<std::shared_ptr<JsonValue>>(arena_));
                pendingElements_.erase(first, pendingElements_.end());
                return makeNode<JsonArray>(arrayLine, std::move(elements));
            }
            if (token != Token::Comma) {
                fail("an unexpected token. ',' expected");
            }
            token = nextToken(tokenLine);
            if (token == Token::EndArray) {
                fail("an unexpected token ']'. A next array element expected");
            }
            if (token == Token::EndOfInput) {
                fail("end of file before end of the array");
            }
        }
    }

    // The body of a string whose opening quotation mark has been read.
    void readString(std::string& out) {
        for (;;) {
            if constexpr (Source::kContiguous) {
                // Plain content is copied in runs; only the bytes that end a run go
                // through the character-by-character path below.
                const char* run = source_.cursor();
                const char* stop = utils::findJsonSpecialByte(run, source_.end());
                const auto length = static_cast<std::size_t>(stop - run);
                out.append(run, length);
                // The closing quotation mark is taken with its run.
                if (stop < source_.end() && *stop == '"') {
                    source_.skip(length + 1);
                    position_ += length + 1;
                    return;
                }
                source_.skip(length);
                position_ += length;
                // A two-character escape of a printable character is taken here; the
                // others, and every error, go the checked way below.
                if (stop + 1 < source_.end() && *stop == '\\' && stop[1] != 'u' &&
                    static_cast<unsigned char>(stop[1]) >= 0x20) {
                    out.push_back(kEscapedMeaning[static_cast<unsigned char>(stop[1])]);
                    source_.skip(2);
                    position_ += 2;
                    continue;
                }
            }
            int c = read(true);
            if (c == '"') {
                return;
            }
            if (c == kEof) {
                fail("end of file before end of the string");
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            c = read(true);
            if (c == kEof) {
                fail("end of file before end of the string");
            }
            if (c == 'u') {
                appendEscapedCharacter(out);
            } else {
                out.push_back(kEscapedMeaning[static_cast<unsigned char>(c)]);
            }
        }
    }

    // The four digits after "\u".
    std::uint32_t readHexDigits() {
        if constexpr (Source::kContiguous) {
            // Four hex digits in place are taken at once; anything else goes the checked way.
            if (source_.end() - source_.cursor() >= 4) {
                std::uint32_t value = 0;
                bool allDigits = true;
                for (int i = 0; i < 4; ++i) {
                    const int digit = utils::hexDigitValue(source_.cursor()[i]);
                    allDigits = allDigits && digit >= 0;
                    value = value << 4 | static_cast<std::uint32_t>(digit & 0xF);
                }
                if (allDigits) {
                    source_.skip(4);
                    position_ += 4;
                    return value;
                }
            }
        }
        std::array<int, 4> digits{};
        for (int& digit : digits) {
            const int c = read(false);
            if (c == kEof) {
                fail("end of file before end of escaped char");
            }
            digit = utils::hexDigitValue(static_cast<char>(c));
        }
        std::uint32_t value = 0;
        for (int digit : digits) {
            if (digit < 0) {
                fail("invalid unicode escaped char");
            }
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // A character outside the basic plane arrives as two escapes, a high and a low
    // surrogate; they make one character, and either half alone is no character at all.
    void appendEscapedCharacter(std::string& out) {
        std::uint32_t code = readHexDigits();
        if (code >= 0xDC00 && code <= 0xDFFF) {
            fail(kUnpairedSurrogate);
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (read(true) != '\\' || read(true) != 'u') {
                fail(kUnpairedSurrogate);
            }
            const std::uint32_t low = readHexDigits();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail(kUnpairedSurrogate);
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // Encoded here rather than through the converter, which was a quarter of the time
        // of reading strings full of escapes (JSON benchmark, one core).
        utils::appendUtf8(out, code);
    }

    enum class NumberPart { Digit, Point, Sign, Exponent, Other };

    static NumberPart classify(int c) {
        if (isDigit(c)) {
            return NumberPart::Digit;
        }
        switch (c) {
            case '.':
                return NumberPart::Point;
            case '+':
            case '-':
                return NumberPart::Sign;
            case 'e':
            case 'E':
                return NumberPart::Exponent;
            default:
                return NumberPart::Other;
        }
    }

    // An integer of up to 18 digits (below 2^63 in any case) followed by the end of its
    // value, read in one pass; anything else, the number reader's checks included, goes
    // the general way from the number's first character. Parsing the records document
    // took 5 % fewer instructions and the nested one 9 % fewer (callgrind).
    std::shared_ptr<JsonValue> readPlainInteger(std::uint64_t tokenLine) {
        const char* const first = source_.cursor();
        const char* const end = source_.end();
        const bool negative = *first == '-';
        const char* p = first + (negative ? 1 : 0);
        const char* const digits = p;
        std::uint64_t magnitude = 0;
        for (; p < end && p - digits < 18 && isDigit(*p); ++p) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        if (p == digits) {
            return nullptr;
        }
        if (p < end) {
            switch (*p) {
                case ',':
                case ']':
                case '}':
                case ' ':
                case '\n':
                case '\r':
                case '\t':
                    break;
                default:
                    return nullptr;
            }
        }
        const auto length = static_cast<std::size_t>(p - first);
        source_.skip(length);
        position_ += length;
        auto value = makeNode<JsonValue>(JsonValue::Integer, tokenLine);
        const auto integer = static_cast<std::int64_t>(magnitude);
        value->setInt64(negative ? -integer : integer);
        return value;
    }

    std::shared_ptr<JsonValue> readNumber(std::uint64_t tokenLine) {
        if constexpr (Source::kContiguous) {
            if (auto value = readPlainInteger(tokenLine)) {
                return value;
            }
        }
        const char* textStart = nullptr;
        if constexpr (Source::kContiguous) {
            textStart = source_.cursor();
        } else {
            numberText_.clear();
        }
        int c = read(false);
        NumberPart previous = c == '-' ? NumberPart::Sign : NumberPart::Digit;
        bool floating = false;
        for (;;) {
            if constexpr (!Source::kContiguous) {
                numberText_.push_back(static_cast<char>(c));
            }
            c = peekChecked(false);
            const NumberPart part = classify(c);
            if (part == NumberPart::Other) {
                break;  // not taken: it belongs to what follows the number
            }
            consume(c);
            switch (part) {
                case NumberPart::Point:
                    if (previous != NumberPart::Digit || floating) {
                        fail(kBadNumber);
                    }
                    floating = true;
                    break;
                case NumberPart::Sign:
                    if (previous != NumberPart::Point && previous != NumberPart::Exponent) {
                        fail(kBadNumber);
                    }
                    break;
                case NumberPart::Exponent:
                    if (previous != NumberPart::Digit) {
                        fail(kBadNumber);
                    }
                    floating = true;
                    break;
                default:
                    break;
            }
            previous = part;
        }
        const char* first = textStart;
        const char* last = nullptr;
        if constexpr (Source::kContiguous) {
            last = source_.cursor();
        } else {
            first = numberText_.data();
            last = first + numberText_.size();
        }
        return convertNumber(first, last, floating, tokenLine);
    }

    // The longest valid prefix of the text counts, as with the C library's conversions;
    // from_chars is used for its independence from the process's numeric locale.
    std::shared_ptr<JsonValue> convertNumber(const char* first, const char* last, bool floating,
                                             std::uint64_t tokenLine) const {
        if (floating) {
            double real = 0.0;
            // Overflow and underflow to zero are both out of range.
            if (utils::floatingFromChars(first, last, real).ec != std::errc()) {
                fail(kBadNumber);
            }
            auto value = makeNode<JsonValue>(JsonValue::Double, tokenLine);
            value->setDouble(real);
            return value;
        }
        std::int64_t integer = 0;
        const auto signedResult = std::from_chars(first, last, integer);
        if (signedResult.ec == std::errc()) {
            auto value = makeNode<JsonValue>(JsonValue::Integer, tokenLine);
            value->setInt64(integer);
            return value;
        }
        // Above the signed range the unsigned range is tried. Below it (a negative
        // number) no 64-bit integer holds the value, which is as bad as one above 2^64.
        std::uint64_t unsignedInteger = 0;
        if (signedResult.ec != std::errc::result_out_of_range || *first == '-' ||
            std::from_chars(first, last, unsignedInteger).ec != std::errc()) {
            fail(kBadNumber);
        }
        auto value = makeNode<JsonValue>(JsonValue::Unsigned, tokenLine);
        value->setUInt64(unsignedInteger);
        return value;
    }

    Source& source_;
    JsonDocumentArena* arena_ = new JsonDocumentArena;
    bool caseSensitive_;
    std::uint64_t position_ = 0;
    std::uint64_t line_ = 1;
    std::uint16_t depth_ = 0;
    std::string numberText_;

    struct PendingMember {
        std::string name;
        std::shared_ptr<JsonValue> value;
        std::uint64_t position = 0;  // where the member's value ended
        std::uint64_t line = 0;
        std::size_t index = 0;  // place in its object
    };
    std::vector<PendingMember> pending_;
    std::vector<std::uint32_t> memberOrder_;
    std::vector<std::string> previousNames_;
    std::vector<std::uint32_t> previousOrder_;
    std::vector<std::shared_ptr<JsonValue>> pendingElements_;
};

template <class Source>
std::shared_ptr<JsonValue> parseFrom(Source& source, bool caseSensitive) {
    Parser<Source> parser(source, caseSensitive);
    return parser.parseDocument();
}

}  // namespace

std::shared_ptr<JsonValue> parseJson(std::istream& input, bool caseSensitive) {
    StreamSource source(input);
    return parseFrom(source, caseSensitive);
}

std::shared_ptr<JsonValue> parseJsonText(std::string_view text, bool caseSensitive) {
    MemorySource source(text);
    return parseFrom(source, caseSensitive);
}
