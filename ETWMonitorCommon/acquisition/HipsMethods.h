#pragma once
// The event-collection library as the agent drives it: start and stop its sources, ask
// whether its instance is usable, and kill processes by SHA-1, by pid, or by both.
//
// `start`, `stop` and the destructor belong to the agent's start-up and shutdown thread;
// the kill operations may come from any thread and only call the library.

#include <array>
#include <cstdint>

namespace hips {

using Sha1 = std::array<std::uint8_t, 20>;

class HipsMethods {
public:
    virtual ~HipsMethods() = default;

    // True when the library started; false when it refused or was already started.
    virtual bool start() = 0;
    // Does nothing unless started.
    virtual void stop() = 0;
    virtual bool is_valid() = 0;

    // The library's answers, passed through.
    virtual bool kill_by_hash(const Sha1& sha1) = 0;
    virtual bool kill_by_pid(std::int32_t pid) = 0;
    virtual bool kill_by_pid_and_hash(std::int32_t pid, const Sha1& sha1) = 0;
};

}  // namespace hips
