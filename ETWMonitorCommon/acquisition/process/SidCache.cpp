#include "ETWMonitorCommon/acquisition/process/SidCache.h"

#include <utility>

#include "ETWMonitorCommon/Utility/AccountLookup.h"

void SidCache::sync(UserInfo& user, std::optional<std::uint32_t> activityType) {
    const bool removal = activityType == kUserRemoved;
    const auto found = index_.find(user.sid);
    if (found != index_.end()) {
        Names& cached = found->second->names;
        if (user.userName.empty()) {
            user.userName = cached.userName;
        }
        if (!cached.userPrincipalName.empty()) {
            user.userPrincipalName = cached.userPrincipalName;
        }
        if (removal) {
            erase(user.sid);
            return;
        }
        entries_.splice(entries_.begin(), entries_, found->second);
        if (cached.userName != user.userName ||
            cached.userPrincipalName != user.userPrincipalName) {
            cached = Names{user.userName, user.userPrincipalName};
        }
        return;
    }
    if (user.userName.empty() || removal) {
        return;
    }
    user.userPrincipalName = utils::lookupPrincipalName(user.userName).value_or(L"");
    if (user.userName.size() > kMaxUserName) {
        user.userName.resize(kMaxUserName);
    }
    if (user.userPrincipalName.size() > kMaxPrincipalName) {
        user.userPrincipalName.resize(kMaxPrincipalName);
    }
    insert(user.sid, Names{user.userName, user.userPrincipalName});
}

void SidCache::insert(const std::wstring& sid, Names names) {
    if (index_.count(sid) != 0) {
        return;
    }
    if (index_.size() >= kCapacity) {
        index_.erase(entries_.back().sid);
        entries_.pop_back();
    }
    entries_.push_front(Entry{sid, std::move(names)});
    index_.emplace(sid, entries_.begin());
}

void SidCache::erase(const std::wstring& sid) {
    if (auto found = index_.find(sid); found != index_.end()) {
        entries_.erase(found->second);
        index_.erase(found);
    }
}
