/*
 * Checks the lookup from a numeric proxy kind to the section and key names of its settings. Kinds
 * 5, 6 and 7 share one section and differ in the prefix put before each key name, which is empty
 * for 5. The other numbers tried must give a record with kind 0 and null names.
 */
#include "ETWMonitorCommon/Utility/ProxySettingsKeys.h"

#include <string>

#include <gtest/gtest.h>

namespace {
// Makes a null name visible as text. Building a std::wstring from a null pointer is undefined, so
// without this a missing key could crash the test instead of failing the comparison.
std::wstring text(const wchar_t* s) {
    return s == nullptr ? L"<null>" : s;
}
}  // namespace

TEST(ProxySettingsKeys, RowsOfTheThreeKinds) {
    struct Row {
        int kind;
        const wchar_t* prefix;
    };
    for (const Row row : {Row{5, L""}, Row{6, L"Global"}, Row{7, L"Replication"}}) {
        const auto keys = utils::proxySettingsKeys(row.kind);
        const std::wstring prefix = row.prefix;
        EXPECT_EQ(keys.kind, row.kind);
        EXPECT_EQ(text(keys.section), L"Proxy");
        EXPECT_EQ(text(keys.enabledKey), prefix + L"Enabled");
        EXPECT_EQ(text(keys.addressKey), prefix + L"Address");
        EXPECT_EQ(text(keys.portKey), prefix + L"Port");
        EXPECT_EQ(text(keys.useDirectConnectionIfNotAvailableKey),
                  prefix + L"UseDirectConnectionIfServerNotAvailable");
    }
    // The agent's own proxy is switched by Proxy.Enabled.
    const auto own = utils::proxySettingsKeys(5);
    EXPECT_EQ(text(own.section) + L"." + text(own.enabledKey), L"Proxy.Enabled");
}

TEST(ProxySettingsKeys, OtherKindsGiveAnEmptyRecord) {
    for (int kind : {4, 0, 8, -1, 5000}) {
        const auto keys = utils::proxySettingsKeys(kind);
        EXPECT_EQ(keys.kind, 0);
        EXPECT_EQ(keys.section, nullptr);
        EXPECT_EQ(keys.enabledKey, nullptr);
        EXPECT_EQ(keys.addressKey, nullptr);
        EXPECT_EQ(keys.portKey, nullptr);
        EXPECT_EQ(keys.useDirectConnectionIfNotAvailableKey, nullptr);
    }
}
