#pragma once
// Deterministic mutations of byte strings, for loops that feed a parser damaged input and
// require a clean refusal or a valid result: no crash, no hang.
//
// mutations(seeds, seed, count) gives `count` variants of the `seeds` inputs. Each variant
// starts from one input (taken in turn) and gets one to four edits: a bit flip, a byte
// overwritten with an edge value (0x00, 0xFF, 0x7F, 0x80, '<', '>', '"') or a random one,
// a truncation, a splice of its front with the back of another input, a range duplicated
// in place, or a range removed. The same arguments give the same variants on every
// machine and standard library: the generator is a fixed 64-bit mix (splitmix64), not a
// <random> distribution, whose results differ between implementations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

namespace mutations_detail {

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A number below `bound` (0 when `bound` is 0).
    std::size_t below(std::size_t bound) {
        return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound);
    }

private:
    std::uint64_t state_;
};

inline void mutateOnce(std::string& bytes, const std::vector<std::string>& seeds, Random& random) {
    static constexpr char kEdgeBytes[] = {'\x00', '\xFF', '\x7F', '\x80', '<', '>', '"'};
    const std::size_t size = bytes.size();
    switch (random.below(7)) {
        case 0:  // flip one bit
            if (size != 0) {
                bytes[random.below(size)] ^= static_cast<char>(1u << random.below(8));
            }
            break;
        case 1:  // an edge byte
            if (size != 0) {
                bytes[random.below(size)] = kEdgeBytes[random.below(sizeof kEdgeBytes)];
            }
            break;
        case 2:  // a random byte
            if (size != 0) {
                bytes[random.below(size)] = static_cast<char>(random.next());
            }
            break;
        case 3:  // truncate
            bytes.resize(random.below(size + 1));
            break;
        case 4: {  // splice: this input's front, another's back
            const std::string& other = seeds[random.below(seeds.size())];
            const std::size_t back = random.below(other.size() + 1);
            bytes = bytes.substr(0, random.below(size + 1)) + other.substr(back);
            break;
        }
        case 5: {  // duplicate a range in place
            const std::size_t from = random.below(size + 1);
            const std::size_t length = random.below(size - from + 1);
            bytes.insert(from, bytes.substr(from, length));
            break;
        }
        default: {  // remove a range
            const std::size_t from = random.below(size + 1);
            bytes.erase(from, random.below(size - from + 1));
            break;
        }
    }
}

}  // namespace mutations_detail

// `count` mutated variants of `seeds` (none when `seeds` is empty), the same for the same
// arguments.
inline std::vector<std::string> mutations(const std::vector<std::string>& seeds, std::uint32_t seed,
                                          std::size_t count) {
    std::vector<std::string> variants;
    if (seeds.empty()) {
        return variants;
    }
    mutations_detail::Random random(seed);
    variants.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string bytes = seeds[i % seeds.size()];
        const std::size_t edits = 1 + random.below(4);
        for (std::size_t e = 0; e < edits; ++e) {
            mutations_detail::mutateOnce(bytes, seeds, random);
        }
        variants.push_back(std::move(bytes));
    }
    return variants;
}

}  // namespace test_support
