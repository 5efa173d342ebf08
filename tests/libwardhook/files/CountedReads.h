#pragma once
// The reads that the library's digests make, counted by the reader itself
// (platform_base::readAt, through its test control): every call and the bytes it gave, per
// file. Unlike a clock, the count cannot merge two digests of one file into one, nor miss a
// read because the machine was fast.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/base/PositionalRead_control.h"

namespace test_support {

// Counts from its construction to its end, and puts plain reads back then.
class CountedReads {
public:
    CountedReads() { platform_control::startCountingPositionalReads(); }
    ~CountedReads() {
        platform_control::stopCountingPositionalReads();
        platform_control::setPositionalReadDelay(std::chrono::microseconds(0));
    }
    CountedReads(const CountedReads&) = delete;
    CountedReads& operator=(const CountedReads&) = delete;

    // What the reads of the file at `path` gave so far.
    static platform_control::PositionalReads of(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            throw std::runtime_error("no file " + path);
        }
        const auto counted = platform_control::positionalReadsSoFar();
        const auto found = counted.find(
            {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
        return found != counted.end() ? found->second : platform_control::PositionalReads{};
    }
    static std::uint64_t bytesOf(const std::string& path) { return of(path).bytes; }

    // Every read waits `delay` first, until the count ends.
    static void slowEveryRead(std::chrono::microseconds delay) {
        platform_control::setPositionalReadDelay(delay);
    }
};

}  // namespace test_support
