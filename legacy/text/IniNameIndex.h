#pragma once
// The first position of each name in an ordered list of named items (the sections of an ini
// file, the entries of a section), so that finding a name costs the same however long the
// list is: reading a file of n keys or sections that each look the others up would otherwise
// cost n squared.
//
// Names match as IniNameMatches has them match: equal CRC-32 hashes, and equal text up to the
// first double quote after an optional leading one, ASCII letters without regard to case.
// That splits names into classes of (folded text, hash); the index keeps the first position
// of each class, as a scan from the front would find it. The table's own hash is SipHash of
// the class under the process key, since the CRC-32 is anybody's to choose.
//
// A list of up to kIniIndexedFrom items keeps no table and is scanned: comparing a few 32-bit
// hashes costs less than hashing the name once more. The table is made when the list grows
// past that and is kept until Clear.
//
// The owner passes its list to every call and reports every change: Appended after items were
// appended (before the next lookup), Erasing before the item at a position is erased (later
// items move one down). Neither changes the list. The table comes from the module allocator.
// Not synchronised: it belongs to its list's owner.

#include <cstddef>
#include <cstdint>

#include "modules/ModuleContainers.h"

struct IniName {
    const char* text;
    std::uint32_t hash;
};

// Lists longer than this are indexed.
inline constexpr std::size_t kIniIndexedFrom = 8;

// Item is CIniEntry or CIniSection, the two instantiations. The index is one pointer, null
// for a short list: every section has one, and a larger section measurably slowed the
// allocator's reuse of its blocks (a parse of 10,000 sections took 16 ms instead of 11 with
// 40 bytes more per section, glibc, bench/IniFileBench.cpp).
template <typename Item>
class IniNameIndex {
public:
    using List = nstd::vector<Item*>;

    IniNameIndex() = default;
    IniNameIndex(const IniNameIndex&) = delete;
    IniNameIndex& operator=(const IniNameIndex&) = delete;
    ~IniNameIndex() { Clear(); }

    // The first position in the list whose name matches, or -1.
    long Find(const List& list, const char* name, std::uint32_t hash) const;
    // Takes in the items appended since the last call: one appended item, or all that a parse
    // appended before its first lookup (the table is then made once, at its size). False when
    // memory runs out: with no table made, lookups scan the whole list; with a table, it lacks
    // the last item, which the caller takes out again.
    bool Appended(const List& list);
    // The item at `position` is about to be erased.
    void Erasing(const List& list, std::size_t position);
    void Clear();

private:
    // One class: its first item's name (the item's own text, valid while it is in the list),
    // its position and the low bits of the class's SipHash, which place it. Probing compares
    // the names held here and never reads the list, so positions may be moved in any order.
    struct Slot {
        const char* text;  // null: empty
        std::uint64_t position;
        std::uint32_t hash;
        std::uint32_t bucket;
    };
    // One block: these counts, then `capacity` slots. Linear probing over a power-of-two
    // table at most half full.
    struct Table {
        std::size_t capacity;
        std::size_t used;
        std::size_t taken;  // the list's items the table has taken in
        Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
        const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
    };

    // The slot holding the name's class, or the empty slot where it would go.
    std::size_t probe(const IniName& name, std::uint32_t bucket) const;
    bool grow(std::size_t capacity);
    void removeSlot(std::size_t slot);

    Table* table_ = nullptr;
};

struct CIniEntry;
class CIniSection;
extern template class IniNameIndex<CIniEntry>;
extern template class IniNameIndex<CIniSection>;
