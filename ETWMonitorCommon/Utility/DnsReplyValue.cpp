#include "ETWMonitorCommon/Utility/DnsReplyValue.h"

#include <cstring>

namespace {

// One step of boost's hash_combine for 64-bit seeds, written out so the value does not
// depend on the boost version.
std::uint64_t mix(std::uint64_t x) {
    constexpr std::uint64_t m = 0xe9846af9b1a615d;
    x ^= x >> 32;
    x *= m;
    x ^= x >> 32;
    x *= m;
    x ^= x >> 28;
    return x;
}

void combine(std::uint64_t& seed, std::uint64_t value) {
    seed = mix(seed + 0x9e3779b9 + value);
}

struct Hasher {
    std::uint64_t operator()(const IpV4DnsReply& r) const { return r.address.s_addr; }
    std::uint64_t operator()(const IpV6DnsReply& r) const {
        std::uint64_t halves[2];
        std::memcpy(halves, r.address.s6_addr, sizeof halves);
        std::uint64_t seed = 0;
        combine(seed, halves[0]);
        combine(seed, halves[1]);
        return seed;
    }
    std::uint64_t operator()(const TxtDnsReply& r) const {
        std::uint64_t nameHash = 0;
        for (const wchar_t c : r.name) {
            combine(nameHash, static_cast<std::uint32_t>(c));
        }
        std::uint64_t seed = 0;
        combine(seed, r.recordType);
        combine(seed, nameHash);
        return seed;
    }
    std::uint64_t operator()(const UnsupportedDnsReply& r) const { return r.recordType; }
};

struct Equal {
    bool operator()(const IpV4DnsReply& a, const IpV4DnsReply& b) const {
        return a.address.s_addr == b.address.s_addr;
    }
    bool operator()(const IpV6DnsReply& a, const IpV6DnsReply& b) const {
        return std::memcmp(a.address.s6_addr, b.address.s6_addr, sizeof a.address.s6_addr) == 0;
    }
    bool operator()(const TxtDnsReply& a, const TxtDnsReply& b) const {
        return a.recordType == b.recordType && a.name == b.name;
    }
    bool operator()(const UnsupportedDnsReply& a, const UnsupportedDnsReply& b) const {
        return a.recordType == b.recordType;
    }
    template <typename A, typename B>
    bool operator()(const A&, const B&) const {
        return false;
    }
};

}  // namespace

bool operator==(const DnsReplyValue& a, const DnsReplyValue& b) {
    return std::visit(Equal{}, a, b);
}

std::uint64_t hashValue(const DnsReplyValue& value) {
    return std::visit(Hasher{}, value);
}
