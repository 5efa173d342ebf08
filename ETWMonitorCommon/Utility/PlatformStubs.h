#pragma once
// Stand-ins for operating-system services this platform does not offer.
//
// Thread names: macOS lets a thread name only itself, and the agent has never relied
// on names being visible, so naming is a deliberate no-op. Callers still compute the
// names they would give, which keeps them in one place should that ever change.
//
// Name translations: native object names, transfer-job names and account identities
// need translating only on other platforms; here they translate nothing and leave
// their outputs untouched.
//
// File trust: the host services of the detection modules ask whether a file is
// trusted; this platform has no such verifier and trusts every file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace utils {

inline void setCurrentThreadName(const char* /*name*/) {}
inline void setCurrentThreadName(const std::string& /*name*/) {}

// Always false.
inline bool translateNativeName(const std::wstring& /*name*/, std::wstring& /*out*/) {
    return false;
}
// Always 0.
inline int translateTransferName(const std::wstring& /*text*/, std::wstring& /*out*/) {
    return 0;
}
inline std::optional<std::wstring> lookupNameTranslation(const std::wstring& /*name*/) {
    return std::nullopt;
}
// Always 0.
inline int identityToAccountName(const void* /*identity*/, std::wstring& /*out*/) {
    return 0;
}
inline void releaseIdentity(const void* /*identity*/) {}

}  // namespace utils

class IVerifyFileTrust {
public:
    virtual ~IVerifyFileTrust() = default;
    // Whether the file at `path` (`length` wide characters) is trusted.
    virtual bool verify(const wchar_t* path, std::size_t length, std::uint32_t flags) = 0;
};

class DummyVerifyFileTrust final : public IVerifyFileTrust {
public:
    bool verify(const wchar_t*, std::size_t, std::uint32_t) override { return true; }
};

inline std::unique_ptr<IVerifyFileTrust> createVerifyFileTrust() {
    return std::make_unique<DummyVerifyFileTrust>();
}
