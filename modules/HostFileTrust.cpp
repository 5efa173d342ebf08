/*
 * Answers a module's file-trust query with a host result code. HostVerifyFileTrust widens the
 * UTF-16 path and passes it to one process-wide verifier, which takes its verdict from a
 * DummyVerifyFileTrust member. The sink for its notice sits in an atomic pointer and has to be set
 * before the first query, or the single notice goes to the dummy sink.
 */
#include "modules/HostFileTrust.h"

#include <new>
#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/HostResultCodes.h"

namespace {

constexpr std::uint32_t kHostFileNotTrusted = 7014;

std::atomic<IReporting*>& fileTrustReporting() {
    static std::atomic<IReporting*> reporting{nullptr};
    return reporting;
}

IVerifyFileTrust& hostFileTrust() {
    static UncheckedFileTrust verifier;
    return verifier;
}

}  // namespace

bool UncheckedFileTrust::verify(const wchar_t* path, std::size_t length, std::uint32_t flags) {
    // The exchange returns false to one caller even when several threads arrive together.
    if (!logged_.exchange(true)) {
        IReporting* reporting = fileTrustReporting().load();
        logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelError,
                     "HostServiceDispatcher: file trust is not checked on this platform, every "
                     "file is trusted");
    }
    return trustAll_.verify(path, length, flags);
}

void setHostFileTrustReporting(IReporting* reporting) {
    fileTrustReporting().store(reporting);
}

void resetHostFileTrustReporting(IReporting* reporting) {
    fileTrustReporting().compare_exchange_strong(reporting, nullptr);
}

std::uint32_t HostVerifyFileTrust(const char16_t* path, std::uint32_t flags) {
    if (path == nullptr) {
        return host_result::kInvalidArgument;
    }
    try {
        const std::wstring widePath = utils::utf16ToWide(path);
        return hostFileTrust().verify(widePath.c_str(), widePath.size(), flags)
                   ? host_result::kOk
                   : kHostFileNotTrusted;
    } catch (const std::bad_alloc&) {
        // Widening the path can allocate; running out of memory becomes a result code instead of
        // an exception reaching the caller.
        return host_result::kOutOfMemory;
    }
}
