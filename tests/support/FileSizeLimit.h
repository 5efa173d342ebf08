#pragma once
// A full disk for one scope, without a mount: the process's file size limit (RLIMIT_FSIZE)
// makes every write past `bytes` fail with EFBIG, as a disk that filled up would fail it with
// ENOSPC. The signal that such a write raises (SIGXFSZ) is ignored meanwhile. Process-wide:
// only for tests that run no other writing thread.

#include <csignal>
#include <cstdint>

#include <sys/resource.h>

namespace test_support {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace test_support
