#pragma once
// An element type that counts its constructions and destructions, so that a test sees which
// objects a holder or an array brought to life and which it destroyed.

#include <atomic>
#include <stdexcept>

struct CountedProbe {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
    static void resetCounts() {
        constructed = 0;
        destroyed = 0;
    }

    CountedProbe() : CountedProbe(0) {}
    // Throws before the object is complete when asked to, as a constructor that cannot
    // acquire what it needs would.
    explicit CountedProbe(int value, bool failConstruction = false) : value(value) {
        if (failConstruction) {
            throw std::runtime_error("construction refused");
        }
        ++constructed;
    }
    CountedProbe(const CountedProbe&) = delete;
    CountedProbe& operator=(const CountedProbe&) = delete;
    ~CountedProbe() { ++destroyed; }

    // The set-up step that factories run after construction.
    bool setUp(bool succeed) { return succeed; }

    int value;
};
