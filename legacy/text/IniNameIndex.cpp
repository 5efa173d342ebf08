#include "legacy/text/IniNameIndex.h"

#include <cstring>
#include <limits>

#include "legacy/SipHash.h"
#include "legacy/text/IniFile.h"
#include "modules/ModuleContainers.h"

#ifdef NORVS_TEST_CONTROL
#include "legacy/text/IniFile_control.h"
#endif

namespace {

#ifdef NORVS_TEST_CONTROL
// Per thread: a plain count costs the builds with tests (the benchmarks' too) next to nothing,
// and a test reads what its own thread looked up.
thread_local std::uint64_t indexSearches = 0;
thread_local std::uint64_t indexNamesTried = 0;

void indexCountSearch() {
    ++indexSearches;
}
void indexCountTried() {
    ++indexNamesTried;
}
#else
void indexCountSearch() {}
void indexCountTried() {}
#endif

char indexUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr std::size_t kIndexFirstCapacity = 32;

IniName indexNameOf(const CIniEntry& entry) {
    return IniName{entry.key, entry.hash};
}
IniName indexNameOf(const CIniSection& section) {
    return IniName{section.GetName(), section.GetHash()};
}

// The class of a name: its text up to the first inner double quote, folded, and its hash
// (which the text after that quote feeds). The text holds no NUL, so the four hash bytes after
// it keep two classes apart. A table never has 2^32 slots: the low 32 bits place it.
std::uint32_t indexBucketOf(const IniName& name) {
    SipHasher hasher(ProcessSipHashKey());
    const char* at = name.text;
    if (*at == '"') {
        ++at;
    }
    for (; *at != '"' && *at != '\0'; ++at) {
        hasher.add(static_cast<std::uint8_t>(indexUpper(*at)));
    }
    for (int shift = 0; shift < 32; shift += 8) {
        hasher.add(static_cast<std::uint8_t>(name.hash >> shift));
    }
    return static_cast<std::uint32_t>(hasher.finish());
}

}  // namespace

#ifdef NORVS_TEST_CONTROL
std::uint64_t legacy_control::iniNameSearches() {
    return indexSearches;
}
std::uint64_t legacy_control::iniNamesTried() {
    return indexNamesTried;
}
#endif

template <typename Item>
std::size_t IniNameIndex<Item>::probe(const IniName& name, std::uint32_t bucket) const {
    indexCountSearch();
    const Slot* slots = table_->slots();
    const std::size_t mask = table_->capacity - 1;
    std::size_t slot = bucket & mask;
    while (slots[slot].text != nullptr) {
        indexCountTried();
        const Slot& held = slots[slot];
        if (held.bucket == bucket && IniNameMatches(held.text, held.hash, name.text, name.hash)) {
            return slot;
        }
        slot = (slot + 1) & mask;
    }
    return slot;
}

