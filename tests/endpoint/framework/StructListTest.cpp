// The item list runs under AddressSanitizer in the ci build: a leaked item, a double free of
// data or a use after free fails these tests there.

#include "endpoint/framework/StructList.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

int compareListText(const void* data, const void* key) {
    return std::strcmp(static_cast<const char*>(data), static_cast<const char*>(key));
}

void* copyListText(const void* data) {
    return strdup(static_cast<const char*>(data));
}

std::vector<std::string> listTexts(const struct_list* list) {
    std::vector<std::string> texts;
    for (const list_item* item = StructListFirst(list); item != nullptr;
         item = StructListNext(item)) {
        texts.emplace_back(static_cast<const char*>(StructListItemData(item)));
    }
    return texts;
}

// Records what the list hands to its destroy callback (and frees it).
std::vector<std::string> destroyedListTexts;
void recordAndFreeListText(void* data) {
    destroyedListTexts.emplace_back(static_cast<const char*>(data));
    std::free(data);
}

class StructListTest : public ::testing::Test {
protected:
    void SetUp() override { destroyedListTexts.clear(); }
};

TEST_F(StructListTest, ANewListIsEmptyAndPopsNothing) {
    struct_list* list = StructListCreate("interfaces", nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(StructListGetName(list), "interfaces");
    EXPECT_EQ(StructListGetCount(list), 0u);
    EXPECT_EQ(StructListFirst(list), nullptr);
    EXPECT_EQ(StructListLast(list), nullptr);
    EXPECT_EQ(StructListPopFront(list), nullptr);
    EXPECT_EQ(StructListPopBack(list), nullptr);
    EXPECT_EQ(StructListFirst(nullptr), nullptr);
    EXPECT_EQ(StructListSetName(list, nullptr), -1);
    EXPECT_STREQ(StructListGetName(list), "interfaces");
    EXPECT_EQ(StructListSetName(list, "renamed"), 0);
    EXPECT_STREQ(StructListGetName(list), "renamed");
    StructListFree(list);
    StructListFree(nullptr);
}

TEST_F(StructListTest, PushesKeepOrderAndPopsHandDataBackWithoutTheCallback) {
    struct_list* list = StructListCreate(nullptr, recordAndFreeListText);
    char* a = strdup("a");
    char* b = strdup("b");
    StructListPushBack(list, a);
    StructListPushBack(list, b);
    StructListPushFront(list, strdup("c"));
    EXPECT_EQ(listTexts(list), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(StructListPopBack(list), b);
    EXPECT_EQ(StructListGetCount(list), 2u);
    EXPECT_TRUE(destroyedListTexts.empty());
    std::free(b);

    StructListInsertAfterOrBack(list, nullptr, strdup("d"));
    EXPECT_EQ(StructListInsertAfter(list, list, strdup("front")), 0);
    StructListInsertAfterOrBack(list, StructListFirst(list), strdup("second"));
    EXPECT_EQ(listTexts(list), (std::vector<std::string>{"front", "second", "c", "a", "d"}));
    StructListFree(list);
    EXPECT_EQ(destroyedListTexts, (std::vector<std::string>{"front", "second", "c", "a", "d"}));
}

TEST_F(StructListTest, RemovalsByItemByDataAndByKey) {
    struct_list* list = StructListCreate(nullptr, recordAndFreeListText);
    for (const char* text : {"x", "y", "x", "z"}) {
        StructListPushBack(list, strdup(text));
    }
    int notThere = 0;
    EXPECT_EQ(StructListRemoveData(list, &notThere, true), nullptr);
    EXPECT_EQ(StructListGetCount(list), 4u);

    void* y = StructListFindData(list, "y", compareListText);
    list_item* after = StructListRemoveData(list, y, true);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(static_cast<const char*>(StructListItemData(after)), "x");
    EXPECT_EQ(destroyedListTexts, std::vector<std::string>{"y"});

    StructListRemoveMatching(list, "x", compareListText);
    EXPECT_EQ(listTexts(list), std::vector<std::string>{"z"});
    EXPECT_EQ(destroyedListTexts, (std::vector<std::string>{"y", "x", "x"}));

    void* z = StructListTakeFirstMatch(list, "z", compareListText);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(StructListGetCount(list), 0u);
    EXPECT_EQ(StructListTakeFirstMatch(list, "z", compareListText), nullptr);
    std::free(z);
    StructListFree(list);
    EXPECT_EQ(destroyedListTexts.size(), 3u);
}

TEST_F(StructListTest, AddUniqueHandsADuplicateToTheCallbackAndAddIfAbsentRefusesIt) {
    struct_list* list = StructListCreate(nullptr, recordAndFreeListText);
    StructListPushBack(list, strdup("en0"));
    EXPECT_EQ(StructListAddUnique(list, strdup("en0"), compareListText), 0);
    EXPECT_EQ(StructListGetCount(list), 1u);
    EXPECT_EQ(destroyedListTexts, std::vector<std::string>{"en0"});

    char* duplicate = strdup("en0");
    EXPECT_EQ(StructListAddIfAbsent(list, duplicate, compareListText), 1);
    EXPECT_EQ(destroyedListTexts.size(), 1u);
    std::free(duplicate);
    EXPECT_EQ(StructListAddIfAbsent(list, strdup("en1"), compareListText), 0);
    EXPECT_EQ(StructListAddUnique(nullptr, nullptr, compareListText), 1);

    struct_list* other = StructListCreate(nullptr, nullptr);
    char en1[] = "en1";
    char en2[] = "en2";
    StructListPushBack(other, en1);
    StructListPushBack(other, en2);
    EXPECT_EQ(StructListMergeUnique(list, other, copyListText, compareListText), 0);
    EXPECT_EQ(listTexts(list), (std::vector<std::string>{"en0", "en1", "en2"}));
    EXPECT_EQ(destroyedListTexts, (std::vector<std::string>{"en0", "en1"}));
    EXPECT_EQ(StructListMergeUnique(list, nullptr, copyListText, compareListText), 1);
    EXPECT_EQ(StructListAppendCopies(list, nullptr, copyListText), 1);
    EXPECT_EQ(StructListAppendCopies(list, other, copyListText), 0);
    EXPECT_EQ(StructListGetCount(list), 5u);
    StructListFree(other);
    StructListFree(list);
}

int failingCopyCalls = 0;
void* copyListTextFailingOnThird(const void* data) {
    return ++failingCopyCalls == 3 ? nullptr : strdup(static_cast<const char*>(data));
}
int keepListTextsWithoutX(const void* data) {
    return std::strchr(static_cast<const char*>(data), 'x') == nullptr ? 1 : 0;
}

TEST_F(StructListTest, CopyFiltersAndAFailedCopyDestroysWhatWasCopied) {
    struct_list* source = StructListCreate("source", recordAndFreeListText);
    for (const char* text : {"a", "xb", "c", "d"}) {
        StructListPushBack(source, strdup(text));
    }
    struct_list* filtered = StructListCopy(source, copyListText, keepListTextsWithoutX);
    ASSERT_NE(filtered, nullptr);
    EXPECT_STREQ(StructListGetName(filtered), "source");
    EXPECT_EQ(listTexts(filtered), (std::vector<std::string>{"a", "c", "d"}));
    StructListFree(filtered);
    destroyedListTexts.clear();

    failingCopyCalls = 0;
    EXPECT_EQ(StructListCopy(source, copyListTextFailingOnThird, nullptr), nullptr);
    EXPECT_EQ(destroyedListTexts, (std::vector<std::string>{"a", "xb"}));
    StructListFree(source);
}

TEST_F(StructListTest, ClearFreesEveryDataAndLeavesAReusableList) {
    struct_list* list = StructListCreate(nullptr, std::free);
    for (int i = 0; i < 5; ++i) {
        StructListPushBack(list, std::malloc(16));
    }
    StructListClear(list);
    EXPECT_EQ(StructListGetCount(list), 0u);
    EXPECT_EQ(StructListFirst(list), nullptr);
    StructListPushBack(list, strdup("again"));
    EXPECT_EQ(listTexts(list), std::vector<std::string>{"again"});
    StructListFree(list);
}

TEST_F(StructListTest, ItemDataIsReplacedSwappedAndCompared) {
    struct_list* list = StructListCreate(nullptr, recordAndFreeListText);
    StructListPushBack(list, strdup("b"));
    StructListPushBack(list, strdup("a"));
    list_item* first = StructListFirst(list);
    list_item* second = StructListNext(first);
    EXPECT_GT(StructListCompareItemText(first, second), 0);
    StructListSwapItemData(first, second);
    EXPECT_EQ(listTexts(list), (std::vector<std::string>{"a", "b"}));
    StructListSetItemData(list, first, strdup("new"));
    EXPECT_EQ(destroyedListTexts, std::vector<std::string>{"a"});
    void* b = StructListItemData(StructListLast(list));
    EXPECT_EQ(StructListRemoveItem(list, StructListLast(list), false), nullptr);
    EXPECT_EQ(destroyedListTexts.size(), 1u);  // the removed "b" was not handed over
    std::free(b);
    EXPECT_EQ(StructListLast(list), first);
    StructListFree(list);
    EXPECT_EQ(destroyedListTexts, (std::vector<std::string>{"a", "new"}));
}

}  // namespace
