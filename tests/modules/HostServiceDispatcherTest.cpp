// The full host-services entry: its numbering, both argument forms, forwarding to the loader,
// the services' answers through the entry, and file trust.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "legacy/HostFileServices.h"
#include "legacy/OsTime.h"
#include "modules/HostEntryTestModule.h"
#include "modules/HostFileTrust.h"
#include "modules/HostServiceDispatcher.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

using host_entry_test::callDirect;
using host_entry_test::callForwarded;
using host_entry_test::slot;
using host_entry_test::Slots;

// The numbers the full entry offers, besides the loader's 3000-3999.
const std::set<std::uint32_t> kFullEntryServices{
    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,
    15,   16,   17,   18,   19,   22,   23,   100,  101,  102,  600,  601,  602,  603,
    604,  605,  606,  607,  608,  609,  610,  611,  700,  701,  702,  703,  2000, 2002,
    2003, 2010, 2013, 2014, 2017, 2023, 2045, 2046, 2062, 2065, 2068, 2085, 2086, 2110,
    2111, 2112, 2113, 2114, 2115, 2116, 2117, 2118, 2119, 2125, 2126, 2127, 2128};

TEST(HostServiceDispatcher, AnswersNotSupportedForEveryNumberItDoesNotOffer) {
    const Slots block{};
    for (std::uint32_t service = 0; service < 4200; ++service) {
        if (kFullEntryServices.count(service) != 0) {
            continue;
        }
        // No module is current: the loader's numbers have nowhere to go either.
        ASSERT_EQ(callDirect(&HostServiceDispatcher, service, block), 7000) << service;
        ASSERT_EQ(callForwarded(&HostServiceDispatcher, service, block), 7000) << service;
    }
    EXPECT_EQ(callDirect(&HostServiceDispatcher, 0x7FFFFFFF, block), 7000);
    EXPECT_EQ(HostServiceDispatcher(2074 | kHostServiceForwarded, nullptr), 7000);
    // A forwarded call of a service it offers without a block to read.
    EXPECT_EQ(HostServiceDispatcher(2002 | kHostServiceForwarded, nullptr), 7010);
}

TEST(HostServiceDispatcher, ForwardsTheLoadersNumbersWithTheBlockItReceived) {
    host_entry_test::FakeLoaderScope loader;
    const Slots block{11, 22, 33};
    EXPECT_EQ(HostServiceDispatcher(3005 | kHostServiceForwarded, block.data()),
              host_entry_test::kLoaderAnswer);
    EXPECT_EQ(host_entry_test::loaderCall.code, 3005 | kHostServiceForwarded);
    EXPECT_EQ(host_entry_test::loaderCall.block, block.data());
    EXPECT_EQ(host_entry_test::loaderReleases, 1);

    // So does the forwarded call of a module, with the module's own list.
    EXPECT_EQ(callForwarded(&HostServiceDispatcher, 3005, block), host_entry_test::kLoaderAnswer);
    EXPECT_EQ(host_entry_test::loaderCall.code, 3005 | kHostServiceForwarded);
    EXPECT_EQ(host_entry_test::loaderCall.firstSlots, (std::array<std::uint64_t, 3>{11, 22, 33}));

    // A direct call reaches the loader as a block holding the same slots.
    EXPECT_EQ(callDirect(&HostServiceDispatcher, 3999, block), host_entry_test::kLoaderAnswer);
    EXPECT_EQ(host_entry_test::loaderCall.code, 3999 | kHostServiceForwarded);
    EXPECT_EQ(host_entry_test::loaderCall.firstSlots, (std::array<std::uint64_t, 3>{11, 22, 33}));
    EXPECT_EQ(host_entry_test::loaderReleases, 3);

    // Numbers beside the loader's range are not forwarded.
    EXPECT_EQ(callDirect(&HostServiceDispatcher, 2999, block), 7000);
    EXPECT_EQ(callDirect(&HostServiceDispatcher, 4000, block), 7000);
    EXPECT_EQ(host_entry_test::loaderCall.calls, 3);
}

struct HostServiceCase {
    const char* what;
    std::uint32_t service;
    Slots slots;
    std::int32_t result;
    std::function<void()> before;
    std::function<void()> check;
};

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kFirstOfMarch2024 = 1709251200;  // 00:00:00 UTC

