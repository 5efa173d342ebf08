#pragma once
// SipHash-2-4 (Aumasson and Bernstein), a keyed 64-bit hash: without the key, nobody can
// choose texts whose hashes collide. The lookup tables over names that files and peers
// supply (ini sections and keys, XML attribute names, version-file records) hash them under
// the process's own key, so that a crafted file cannot pile its names into one chain of a
// table and make every lookup a scan. The names' CRC-32 cannot serve: four chosen bytes give
// a text any CRC-32 at all.
//
// A hasher takes bytes one at a time or in runs and gives the hash of everything it was
// given; it is a value, used by one thread. The process key is drawn once, on first use,
// and is read-only after that.

#include <cstddef>
#include <cstdint>

struct SipHashKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

// The process's key: random, drawn from the system on first use.
const SipHashKey& ProcessSipHashKey();

class SipHasher {
public:
    explicit SipHasher(const SipHashKey& key);

    void add(std::uint8_t byte) {
        pending_ |= std::uint64_t{byte} << (8 * (length_ & 7));
        if ((++length_ & 7) == 0) {
            compress(pending_);
            pending_ = 0;
        }
    }
    void add(const void* bytes, std::size_t length);

    // The hash of the bytes added so far; the hasher itself is left as it was.
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t word);

    std::uint64_t v0_;
    std::uint64_t v1_;
    std::uint64_t v2_;
    std::uint64_t v3_;
    std::uint64_t pending_ = 0;  // the bytes of the word not yet complete, lowest first
    std::uint64_t length_ = 0;
};
