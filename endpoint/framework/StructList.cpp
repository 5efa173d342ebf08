#include "endpoint/framework/StructList.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

void linkStructListItemAfter(list_linkage* position, list_item* item) {
    item->previous = position;
    item->next = position->next;
    position->next->previous = item;
    position->next = item;
}

// Unlinks and deletes the item; the data is the caller's.
void* unlinkStructListItem(struct_list* list, list_item* item) {
    item->previous->next = item->next;
    item->next->previous = item->previous;
    --list->count;
    void* data = item->data;
    delete item;
    return data;
}

void destroyStructListData(const struct_list* list, void* data) {
    if (list->destroy != nullptr) {
        list->destroy(data);
    }
}

}  // namespace

struct_list::~struct_list() {
    while (count != 0) {
        destroyStructListData(this, unlinkStructListItem(this, next->item()));
    }
    std::free(name);
}

struct_list* StructListCreate(const char* name, StructListDestroy destroy) {
    char* copy = nullptr;
    if (name != nullptr) {
        copy = strdup(name);
        if (copy == nullptr) {
            return nullptr;
        }
    }
    auto* list = new struct_list;
    list->name = copy;
    list->destroy = destroy;
    return list;
}

void StructListFree(struct_list* list) {
    delete list;
}

const char* StructListGetName(const struct_list* list) {
    return list->name;
}

int StructListSetName(struct_list* list, const char* name) {
    if (name == nullptr) {
        return -1;
    }
    char* copy = strdup(name);
    if (copy == nullptr) {
        return -1;
    }
    std::free(list->name);
    list->name = copy;
    return 0;
}

std::size_t StructListGetCount(const struct_list* list) {
    return list->count;
}

list_item* StructListFirst(const struct_list* list) {
    return list == nullptr ? nullptr : list->next->item();
}

list_item* StructListLast(const struct_list* list) {
    return list == nullptr ? nullptr : list->previous->item();
}

list_item* StructListNext(const list_item* item) {
    return item->next->item();
}

void* StructListItemData(const list_item* item) {
    return item->data;
}

int StructListPushFront(struct_list* list, void* data) {
    linkStructListItemAfter(list, new list_item(data));
    ++list->count;
    return 0;
}

int StructListPushBack(struct_list* list, void* data) {
    linkStructListItemAfter(list->previous, new list_item(data));
    ++list->count;
    return 0;
}

int StructListInsertAfter(struct_list* list, list_linkage* position, void* data) {
    auto* item = new (std::nothrow) list_item(data);
    if (item == nullptr) {
        return 1;
    }
    linkStructListItemAfter(position, item);
    ++list->count;
    return 0;
}

int StructListInsertAfterOrBack(struct_list* list, list_item* item, void* data) {
    linkStructListItemAfter(item != nullptr ? static_cast<list_linkage*>(item) : list->previous,
                            new list_item(data));
    ++list->count;
    return 0;
}

namespace {

// The first item equal to data, or null; an equal item holding null ends the search
// without a duplicate.
const list_item* findStructListDuplicate(const struct_list* list, const void* data,
                                         StructListCompare compare) {
    for (const list_item* item = StructListFirst(list); item != nullptr;
         item = StructListNext(item)) {
        if (compare(item->data, data) == 0) {
            return item->data != nullptr ? item : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

int StructListAddUnique(struct_list* list, void* data, StructListCompare compare) {
    if (list == nullptr) {
        return 1;
    }
    if (findStructListDuplicate(list, data, compare) != nullptr) {
        if (data != nullptr) {
            destroyStructListData(list, data);
        }
        return 0;
    }
    return StructListPushBack(list, data);
}

int StructListAddIfAbsent(struct_list* list, void* data, StructListCompare compare) {
    if (findStructListDuplicate(list, data, compare) != nullptr) {
        return 1;
    }
    return StructListPushBack(list, data);
}

int StructListAppendCopies(struct_list* destination, const struct_list* source,
                           StructListCopyFn copy) {
    if (source == nullptr) {
        return 1;
    }
    for (const list_item* item = StructListFirst(source); item != nullptr;
         item = StructListNext(item)) {
        StructListPushBack(destination, copy(item->data));
    }
    return 0;
}

int StructListMergeUnique(struct_list* destination, const struct_list* source,
                          StructListCopyFn copy, StructListCompare compare) {
    if (source == nullptr || destination == nullptr || compare == nullptr) {
        return 1;
    }
    for (const list_item* item = StructListFirst(source); item != nullptr;
         item = StructListNext(item)) {
        StructListAddUnique(destination, copy(item->data), compare);
    }
    return 0;
}

struct_list* StructListCopy(const struct_list* source, StructListCopyFn copy,
                            StructListFilter filter) {
    struct_list* result = StructListCreate(source->name, source->destroy);
    if (result == nullptr) {
        return nullptr;
    }
    for (const list_item* item = StructListFirst(source); item != nullptr;
         item = StructListNext(item)) {
        if (filter != nullptr && filter(item->data) == 0) {
            continue;
        }
        void* copied = copy(item->data);
        if (copied == nullptr) {
            delete result;
            return nullptr;
        }
        StructListPushBack(result, copied);
    }
    return result;
}

void* StructListPopFront(struct_list* list) {
    list_item* first = StructListFirst(list);
    return first == nullptr ? nullptr : unlinkStructListItem(list, first);
}

void* StructListPopBack(struct_list* list) {
    list_item* last = StructListLast(list);
    return last == nullptr ? nullptr : unlinkStructListItem(list, last);
}

void StructListClear(struct_list* list) {
    while (list_item* first = StructListFirst(list)) {
        destroyStructListData(list, unlinkStructListItem(list, first));
    }
}

list_item* StructListRemoveItem(struct_list* list, list_item* item, bool destroy) {
    list_item* following = StructListNext(item);
    void* data = unlinkStructListItem(list, item);
    if (destroy) {
        destroyStructListData(list, data);
    }
    return following;
}

list_item* StructListRemoveData(struct_list* list, const void* data, bool destroy) {
    for (list_item* item = StructListFirst(list); item != nullptr; item = StructListNext(item)) {
        if (item->data == data) {
            return StructListRemoveItem(list, item, destroy);
        }
    }
    return nullptr;
}

void StructListRemoveMatching(struct_list* list, const void* key, StructListCompare compare) {
    list_item* item = StructListFirst(list);
    while (item != nullptr) {
        item = compare(item->data, key) == 0 ? StructListRemoveItem(list, item, true)
                                             : StructListNext(item);
    }
}

void* StructListTakeFirstMatch(struct_list* list, const void* key, StructListCompare compare) {
    list_item* item = StructListFindItem(list, key, compare);
    return item == nullptr ? nullptr : unlinkStructListItem(list, item);
}

list_item* StructListFindItem(const struct_list* list, const void* key, StructListCompare compare) {
    for (list_item* item = StructListFirst(list); item != nullptr; item = StructListNext(item)) {
        if (compare(item->data, key) == 0) {
            return item;
        }
    }
    return nullptr;
}

void* StructListFindData(const struct_list* list, const void* key, StructListCompare compare) {
    list_item* item = StructListFindItem(list, key, compare);
    return item == nullptr ? nullptr : item->data;
}

void StructListSetItemData(struct_list* list, list_item* item, void* data) {
    destroyStructListData(list, item->data);
    item->data = data;
}

void StructListSwapItemData(list_item* first, list_item* second) {
    std::swap(first->data, second->data);
}

int StructListCompareItemText(const list_item* first, const list_item* second) {
    return std::strcmp(static_cast<const char*>(first->data),
                       static_cast<const char*>(second->data));
}
