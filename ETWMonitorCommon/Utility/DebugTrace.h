#pragma once
// The thread-naming hook. Every long-lived worker thread hands its name here first thing
// ("Offline Mode Upload", ...). It records nothing: threads keep the names the operating
// system gives them, and the hook stays the one place to attach a tracer to.

#include <string_view>

namespace utils {

inline void debugTrace(std::string_view /*threadName*/) noexcept {}

}  // namespace utils
