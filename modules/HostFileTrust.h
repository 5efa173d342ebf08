#pragma once
// File trust as loaded modules ask for it (host service 2065).
//
// This platform has no file-trust verifier: every file is trusted, as the modules expect of
// it. UncheckedFileTrust gives that answer under a name that says so, and logs once per
// process that file trust is not checked, so the gap shows in the log rather than hiding in
// a verifier that claims to verify.
//
// Thread safety: any thread may ask; the reporting sink is set before the modules are loaded.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ETWMonitorCommon/Utility/PlatformStubs.h"

class IReporting;

class UncheckedFileTrust final : public IVerifyFileTrust {
public:
    // Always true; the first call logs "HostServiceDispatcher: file trust is not checked on
    // this platform, every file is trusted" as an error on the sink set by
    // setHostFileTrustReporting.
    bool verify(const wchar_t* path, std::size_t length, std::uint32_t flags) override;

private:
    DummyVerifyFileTrust trustAll_;
    std::atomic<bool> logged_{false};
};

// Where the one notice of UncheckedFileTrust goes (null: nowhere). The sink must outlive the
// modules.
void setHostFileTrustReporting(IReporting* reporting);
// Stops logging to `reporting` when it is the sink set (a later owner's sink stays).
void resetHostFileTrustReporting(IReporting* reporting);

// 0 when the verifier trusts the file at the UTF-16 path, 7014 when it does not (2065); 7010
// for a null path.
std::uint32_t HostVerifyFileTrust(const char16_t* path, std::uint32_t flags);
