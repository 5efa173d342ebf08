#pragma once
// Damaged copies of good inputs for the parsers' mutation loops: each copy is one of the
// seeds with one to four of these applied in turn: a bit flipped; a run of one, two or four
// bytes overwritten with 0, 0xff, 0x7f or 0x80 (so that length and count fields turn
// huge, negative or zero); the end cut off; a range duplicated in place or removed; the
// front of the copy joined to the back of another seed.
//
// The same seeds, seed and count give the same copies with every standard library: the
// numbers come from std::mt19937, whose output the standard fixes, and are scaled here
// rather than by the library's distributions, whose output it does not fix.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace test_support {

namespace mutation_detail {

class Draw {
public:
    explicit Draw(std::uint32_t seed) : engine_(seed) {}

    // A number below `bound` (0 when `bound` is 0). The multiply-and-shift scaling leans
    // by at most bound / 2^32, which no loop here can notice.
    std::size_t below(std::size_t bound) {
        if (bound == 0) {
            return 0;
        }
        const std::uint64_t scaled = std::uint64_t{engine_()} * static_cast<std::uint64_t>(bound);
        return static_cast<std::size_t>(scaled >> 32);
    }

private:
    std::mt19937 engine_;
};

inline void flipBit(std::string& bytes, Draw& draw) {
    if (!bytes.empty()) {
        bytes[draw.below(bytes.size())] ^= static_cast<char>(1u << draw.below(8));
    }
}

inline void overwriteInteresting(std::string& bytes, Draw& draw) {
    static constexpr unsigned char kInteresting[] = {0x00, 0xff, 0x7f, 0x80};
    static constexpr std::size_t kWidths[] = {1, 2, 4};
    if (bytes.empty()) {
        return;
    }
    const auto value = static_cast<char>(kInteresting[draw.below(4)]);
    const std::size_t at = draw.below(bytes.size());
    const std::size_t width = std::min(kWidths[draw.below(3)], bytes.size() - at);
    bytes.replace(at, width, width, value);
}

inline void truncate(std::string& bytes, Draw& draw) {
    bytes.resize(draw.below(bytes.size()));
}

inline void duplicateRange(std::string& bytes, Draw& draw) {
    if (bytes.empty()) {
        return;
    }
    const std::size_t from = draw.below(bytes.size());
    const std::size_t length = 1 + draw.below(bytes.size() - from);
    const std::string range = bytes.substr(from, length);
    bytes.insert(draw.below(bytes.size() + 1), range);
}

inline void removeRange(std::string& bytes, Draw& draw) {
    if (bytes.empty()) {
        return;
    }
    const std::size_t from = draw.below(bytes.size());
    bytes.erase(from, 1 + draw.below(bytes.size() - from));
}

inline void splice(std::string& bytes, const std::vector<std::string>& seeds, Draw& draw) {
    const std::string& other = seeds[draw.below(seeds.size())];
    bytes =
        bytes.substr(0, draw.below(bytes.size() + 1)) + other.substr(draw.below(other.size() + 1));
}

}  // namespace mutation_detail

// `count` damaged copies of `seeds` (none when there are no seeds), the same for the same
// arguments.
inline std::vector<std::string> mutations(const std::vector<std::string>& seeds, std::uint32_t seed,
                                          std::size_t count) {
    using namespace mutation_detail;
    std::vector<std::string> out;
    if (seeds.empty()) {
        return out;
    }
    out.reserve(count);
    Draw draw(seed);
    while (out.size() < count) {
        std::string bytes = seeds[draw.below(seeds.size())];
        for (std::size_t steps = 1 + draw.below(4); steps > 0; --steps) {
            switch (draw.below(6)) {
                case 0:
                    flipBit(bytes, draw);
                    break;
                case 1:
                    overwriteInteresting(bytes, draw);
                    break;
                case 2:
                    truncate(bytes, draw);
                    break;
                case 3:
                    duplicateRange(bytes, draw);
                    break;
                case 4:
                    removeRange(bytes, draw);
                    break;
                default:
                    splice(bytes, seeds, draw);
                    break;
            }
        }
        out.push_back(std::move(bytes));
    }
    return out;
}

}  // namespace test_support
