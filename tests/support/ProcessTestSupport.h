#pragma once
// Quick process records for tests.

#include <cstdint>
#include <memory>
#include <string>

#include "ETWMonitorCommon/acquisition/process/ProcessInfoBuilder.h"

namespace test_support {

inline std::shared_ptr<ProcessInfo> makeProcess(std::uint32_t pid,
                                                const std::wstring& image = L"/bin/tool",
                                                std::int64_t startTime = 1700000000000000,
                                                const UniqueModuleIdentifier& umid = {},
                                                const std::wstring& commandLine = L"") {
    return std::make_shared<ProcessInfo>(
        pid, umid, false, false, false, UserInfo{L"user", L"", L"S-1-5-21", 1}, Path(64, image),
        Path(), commandLine, startTime, std::nullopt, 0, Path(), false);
}

// root <- ... <- leaf, `length` records; returns the leaf (which keeps the rest alive).
inline std::shared_ptr<ProcessInfo> makeChain(std::uint32_t length, std::uint32_t firstPid = 1) {
    std::shared_ptr<ProcessInfo> last;
    for (std::uint32_t i = 0; i < length; ++i) {
        auto next = makeProcess(firstPid + i);
        if (last) {
            next->setParent(last, ~std::uint32_t{0});
        }
        last = std::move(next);
    }
    return last;
}

}  // namespace test_support
