// The stand-in described in FakeHips.h.

#include "data/hips/FakeHips.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "libwardhook/interface/macOS_hips.h"

namespace {

struct FakeHipsState {
    std::mutex mutex;
    std::string calls;
    int createMode = kFakeHipsCreatesValid;
    bool startResult = true;
    bool stopResult = true;
    void* created = nullptr;
    macOS_hips_callback callback = nullptr;
    void* context = nullptr;
};

FakeHipsState& fakeHipsState() {
    static FakeHipsState state;
    return state;
}

// Two objects whose addresses serve as handles: one valid, one that is_valid refuses.
int fakeHipsValidInstance = 0;
int fakeHipsInvalidInstance = 0;

void fakeHipsRecord(void* handle, const std::string& call) {
    FakeHipsState& state = fakeHipsState();
    std::lock_guard lock(state.mutex);
    if (!state.calls.empty()) {
        state.calls += ',';
    }
    state.calls += call;
    if (handle != state.created) {
        state.calls += '!';
    }
}

std::string fakeHipsHex(const std::uint8_t* sha1) {
    std::string hex;
    for (int i = 0; i < 20; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", sha1[i]);
        hex += digits;
    }
    return hex;
}

}  // namespace

extern "C" {

void fake_hips_reset(int createMode, bool startResult, bool stopResult) {
    FakeHipsState& state = fakeHipsState();
    std::lock_guard lock(state.mutex);
    state.calls.clear();
    state.createMode = createMode;
    state.startResult = startResult;
    state.stopResult = stopResult;
    state.created = nullptr;
    state.callback = nullptr;
    state.context = nullptr;
}

const char* fake_hips_calls() {
    return fakeHipsState().calls.c_str();
}

void fake_hips_emit(const void* data, std::uint64_t length) {
    FakeHipsState& state = fakeHipsState();
    macOS_hips_callback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(state.mutex);
        callback = state.callback;
        context = state.context;
    }
    if (callback != nullptr) {
        callback(data, length, context);
    }
}

void* macOS_hips_create(const char* name, macOS_hips_callback callback, void* context) {
    FakeHipsState& state = fakeHipsState();
    {
        std::lock_guard lock(state.mutex);
        state.created = state.createMode == kFakeHipsCreatesValid     ? &fakeHipsValidInstance
                        : state.createMode == kFakeHipsCreatesInvalid ? &fakeHipsInvalidInstance
                                                                      : nullptr;
        state.callback = callback;
        state.context = context;
    }
    fakeHipsRecord(state.created, std::string("create(") + (name != nullptr ? name : "null") + ")");
    return state.created;
}

void macOS_hips_destroy(void* handle) {
    fakeHipsRecord(handle, "destroy");
}

bool macOS_hips_is_valid(void* handle) {
    fakeHipsRecord(handle, "is_valid");
    return handle == &fakeHipsValidInstance;
}

bool macOS_hips_start(void* handle) {
    fakeHipsRecord(handle, "start");
    std::lock_guard lock(fakeHipsState().mutex);
    return fakeHipsState().startResult;
}

bool macOS_hips_stop(void* handle) {
    fakeHipsRecord(handle, "stop");
    std::lock_guard lock(fakeHipsState().mutex);
    return fakeHipsState().stopResult;
}

// The kill answers depend on the arguments, so a test sees them passed both ways.
bool macOS_hips_kill_by_hash(void* handle, const std::uint8_t* sha1) {
    fakeHipsRecord(handle, "kill_by_hash(" + fakeHipsHex(sha1) + ")");
    return sha1[0] != 0;
}

bool macOS_hips_kill_by_pid(void* handle, std::int32_t pid) {
    fakeHipsRecord(handle, "kill_by_pid(" + std::to_string(pid) + ")");
    return pid > 0;
}

#ifndef FAKE_HIPS_WITHOUT_KILL_BY_PID_AND_HASH
bool macOS_hips_kill_by_pid_and_hash(void* handle, std::int32_t pid, const std::uint8_t* sha1) {
    fakeHipsRecord(handle,
                   "kill_by_pid_and_hash(" + std::to_string(pid) + "," + fakeHipsHex(sha1) + ")");
    return pid > 0 && sha1[0] != 0;
}
#endif

}  // extern "C"
