#include "platform/libproc/libproc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include "platform/PosixError.h"
#include "platform/libproc/ProcessTable.h"

namespace {

// libproc's calls answer 0 bytes when they fail.
int failWithNoBytes(int error) {
    return platform_detail::failWith(error, 0);
}

}  // namespace

extern "C" int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) {
    if (buffer == nullptr) {
        return failWithNoBytes(EINVAL);
    }
    auto path = platform_detail::executablePath(pid);
    if (const int* error = std::get_if<int>(&path)) {
        return failWithNoBytes(*error);
    }
    const auto& text = std::get<std::string>(path);
    if (text.size() + 1 > buffersize) {
        return failWithNoBytes(ENOMEM);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

extern "C" int proc_pidinfo(int pid, int flavor, std::uint64_t /*arg*/, void* buffer,
                            int buffersize) {
    if (buffer == nullptr || buffersize < 0) {
        return failWithNoBytes(EINVAL);
    }
    const auto size = static_cast<std::size_t>(buffersize);
    switch (flavor) {
        case PROC_PIDTBSDINFO: {
            if (size < sizeof(proc_bsdinfo)) {
                return failWithNoBytes(ENOMEM);
            }
            const auto facts = platform_detail::findProcess(pid);
            if (!facts) {
                return failWithNoBytes(ESRCH);
            }
            proc_bsdinfo info{};
            info.pbi_start_tvsec = static_cast<std::uint64_t>(facts->start.tv_sec);
            std::memcpy(buffer, &info, sizeof(info));
            return static_cast<int>(sizeof(info));
        }
        case PROC_PIDVNODEPATHINFO: {
            if (size < sizeof(proc_vnodepathinfo)) {
                return failWithNoBytes(ENOMEM);
            }
            auto directory = platform_detail::workingDirectory(pid);
            if (const int* error = std::get_if<int>(&directory)) {
                return failWithNoBytes(*error);
            }
            const auto& text = std::get<std::string>(directory);
            proc_vnodepathinfo info{};
            // The field holds every path a vnode can have there; a longer Linux path
            // fails rather than reach the caller cut short.
            if (text.size() >= sizeof(info.pvi_cdir.vip_path)) {
                return failWithNoBytes(ENAMETOOLONG);
            }
            std::memcpy(info.pvi_cdir.vip_path, text.data(), text.size());
            std::memcpy(buffer, &info, sizeof(info));
            return static_cast<int>(sizeof(info));
        }
        default:
            return failWithNoBytes(EINVAL);
    }
}
