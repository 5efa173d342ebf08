#pragma once
// What the data layer reports of the processes of the last day's noisy clients: per process its
// client's share of the events, its own share of its client's events and how its events divide
// among five kinds, with the texts that name it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace da {

struct NoisyProcessTexts {
    // The SHA-1 of the process's image in hexadecimal ("" when unknown).
    std::wstring text1;
    // The image's file name.
    std::wstring text2;
    // The image's directory and the command line, when stored.
    std::optional<std::wstring> text3;
    std::optional<std::wstring> text4;
    // The parent's image file name and pid, when the process has a stored parent.
    struct Pair {
        std::wstring pairText;
        std::int32_t pairNumber = 0;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    std::optional<Pair> pair;

    friend bool operator==(const NoisyProcessTexts&, const NoisyProcessTexts&) = default;
};

struct NoisyProcessData {
    // The client's share of all events of the last day.
    double ratio = 0;
    // The client's name.
    std::wstring name;
    // The client's id.
    std::int32_t number = 0;
    // The process's events over its client's (each count taken as 1 when it is 0).
    double eventsRatio = 0;
    std::int64_t processId = 0;
    NoisyProcessTexts texts;
    // Connections, modified files, modified registry keys, executable drops and child
    // processes, each over the process's events.
    std::array<float, 5> eventShares{};
};

}  // namespace da