TEST(HostServiceDispatcher, AnswersTheServicesAlikeInBothForms) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "data", "abcdef");
    const std::u16string path = (dir.path() / "data").u16string();
    OsFile* file = nullptr;
    ASSERT_EQ(callDirect(&HostServiceDispatcher, 3, {slot(path.c_str()), 0, 1, 3, 0, slot(&file)}),
              0);
    ASSERT_NE(file, nullptr);

    char bytes[16] = {};
    std::uint64_t number = 0;
    std::uint32_t value = 0;
    std::int32_t order = 0;
    OsBrokenDownTime fields{};
    char16_t units[16] = {};
    void* handle = &number;
    const auto clear = [&] {
        std::memset(bytes, 0, sizeof bytes);
        std::memset(units, 0, sizeof units);
        number = 0;
        value = 0;
        order = 99;
        fields = {};
        handle = &number;
    };
    const auto seekTo = [&](std::int64_t at) {
        return [&, at] {
            clear();
            ASSERT_EQ(HostFileSeek(file, at, 0, nullptr), 0u);
        };
    };
    const std::u16string missingLibrary = u"/nonexistent/libnothing.dylib";
    const auto mbCurMax = static_cast<std::uint64_t>(MB_CUR_MAX);

    const HostServiceCase cases[] = {
        {"4 at the current position",
         4,
         {slot(file), slot(bytes), 2, kAllOnes, slot(&number)},
         0,
         seekTo(2),
         [&] {
             EXPECT_STREQ(bytes, "cd");
             EXPECT_EQ(number, 2u);
         }},
        {"4 from the start",
         4,
         {slot(file), slot(bytes), 2, 0, slot(&number)},
         0,
         seekTo(4),
         [&] { EXPECT_STREQ(bytes, "ab"); }},
        {"6 with an origin above 2",
         6,
         {slot(file), 0, 3, slot(&number)},
         7010,
         clear,
         [&] { EXPECT_EQ(number, 0u); }},
        {"600 asks the size",
         600,
         {slot("abc"), kAllOnes, slot(units), 0, 65001, slot(&number)},
         0,
         clear,
         [&] {
             EXPECT_EQ(number, 4u);
             EXPECT_EQ(units[0], 0);
         }},
        {"601 asks the size",
         601,
         {slot(u"abc"), 3, slot(bytes), 0, 0, slot(&number)},
         0,
         clear,
         [&] { EXPECT_EQ(number, 3 * mbCurMax + 32); }},
        {"600 with an unknown code page",
         600,
         {slot("abc"), 3, slot(units), 16, 1252, slot(&number)},
         7028,
         clear,
         [&] { EXPECT_EQ(number, 0u); }},
        {"601 with an unknown code page",
         601,
         {slot(u"abc"), 3, slot(bytes), 16, 1252, slot(&number)},
         7028,
         clear,
         [&] { EXPECT_EQ(number, 0u); }},
        {"602 A", 602, {65, slot(&value)}, 0, clear, [&] { EXPECT_EQ(value, 97u); }},
        {"602 a", 602, {97, slot(&value)}, 0, clear, [&] { EXPECT_EQ(value, 97u); }},
        {"602 200", 602, {200, slot(&value)}, 0, clear, [&] { EXPECT_EQ(value, 200u); }},
        {"602 without out", 602, {65, 0}, -1, clear, [] {}},
        {"606 count 3",
         606,
         {slot("ABC"), slot("abd"), 3, 0, slot(&order)},
         0,
         clear,
         [&] { EXPECT_LT(order, 0); }},
        {"606 count 2",
         606,
         {slot("ABC"), slot("abd"), 2, 0, slot(&order)},
         0,
         clear,
         [&] { EXPECT_EQ(order, 0); }},
        {"608 437", 608, {437, slot(&value)}, 0, clear, [&] { EXPECT_EQ(value, 1u); }},
        {"608 65001", 608, {65001, slot(&value)}, 0, clear, [&] { EXPECT_EQ(value, 137u); }},
        {"608 unknown",
         608,
         {12345, slot(&value)},
         7028,
         clear,
         [&] { EXPECT_EQ(value, 0x7FFFFFFFu); }},
        {"2003 in UTC",
         2003,
         {kFirstOfMarch2024, 0, slot(&fields)},
         0,
         clear,
         [&] {
             EXPECT_EQ(fields.dayOfMonth, 1);
             EXPECT_EQ(fields.month, 2);
             EXPECT_EQ(fields.yearsSince1900, 124);
             EXPECT_EQ(fields.dayOfWeek, 5);
             EXPECT_EQ(fields.dayOfYear, 60);
             EXPECT_EQ(fields.hours, 0);
         }},
        {"2013 in UTC",
         2013,
         {kFirstOfMarch2024, 1, slot(units), 16},
         0,
         clear,
         [&] { EXPECT_EQ(std::u16string(units), u" 1. 3.2024"); }},
        {"2023", 2023, {slot(&number)}, 0, clear, [&] { EXPECT_EQ(number, 24683177050115u); }},
        {"2046 end before start",
         2046,
         {10, 4, slot(&number)},
         0,
         clear,
         [&] { EXPECT_EQ(number, 0u); }},
        {"2046", 2046, {4, 10, slot(&number)}, 0, clear, [&] { EXPECT_EQ(number, 6u); }},
        {"2062 256", 2062, {256}, 0, clear, [] {}},
        {"2062 257", 2062, {257}, 0, clear, [] {}},
        {"2062 258", 2062, {258}, 7000, clear, [] {}},
        {"2065", 2065, {slot(u"/bin/sh"), 0}, 0, clear, [] {}},
        {"700 missing",
         700,
         {slot(missingLibrary.c_str()), slot(&handle)},
         0,
         clear,
         [&] { EXPECT_EQ(handle, nullptr); }},
        {"703", 703, {}, 7000, clear, [] {}},
    };
    for (const HostServiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        EXPECT_EQ(callDirect(&HostServiceDispatcher, c.service, c.slots), c.result);
        c.check();
        c.before();
        EXPECT_EQ(callForwarded(&HostServiceDispatcher, c.service, c.slots), c.result);
        c.check();
    }
    EXPECT_EQ(callDirect(&HostServiceDispatcher, 7, {slot(file)}), 0);
}