template <typename Item>
long IniNameIndex<Item>::Find(const List& list, const char* name, std::uint32_t hash) const {
    if (name == nullptr) {
        return -1;
    }
    if (table_ == nullptr) {
        indexCountSearch();
        for (std::size_t i = 0; i < list.size(); ++i) {
            indexCountTried();
            const IniName held = indexNameOf(*list[i]);
            if (held.hash == hash && IniNameMatches(held.text, held.hash, name, hash)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    const IniName asked{name, hash};
    const Slot& slot = table_->slots()[probe(asked, indexBucketOf(asked))];
    return slot.text == nullptr ? -1 : static_cast<long>(slot.position);
}

template <typename Item>
bool IniNameIndex<Item>::grow(std::size_t capacity) {
    if (capacity > (std::numeric_limits<std::size_t>::max() - sizeof(Table)) / sizeof(Slot)) {
        return false;
    }
    const std::size_t bytes = sizeof(Table) + capacity * sizeof(Slot);
    auto* table = static_cast<Table*>(nstd::allocator_record::m_allocator.allocate(bytes));
    if (table == nullptr) {
        return false;
    }
    std::memset(static_cast<void*>(table), 0, bytes);
    table->capacity = capacity;
    if (table_ != nullptr) {
        // The classes are known to differ: only their places move.
        table->used = table_->used;
        table->taken = table_->taken;
        const std::size_t mask = capacity - 1;
        Slot* slots = table->slots();
        for (std::size_t i = 0; i < table_->capacity; ++i) {
            const Slot& held = table_->slots()[i];
            if (held.text == nullptr) {
                continue;
            }
            std::size_t slot = held.bucket & mask;
            while (slots[slot].text != nullptr) {
                slot = (slot + 1) & mask;
            }
            slots[slot] = held;
        }
        nstd::allocator_record::m_allocator.deallocate(table_);
    }
    table_ = table;
    return true;
}

template <typename Item>
bool IniNameIndex<Item>::Appended(const List& list) {
    const std::size_t count = list.size();
    if (table_ == nullptr) {
        if (count <= kIniIndexedFrom) {
            return true;
        }
        // The first table, at the list's size: every item in order, the first of each class
        // kept.
        std::size_t capacity = kIndexFirstCapacity;
        while (capacity < 2 * count) {
            capacity *= 2;
        }
        if (!grow(capacity)) {
            return false;
        }
    }
    for (; table_->taken < count; ++table_->taken) {
        const IniName name = indexNameOf(*list[table_->taken]);
        const std::uint32_t bucket = indexBucketOf(name);
        std::size_t slot = probe(name, bucket);
        if (table_->slots()[slot].text != nullptr) {
            continue;  // an earlier item holds the class
        }
        if (2 * (table_->used + 1) > table_->capacity) {
            if (table_->capacity > std::numeric_limits<std::size_t>::max() / 2 ||
                !grow(2 * table_->capacity)) {
                return false;
            }
            slot = probe(name, bucket);
        }
        table_->slots()[slot] = Slot{name.text, table_->taken, name.hash, bucket};
        ++table_->used;
    }
    return true;
}

template <typename Item>
void IniNameIndex<Item>::removeSlot(std::size_t slot) {
    // Linear probing without tombstones: each later slot of the run moves into the hole
    // unless its home lies cyclically after the hole, up to where it stands.
    Slot* slots = table_->slots();
    const std::size_t mask = table_->capacity - 1;
    std::size_t hole = slot;
    for (std::size_t at = (slot + 1) & mask; slots[at].text != nullptr; at = (at + 1) & mask) {
        const std::size_t home = slots[at].bucket & mask;
        const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (!stays) {
            slots[hole] = slots[at];
            hole = at;
        }
    }
    slots[hole] = Slot{};
    --table_->used;
}

template <typename Item>
void IniNameIndex<Item>::Erasing(const List& list, std::size_t position) {
    const std::size_t count = list.size();
    if (table_ == nullptr || position >= count) {
        return;
    }
    const IniName gone = indexNameOf(*list[position]);
    Slot& first = table_->slots()[probe(gone, indexBucketOf(gone))];
    if (first.position == position) {
        // The class's first item goes (and its text with it): the next one of the class, if
        // any, takes its place.
        std::size_t next = position + 1;
        for (; next < count; ++next) {
            indexCountTried();
            const IniName later = indexNameOf(*list[next]);
            if (IniNameMatches(later.text, later.hash, gone.text, gone.hash)) {
                first.text = later.text;
                first.position = next;
                break;
            }
        }
        if (next == count) {
            removeSlot(static_cast<std::size_t>(&first - table_->slots()));
        }
    }
    // Every later first of a class moves one down with its item. This costs what the erase
    // itself costs, the items after the position.
    for (std::size_t later = position + 1; later < count; ++later) {
        const IniName name = indexNameOf(*list[later]);
        Slot& held = table_->slots()[probe(name, indexBucketOf(name))];
        if (held.position == later) {
            held.position = later - 1;
        }
    }
    --table_->taken;
}

template <typename Item>
void IniNameIndex<Item>::Clear() {
    nstd::allocator_record::m_allocator.deallocate(table_);
    table_ = nullptr;
}

template class IniNameIndex<CIniEntry>;
template class IniNameIndex<CIniSection>;
