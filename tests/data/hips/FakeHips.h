#pragma once
// A stand-in for the event-collection library, built as a shared library for the tests of
// the agent's binding. It exports the library's functions (FakeHips.cpp is compiled against
// the library's own interface header, so their shapes cannot drift) and these controls,
// which a test binds by name from the same file:
//
// - fake_hips_reset: forgets the calls and sets what create gives (a valid instance, null, or
//   an instance that is_valid refuses) and what start and stop answer.
// - fake_hips_calls: every call since the reset, comma-separated, with the kill arguments
//   (digests in hex) and "!" after a call whose handle is not the one create gave.
// - fake_hips_emit: hands a packet to the callback given at create, with its context, as
//   the library's threads do; any thread may call it.
//
// The file built with FAKE_HIPS_WITHOUT_KILL_BY_PID_AND_HASH lacks that one function.

#include <cstdint>

enum FakeHipsCreateMode : int {
    kFakeHipsCreatesValid = 0,
    kFakeHipsCreatesNull = 1,
    kFakeHipsCreatesInvalid = 2,
};

extern "C" {
__attribute__((visibility("default"))) void fake_hips_reset(int createMode, bool startResult,
                                                            bool stopResult);
__attribute__((visibility("default"))) const char* fake_hips_calls();
__attribute__((visibility("default"))) void fake_hips_emit(const void* data, std::uint64_t length);
}