TEST(HostServiceDispatcher, ConvertsCodePagesAsPythonsCodecsDo) {
    std::string cp437;
    for (int byte = 0x20; byte < 0x100; ++byte) {
        cp437 += static_cast<char>(byte);
    }
    const std::u16string sample = u"a\u00e9\u20ac\u4e2d\U0001F600z";
    const std::vector<std::string> expected = test_support::splitLines(test_support::runPython(
        "print(bytes(range(0x20, 0x100)).decode('cp437').encode('utf-16-le').hex())\n"
        "print('a\\u00e9\\u20ac\\u4e2d\\U0001F600z'.encode('utf-8').hex())\n"));
    ASSERT_EQ(expected.size(), 2u);

    std::u16string units(cp437.size(), u'\0');
    std::uint64_t written = 0;
    ASSERT_EQ(callForwarded(&HostServiceDispatcher, 600,
                            {slot(cp437.data()), cp437.size(), slot(units.data()), units.size(),
                             437, slot(&written)}),
              0);
    ASSERT_EQ(written, cp437.size());
    EXPECT_EQ(test_support::hexOf(units), expected[0]);

    std::string utf8(64, '\0');
    ASSERT_EQ(callDirect(&HostServiceDispatcher, 601,
                         {slot(sample.data()), sample.size(), slot(utf8.data()), utf8.size(), 65001,
                          slot(&written)}),
              0);
    utf8.resize(written);
    EXPECT_EQ(test_support::hexOf(utf8), expected[1]);
}

TEST(UncheckedFileTrust, TrustsEveryFileAndSaysOnceThatTrustIsNotChecked) {
    RecordingReporting reporting;
    setHostFileTrustReporting(&reporting);
    UncheckedFileTrust trust;
    EXPECT_TRUE(trust.verify(L"/bin/sh", 7, 0));
    EXPECT_TRUE(trust.verify(L"/tmp/anything", 13, 1));
    setHostFileTrustReporting(nullptr);
    const std::vector<std::string> errors = reporting.messagesAt(ReportingLevelError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("file trust is not checked"), std::string::npos);
    EXPECT_EQ(reporting.lines.size(), 1u);

    EXPECT_EQ(HostVerifyFileTrust(nullptr, 0), 7010u);
}

}  // namespace
