#pragma once
// Credentials and proxy settings of the issuer HTTP client (AuthenticodeHttpClient.h).
//
// `ProtectedString` holds a text in a buffer of its own that is zeroed before it is reused or
// freed. A kind-2 string keeps its bytes through the storage scrambler of the base library
// (`descrambleModuleRecord` from position 0): that is obfuscation against a casual look at a
// memory dump, not protection, since the scrambler's keys are built into the program.
// `NetworkCredential` keeps a user name plainly and a password scrambled. `HttpProxySettings`
// names a proxy, its optional credential (not owned) and the transport's direct-fallback flag.
//
// All three are plain objects of their owner (the update engine holds them in `RefCountObj`
// holders); nothing is synchronised. Nothing throws; failures answer false.

#include <cstddef>
#include <cstdint>

// Kinds of `ProtectedString`.
inline constexpr int32_t kProtectedEmpty = 0;
inline constexpr int32_t kProtectedPlain = 1;
inline constexpr int32_t kProtectedScrambled = 2;

// Width classes of `ProtectedString`: narrow bytes, or 32-bit wide characters.
inline constexpr int32_t kProtectedWidthUnknown = 0;
inline constexpr int32_t kProtectedWidthNarrow = 1;
inline constexpr int32_t kProtectedWidthWide = 2;

class ProtectedString {
public:
    ProtectedString() noexcept = default;
    ProtectedString(const ProtectedString&) = delete;
    ProtectedString& operator=(const ProtectedString&) = delete;
    ~ProtectedString();

    // Stores `count` characters of `width` bytes (1, 2 or 4) and a terminator, as `kind`
    // (plain or scrambled). A buffer large enough is zeroed and reused, a smaller one zeroed
    // and freed. False for kind 0 (nothing changed), for another unknown kind, an unknown width
    // or a null text with characters (the string is then empty), or when memory runs out.
    bool Set(const char* text, size_t count, int32_t kind) noexcept;
    bool Set(const wchar_t* text, size_t count, int32_t kind) noexcept;
    bool Set(const void* text, size_t count, size_t width, int32_t kind) noexcept;

    // The text in clear into `target` as a plain string, with one more terminator (a byte or a
    // wide character) behind the stored bytes. False for an empty source or an unknown width.
    bool GetPlainCopy(ProtectedString& target) const noexcept;
    // Makes `target` an exact copy of this string (its kind included); the same object is left
    // as it is. False when memory runs out (the target is then empty).
    bool Assign(ProtectedString& target) const noexcept;

    // Kind, length and bytes all present.
    bool IsSet() const noexcept {
        return kind_ != kProtectedEmpty && length_ != 0 && bytes_ != nullptr;
    }
    // Zeroes the whole buffer and empties the string; the buffer is kept.
    void Clear() noexcept;
    // A new zero-filled buffer of `capacity` bytes (the old one is zeroed and freed); false for
    // 0 or when memory runs out.
    bool Reserve(size_t capacity) noexcept;
    // Characters including the terminator: the length in bytes over the width.
    size_t CharCount() const noexcept;

    int32_t Kind() const noexcept { return kind_; }
    int32_t WidthClass() const noexcept { return widthClass_; }
    size_t Capacity() const noexcept { return capacity_; }
    size_t Length() const noexcept { return length_; }
    // The stored bytes (scrambled for kind 2); null without a buffer.
    const unsigned char* Bytes() const noexcept { return bytes_; }
    // The stored narrow text, for plain strings; null otherwise.
    const char* PlainText() const noexcept {
        return kind_ == kProtectedPlain && widthClass_ == kProtectedWidthNarrow && bytes_ != nullptr
                   ? reinterpret_cast<const char*>(bytes_)
                   : nullptr;
    }

private:
    friend void wipeAndFreeBuffer(ProtectedString& string) noexcept;

    // Zeroes the buffer and keeps it when it holds `size` bytes, else `Reserve`s `size` bytes.
    bool PrepareBuffer(size_t size) noexcept;

    int32_t kind_ = kProtectedEmpty;
    int32_t widthClass_ = kProtectedWidthUnknown;
    size_t capacity_ = 0;
    size_t length_ = 0;
    unsigned char* bytes_ = nullptr;
};

// Zeroes the whole capacity, frees the buffer and empties every field.
void wipeAndFreeBuffer(ProtectedString& string) noexcept;

class NetworkCredential {
public:
    // The user name plainly, then the password scrambled, both narrow. Both texts are needed
    // (empty ones are allowed: an empty password is a one-byte scrambled terminator). When only
    // the password fails, the user name stays set.
    bool Set(const char* user, const char* password) noexcept;
    // Copies both strings into `target`.
    bool Assign(NetworkCredential& target) const noexcept;

    const ProtectedString& GetUserName() const noexcept { return user_; }
    const ProtectedString& GetPassword() const noexcept { return password_; }

private:
    ProtectedString user_;
    ProtectedString password_;
};

class HttpProxySettings {
public:
    HttpProxySettings() noexcept = default;
    HttpProxySettings(const HttpProxySettings&) = delete;
    HttpProxySettings& operator=(const HttpProxySettings&) = delete;
    ~HttpProxySettings();

    // A copy of `host` and the port; false for a null host or when memory runs out (the old
    // host is gone either way, the port changes only on success).
    bool Set(const char* host, int32_t port) noexcept;
    // Not owned; false and unchanged for null.
    bool SetCredentials(NetworkCredential* credential) noexcept;
    // The low byte is the transport's direct fallback when the proxy cannot be reached.
    void SetFlags(uint32_t flags) noexcept { flags_ = flags; }

    const char* GetHost() const noexcept { return host_; }
    int32_t GetPort() const noexcept { return port_; }
    NetworkCredential* GetCredentials() const noexcept { return credential_; }
    uint32_t GetFlags() const noexcept { return flags_; }

private:
    char* host_ = nullptr;
    int32_t port_ = 0;
    NetworkCredential* credential_ = nullptr;
    uint32_t flags_ = 0;
};
