#pragma once
// A map from module identifiers to values in which a module may be known by its SHA-1, by its
// SHA-256 or by both. One list holds the entries; two hashed indexes point into it, one by the
// SHA-1 and one by the SHA-256 of an entry's identifier (an identifier without one of the
// hashes is absent from that index). find() takes a key with both hashes as news that two
// entries, one found by each hash, are the same module: it keeps the SHA-1 entry, erases the
// other and files the survivor under both hashes, each step O(1).
//
// Iterators and references stay valid until their entry is erased (by find's merge or by
// erase) or its identifier is replaced (by find's re-keying, which moves the entry and hands
// back its new position). Not thread-safe: one owner, or a lock around every call, find's
// included, since find may change the map.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/records/RecordConventions.h"

// A database object as the data layer found it; for modules objectType stays Module.
struct GenericObjectInfo {
    std::int64_t id = 0;
    DatabaseObjectType objectType = DatabaseObjectType::Module;
    std::string name;

    friend bool operator==(const GenericObjectInfo&, const GenericObjectInfo&) = default;
};

template <class T>
class ModuleHashMap {
public:
    // The identifier is const: only find's merge changes it, keeping the indexes right.
    using value_type = std::pair<const UniqueModuleIdentifier, T>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    // Adds (key, value) unless find(key) finds an entry, which then stays as it was (find may
    // still merge or re-key it). A key without any hash identifies nothing and is not added.
    std::pair<iterator, bool> emplace(const UniqueModuleIdentifier& key, T value) {
        if (!key.isValid()) {
            return {end(), false};
        }
        if (const iterator found = find(key); found != end()) {
            return {found, false};
        }
        entries_.emplace_back(key, std::move(value));
        const iterator added = std::prev(entries_.end());
        index(added);
        return {added, true};
    }

    // The entry of the module `key` names, or end(): the SHA-256 lookup gives A, the SHA-1
    // lookup B; when both are found and differ, A is erased. The result is B, else A. When the
    // key carries both hashes, the result is then keyed by the whole key.
    iterator find(const UniqueModuleIdentifier& key) {
        iterator bySha256 = end();
        iterator bySha1 = end();
        if (key.sha256().isValid()) {
            bySha256 = lookUp(bySha256_, key.sha256().buffer());
        }
        if (key.sha1().isValid()) {
            bySha1 = lookUp(bySha1_, key.sha1().buffer());
        }
        if (bySha256 != end() && bySha1 != end() && bySha256 != bySha1) {
            erase(bySha256);
            bySha256 = end();
        }
        iterator result = bySha1 != end() ? bySha1 : bySha256;
        if (result != end() && key.sha1().isValid() && key.sha256().isValid() &&
            !(result->first == key)) {
            result = rekey(result, key);
        }
        return result;
    }

    void erase(iterator entry) {
        unindex(entry);
        entries_.erase(entry);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    // A digest's own bytes are as good as any hash of them, but the digests come from agents
    // and are not checked to be digests: hashing all the bytes keeps crafted ones that share
    // a prefix from piling into one bucket.
    struct DigestHasher {
        template <std::size_t N>
        std::size_t operator()(const StaticBufferHash<N>& digest) const noexcept {
            return static_cast<std::size_t>(utils::digest_hash::rangeHash(digest.data(), N));
        }
    };
    template <std::size_t N>
    using Index = std::unordered_map<StaticBufferHash<N>, iterator, DigestHasher>;

    template <std::size_t N>
    iterator lookUp(const Index<N>& index, const StaticBufferHash<N>& digest) {
        const auto found = index.find(digest);
        return found == index.end() ? end() : found->second;
    }

    void index(iterator entry) {
        const UniqueModuleIdentifier& key = entry->first;
        if (key.sha1().isValid()) {
            bySha1_.insert_or_assign(key.sha1().buffer(), entry);
        }
        if (key.sha256().isValid()) {
            bySha256_.insert_or_assign(key.sha256().buffer(), entry);
        }
    }

    // Removes the index entries that point at `entry` (and only those).
    void unindex(iterator entry) {
        const UniqueModuleIdentifier& key = entry->first;
        if (key.sha1().isValid()) {
            if (const auto found = bySha1_.find(key.sha1().buffer());
                found != bySha1_.end() && found->second == entry) {
                bySha1_.erase(found);
            }
        }
        if (key.sha256().isValid()) {
            if (const auto found = bySha256_.find(key.sha256().buffer());
                found != bySha256_.end() && found->second == entry) {
                bySha256_.erase(found);
            }
        }
    }

    // The entry's value under the new key, in the entry's place in the list.
    iterator rekey(iterator entry, const UniqueModuleIdentifier& key) {
        unindex(entry);
        const iterator moved = entries_.emplace(entry, key, std::move(entry->second));
        entries_.erase(entry);
        index(moved);
        return moved;
    }

    std::list<value_type> entries_;
    Index<20> bySha1_;
    Index<32> bySha256_;
};
