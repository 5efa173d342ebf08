#pragma once
// Remembers the names of the last few accounts by SID text, because a name seen in one
// packet is often missing from the next. sync completes an account block from the cache
// and updates the cache from the block. At most 7 entries, least recently used dropped
// first; SIDs compare exactly, without case folding.
//
// Not thread-safe: the packet handlers use it one at a time under the parser's lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"

class SidCache {
public:
    struct Names {
        std::wstring userName;
        std::wstring userPrincipalName;
    };

    static constexpr std::size_t kCapacity = 7;
    static constexpr std::size_t kMaxUserName = 256;
    static constexpr std::size_t kMaxPrincipalName = 1024;
    // The user-activity type of an account's removal.
    static constexpr std::uint32_t kUserRemoved = 8;

    // Completes `user` from the entry of its SID and refreshes that entry; an unknown SID
    // with a name is added, with the texts cut to their limits in `user` itself. A removal
    // (activity type 8) drops the SID's entry after `user` took what it lacked.
    void sync(UserInfo& user, std::optional<std::uint32_t> activityType = std::nullopt);
    // Nothing happens when the SID has an entry; otherwise it becomes the most recently
    // used, the least recently used one making room when the cache is full.
    void insert(const std::wstring& sid, Names names);
    void erase(const std::wstring& sid);

    std::size_t size() const { return index_.size(); }

private:
    struct Entry {
        std::wstring sid;
        Names names;
    };

    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::wstring, std::list<Entry>::iterator> index_;
};
