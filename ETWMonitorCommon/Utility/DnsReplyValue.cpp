/*
 * Compares and hashes DNS replies by visiting the alternative each value holds. For every
 * alternative the two visitors read the same fields, so equal replies hash alike; a field added to
 * one visitor has to be added to the other.
 */
#include "ETWMonitorCommon/Utility/DnsReplyValue.h"

#include <cstring>

#include "ETWMonitorCommon/Utility/DigestHash.h"

namespace {

// boost's hash_combine steps, spelled out so the value does not depend on the boost version.
using utils::digest_hash::combine;

struct Hasher {
    std::uint64_t operator()(const IpV4DnsReply& r) const { return r.address.s_addr; }
    std::uint64_t operator()(const IpV6DnsReply& r) const {
        std::uint64_t halves[2];
        std::memcpy(halves, r.address.s6_addr, sizeof halves);
        return combine(combine(0, halves[0]), halves[1]);
    }
    // The name is folded one character at a time, so the order of characters counts. An empty name
    // leaves 0, which is still combined with the type.
    std::uint64_t operator()(const TxtDnsReply& r) const {
        std::uint64_t nameHash = 0;
        for (const wchar_t c : r.name) {
            nameHash = combine(nameHash, static_cast<std::uint32_t>(c));
        }
        return combine(combine(0, r.recordType), nameHash);
    }
    // The alternative's index is not mixed in: an IPv4 reply and an unsupported type with the same
    // number hash alike, and only equality separates them.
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
    // Reached only for two different alternatives, because overload resolution prefers the
    // non-template operators above for a matching pair.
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
