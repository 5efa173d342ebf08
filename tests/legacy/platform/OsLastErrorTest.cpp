/*
 * Stores last errors of several kinds and reads them back, either translated to a layer number or
 * as one 64-bit pair with the value in the upper 32 bits and the kind in the lower. The stored
 * error belongs to a thread, so each check stores and reads on the same thread. Further tests run
 * the tables that turn layer numbers into framework result codes and host codes, and compare error
 * strings with strerror.
 */
#include "legacy/platform/OsLastError.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(OsLastError, ReadsBackAsTheLayerErrorNumberOfItsKind) {
    // A fresh thread is used because earlier tests may already have stored an error on this one.
    std::thread([] {
        EXPECT_EQ(OsGetLastError(), 0u);  // a thread that never failed
        EXPECT_EQ(OsGetLastErrorPair(), 0u);
    }).join();
    using enum LastErrorKind;
    struct Case {
        LastErrorKind kind;
        std::uint32_t value;
        std::uint32_t layer;
    };
    // The kind picks the map: 2 is ENOENT for System and gives 11, while Resolver 2 gives 1.
    // Values without an entry fall back by kind, System to 1 and Host to 2002, and a kind outside
    // the enum gives 5.
    const Case cases[] = {{System, EINTR, 17},       {System, EAGAIN, 16},
                          {System, EINPROGRESS, 16}, {System, ETIMEDOUT, 15},
                          {System, ENOENT, 11},      {System, EINVAL, 10},
                          {System, EPIPE, 25},       {System, ECONNREFUSED, 23},
                          {System, EMSGSIZE, 65},    {System, EBADMSG, 59},
                          {System, ENOMEM, 2},       {System, ECONNRESET, 27},
                          {System, ETIME, 56},       {System, 4000, 1},  // no entry of its own
                          {System, ENODATA, 11},  // Linux's "no such attribute"
                          {Resolver, 6, 2},          {Resolver, 2, 1},  // resolver codes
                          {Layer, 96, 96},           {Host, 7009, 8},
                          {Host, 12345, 2002},       {Host, 0, 0},
                          {Host, 14014, 11},         {static_cast<LastErrorKind>(7), 1, 5}};
    for (const Case& c : cases) {
        OsSetLastError(c.kind, c.value);
        EXPECT_EQ(OsGetLastError(), c.layer)
            << static_cast<std::uint32_t>(c.kind) << "/" << c.value;
    }
    OsSetLastErrorCode(15);
    // A bare code is stored under Layer, hence the 2 in the lower half.
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{15} << 32 | 2);
    EXPECT_STREQ(OsLastErrorText(), "Unknown error");
}

TEST(OsLastError, KindsAreStoredAsTheirNumbers) {
    // Callers read the pair back as numbers, so each name must keep its number.
    const std::pair<LastErrorKind, std::uint64_t> kinds[] = {{LastErrorKind::System, 0},
                                                             {LastErrorKind::Resolver, 1},
                                                             {LastErrorKind::Layer, 2},
                                                             {LastErrorKind::Host, 3}};
    for (const auto& [kind, number] : kinds) {
        OsSetLastError(kind, 9);
        EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{9} << 32 | number) << number;
    }
}

TEST(OsLastError, LayerErrorsBecomeFrameworkEventCodes) {
    // The low part is not simply the layer number: 24 gives 0x18, which is 24, but 25 gives 0x5D.
    // Layers 93, 95 and 98 share one code, so the map cannot be reversed.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0x14100000},  {2, 0x14100002},    {24, 0x14100018},   {25, 0x1410005D},
        {26, 0x1410005E}, {27, 0x14100019},   {28, 0x1410001A},   {29, 0x14100024},
        {85, 0x1410005C}, {86, 0x1410005F},   {92, 0x14100065},   {93, 0x14100001},
        {95, 0x14100001}, {96, 0x14100068},   {97, 0x14100067},   {98, 0x14100001},
        {99, 0x14100069}, {1000, 0x1410001B}, {2003, 0x14100022}, {3001, 0x14100066}};
    for (const auto& [layer, code] : cases) {
        EXPECT_EQ(OsErrorToResultCode(layer), code) << layer;
    }
}

TEST(OsLastError, LayerErrorsBecomeHostCodes) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0},     {2, 7002},  {3, 7004},  {4, 7005},    {8, 7009},  {10, 7010},    {11, 7016},
        {12, 7020}, {13, 7018}, {14, 7019}, {97, 7025},   {99, 7023}, {3001, 12004}, {1, 5000},
        {15, 5000}, {96, 5000}, {98, 5000}, {3000, 5000}, {9, 5000},  {100, 5000},   {2002, 5000}};
    for (const auto& [layer, host] : cases) {
        EXPECT_EQ(OsErrorToHostCode(layer), host) << layer;
    }
    // A host code stored as the last error is kept as its layer number.
    OsSetLastErrorFromHostCode(7009);
    // The translation happens on storing: 7009 is kept as value 8 of kind 2, whereas
    // OsSetLastError with Host keeps the number under kind 3.
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{8} << 32 | 2);
    OsSetLastErrorFromHostCode(12345);
    EXPECT_EQ(OsGetLastError(), 2002u);
    // The two maps agree where both have an entry.
    for (const std::uint32_t layer : {0u, 2u, 8u, 10u, 12u, 13u, 14u, 97u, 99u, 3001u}) {
        // Layers that share 5000 cannot be listed here, since one host code leads back to a single
        // layer number.
        EXPECT_EQ(HostCodeToOsError(OsErrorToHostCode(layer)), layer) << layer;
    }
}

TEST(OsLastError, ErrorStringsAreTheSystemsOwn) {
    for (const int error : {ENOENT, EACCES, 0, 4000}) {
        // Copied before strerror runs, because a later call may reuse the buffer of an earlier
        // one.
        const std::string text = OsErrorString(error);
        EXPECT_EQ(text, std::strerror(error)) << error;
    }
}

}  // namespace
