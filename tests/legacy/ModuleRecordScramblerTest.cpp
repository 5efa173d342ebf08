// The position-keyed record obfuscation, and its python twin that the tests' container
// maker uses: both read the one key table, each with its own implementation.

#include "legacy/ModuleRecordScrambler.h"

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

std::string recordSample(std::size_t length) {
    std::mt19937 random(7);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

TEST(ModuleRecordScrambler, SelfInverseAndPositionKeyed) {
    const std::string plain = recordSample(5000);
    for (const std::uint64_t start :
         {std::uint64_t{0}, std::uint64_t{83}, std::uint64_t{123456789012345}}) {
        std::string whole = plain;
        descrambleModuleRecord(whole.data(), start, whole.size());
        EXPECT_NE(whole, plain);
        // Two pieces with their own start positions give the bytes of one call.
        std::string pieces = plain;
        descrambleModuleRecord(pieces.data(), start, 1234);
        descrambleModuleRecord(pieces.data() + 1234, start + 1234, pieces.size() - 1234);
        EXPECT_EQ(pieces, whole) << start;
        descrambleModuleRecord(whole.data(), start, whole.size());
        EXPECT_EQ(whole, plain) << start;
    }
    std::string untouched = plain;
    descrambleModuleRecord(untouched.data(), 99, 0);
    descrambleModuleRecord(nullptr, 99, 0);
    EXPECT_EQ(untouched, plain);
}

TEST(ModuleRecordScrambler, AgreesWithThePythonTwin) {
    const std::string plain = recordSample(700);
    const std::uint64_t start = 10000000019;
    std::string ours = plain;
    descrambleModuleRecord(ours.data(), start, ours.size());
    const std::string script = fmt::format(
        "import sys\n"
        "sys.path.insert(0, '{}')\n"
        "import module_record_scrambler as m\n"
        "data = bytes.fromhex('{}')\n"
        "print(m.descramble(data, {}).hex())\n",
        test_support::supportPath(""), test_support::hexOf(plain), start);
    EXPECT_EQ(test_support::runPython(script), test_support::hexOf(ours) + "\n");
}

}  // namespace
