#pragma once
// struct_list: a named, circular, doubly linked list of untyped data pointers, the small
// container of the older procedural code (the legacy frame helpers collect texts in it).
//
// The head and every item share one linkage: an empty list's previous and next point to the
// head itself; the head's next is the first item and its previous the last. Items do not own
// their data. The list's destroy callback, when set, is what the list calls on data it
// discards (clear, the destructor, a duplicate refused by StructListAddUnique, removal with
// destroy set); pops and takes hand the data back instead.
//
// Compare functions take (item data, key or new data) and return 0 for "equal". A null list
// or function where an operation needs one is a programming error, except where a result
// for null is stated. Not thread-safe: the owner serialises access.

#include <cstddef>

class list_item;

class list_linkage {
public:
    list_linkage() : previous(this), next(this) {}
    list_linkage(const list_linkage&) = delete;
    list_linkage& operator=(const list_linkage&) = delete;
    virtual ~list_linkage() = default;

    // The item itself, or null for the list head: walks stop where it is null.
    virtual list_item* item() = 0;

    list_linkage* previous;
    list_linkage* next;
};

class list_item final : public list_linkage {
public:
    explicit list_item(void* itemData) : data(itemData) {}
    list_item* item() override { return this; }

    void* data;
};

using StructListDestroy = void (*)(void* data);
using StructListCompare = int (*)(const void* data, const void* key);
using StructListCopyFn = void* (*)(const void* data);
using StructListFilter = int (*)(const void* data);

class struct_list final : public list_linkage {
public:
    struct_list() = default;
    // Removes every item from the front, handing each data to the destroy callback; frees
    // the name.
    ~struct_list() override;
    list_item* item() override { return nullptr; }

    char* name = nullptr;
    std::size_t count = 0;
    StructListDestroy destroy = nullptr;
};

// A new empty list with a copy of the name (or none); null when the copy fails.
struct_list* StructListCreate(const char* name, StructListDestroy destroy);
// Null is ignored.
void StructListFree(struct_list* list);
const char* StructListGetName(const struct_list* list);
// -1 for a null name or a failed copy (the old name stays); otherwise 0.
int StructListSetName(struct_list* list, const char* name);
std::size_t StructListGetCount(const struct_list* list);

// Null for a null or empty list, and past the last item.
list_item* StructListFirst(const struct_list* list);
list_item* StructListLast(const struct_list* list);
list_item* StructListNext(const list_item* item);
void* StructListItemData(const list_item* item);

// Each returns 0 and stores the data unchanged.
int StructListPushFront(struct_list* list, void* data);
int StructListPushBack(struct_list* list, void* data);
// After `position` (an item, or the list head for the front): 1 when the item cannot be
// allocated (nothing changes), else 0.
int StructListInsertAfter(struct_list* list, list_linkage* position, void* data);
// After the item, or at the back when it is null.
int StructListInsertAfterOrBack(struct_list* list, list_item* item, void* data);
// Appends unless an equal item with non-null data exists, in which case the new data goes
// to the destroy callback; an equal item with null data ends the search and the data is
// appended. 0, or 1 for a null list (nothing happens).
int StructListAddUnique(struct_list* list, void* data, StructListCompare compare);
// 1 at an equal item with non-null data (nothing added, nothing destroyed); else appends, 0.
int StructListAddIfAbsent(struct_list* list, void* data, StructListCompare compare);
// copy(data) of every source item appended in order; 1 for a null source, else 0.
int StructListAppendCopies(struct_list* destination, const struct_list* source,
                           StructListCopyFn copy);
// copy(data) of every source item added as StructListAddUnique adds it; 1 for a null source,
// destination or compare function (nothing happens).
int StructListMergeUnique(struct_list* destination, const struct_list* source,
                          StructListCopyFn copy, StructListCompare compare);
// A new list with the source's name and callback and copies of the items the filter keeps
// (all without a filter). Null when the name cannot be copied or a copy gives null; the
// copies made so far then go to the callback.
struct_list* StructListCopy(const struct_list* source, StructListCopyFn copy,
                            StructListFilter filter);

// The removed item's data, or null for an empty list; no callback.
void* StructListPopFront(struct_list* list);
void* StructListPopBack(struct_list* list);
// Every item, front first, data to the callback; the list stays usable.
void StructListClear(struct_list* list);
// The item that followed the removed one, or null; with destroy, the data to the callback.
list_item* StructListRemoveItem(struct_list* list, list_item* item, bool destroy);
// Removes the first item holding exactly that pointer; returns the following item, or null
// when there was none or it was the last.
list_item* StructListRemoveData(struct_list* list, const void* data, bool destroy);
// Removes every item that compares equal to the key, data to the callback.
void StructListRemoveMatching(struct_list* list, const void* key, StructListCompare compare);
// The data of the first equal item, removed without callback; or null.
void* StructListTakeFirstMatch(struct_list* list, const void* key, StructListCompare compare);

list_item* StructListFindItem(const struct_list* list, const void* key, StructListCompare compare);
void* StructListFindData(const struct_list* list, const void* key, StructListCompare compare);

// The old data goes to the callback (when set), then the new data is stored.
void StructListSetItemData(struct_list* list, list_item* item, void* data);
void StructListSwapItemData(list_item* first, list_item* second);
// strcmp of the two items' data.
int StructListCompareItemText(const list_item* first, const list_item* second);
