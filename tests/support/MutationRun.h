#pragma once
// Runs a parser over the inputs of a mutation loop (see Mutations.h) so that each way it
// can go wrong fails the test with the input that did it:
// - a parse that never ends: the whole loop is bounded in time and fails when it runs
//   over, naming the input it was on; its thread is left behind, detached, with its own
//   copy of the inputs, so that the test fails instead of hanging the run;
// - an exception that `parse` lets through (it catches the parser's documented ones);
// - a sanitizer report, which ends the process: the input being parsed is printed first.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

#include <dlfcn.h>

namespace test_support {

namespace mutation_detail {

struct RunState {
    std::vector<std::string> inputs;
    std::atomic<std::size_t> current{0};
    std::promise<std::string> outcome;  // empty, or what went wrong
};

inline std::string describeInput(const RunState& state, std::size_t index) {
    const std::string& input = state.inputs.at(index);
    return "input " + std::to_string(index) + " (" + std::to_string(input.size()) +
           " bytes): " + hexOf(input);
}

// The loop running now, for the sanitizers' last words.
inline std::atomic<RunState*>& runningState() {
    static std::atomic<RunState*> state{nullptr};
    return state;
}

inline void printRunningInput() {
    if (const RunState* state = runningState().load()) {
        const std::string text = describeInput(*state, state->current.load());
        std::fprintf(stderr, "While parsing mutated %s\n", text.c_str());
    }
}

// Asks every sanitizer runtime in the process to print the input before it ends the
// process. g++ links UndefinedBehaviorSanitizer as a library of its own, with its own
// callback, beside AddressSanitizer's; a build without sanitizers finds neither.
inline void printRunningInputOnDeath() {
    using SetDeathCallback = void (*)(void (*)());
    static const bool registered = [] {
        std::vector<void*> runtimes{RTLD_DEFAULT};
        if (void* ubsan = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
            runtimes.push_back(ubsan);
        }
        for (void* runtime : runtimes) {
            if (void* set = ::dlsym(runtime, "__sanitizer_set_death_callback")) {
                reinterpret_cast<SetDeathCallback>(set)(&printRunningInput);
            }
        }
        return true;
    }();
    (void)registered;
}

}  // namespace mutation_detail

// Calls `parse(input)` for every input in order on a thread of its own and waits up to
// `limit` for all of them. `parse` is copied to that thread; what it refers to must stay
// alive should the thread be left behind, so it holds what it uses by value or by shared
// ownership.
template <class Parse>
::testing::AssertionResult parsesWithin(std::chrono::milliseconds limit,
                                        std::vector<std::string> inputs, Parse parse) {
    using namespace mutation_detail;
    auto state = std::make_shared<RunState>();
    state->inputs = std::move(inputs);
    auto outcome = state->outcome.get_future();
    runningState().store(state.get());
    printRunningInputOnDeath();
    std::thread([state, parse]() mutable {
        try {
            for (std::size_t i = 0; i < state->inputs.size(); ++i) {
                state->current.store(i);
                parse(state->inputs[i]);
            }
            state->outcome.set_value("");
        } catch (const std::exception& e) {
            state->outcome.set_value(describeInput(*state, state->current.load()) +
                                     " threw an undocumented exception: " + e.what());
        } catch (...) {
            state->outcome.set_value(describeInput(*state, state->current.load()) +
                                     " threw an undocumented exception");
        }
    }).detach();
    if (outcome.wait_for(limit) != std::future_status::ready) {
        return ::testing::AssertionFailure()
               << "no end after " << limit.count() << " ms at mutated "
               << describeInput(*state, state->current.load());
    }
    runningState().store(nullptr);
    const std::string failure = outcome.get();
    if (!failure.empty()) {
        return ::testing::AssertionFailure() << "mutated " << failure;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace test_support
