#pragma once
// The User-Agent texts of the issuer HTTP client (AuthenticodeHttpClient.h). A provider writes
// the text of a `UserAgentKind` into the client's buffer; `UserAgentProviderBase` formats it
// from an application name and version, `StaticUserAgentProvider` holds those two texts, and
// `ForwardingUserAgentProvider` hands on one ready text for the long form.
//
// Providers are plain objects of their owner, read by any thread once set up. Nothing throws.

#include <cstddef>
#include <cstdint>

enum UserAgentKind : int32_t {
    kUserAgentNone = 0,   // no User-Agent header
    kUserAgentShort = 1,  // "<name> zIdoduv/<version>"
    kUserAgentLong = 2,   // "<name> zIdoduv (MacOS; A; 64bit; APP <name>; BPC <version>)"
};

namespace Authenticode {

class UserAgentProvider {
public:
    virtual ~UserAgentProvider() = default;
    // Writes the text of `kind` into `buffer` (`size` bytes, terminated, cut when too long).
    virtual bool GetUserAgent(char* buffer, size_t size, UserAgentKind kind) = 0;
};

class UserAgentProviderBase : public UserAgentProvider {
public:
    // Kind 0: true, nothing written. Kinds 1 and 2: true when the name and the version are
    // both non-empty and the formatted text is not empty. Other kinds: false.
    bool GetUserAgent(char* buffer, size_t size, UserAgentKind kind) override;
    virtual bool GetAppName(char* buffer, size_t size) = 0;
    virtual bool GetAppVersion(char* buffer, size_t size) = 0;
};

class StaticUserAgentProvider final : public UserAgentProviderBase {
public:
    // With `copy` both texts are duplicated and owned; otherwise they are kept as given and
    // must outlive the provider. Null texts are allowed (they give no User-Agent).
    StaticUserAgentProvider(const char* name, const char* version, bool copy) noexcept;
    StaticUserAgentProvider(const StaticUserAgentProvider&) = delete;
    StaticUserAgentProvider& operator=(const StaticUserAgentProvider&) = delete;
    ~StaticUserAgentProvider() override;

    // A bounded copy of the text when it is set; true in every case.
    bool GetAppName(char* buffer, size_t size) override;
    bool GetAppVersion(char* buffer, size_t size) override;

private:
    const char* name_;
    const char* version_;
    bool owns_;
};

class ForwardingUserAgentProvider final : public UserAgentProvider {
public:
    // Not owned.
    explicit ForwardingUserAgentProvider(const char* text) noexcept : text_(text) {}
    // The long kind with a text set gets a bounded copy of it; other kinds leave the buffer as
    // it was. True in every case.
    bool GetUserAgent(char* buffer, size_t size, UserAgentKind kind) override;

private:
    const char* text_;
};

}  // namespace Authenticode
