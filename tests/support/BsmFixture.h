#pragma once
// The bytes of a BSM record fixture, written by the independent python writer
// tests/data/bsm/make_records.py.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/TestPaths.h"

namespace bsm_test {

inline std::string fixture(const std::string& name) {
    std::ifstream in(test_support::dataPath("bsm/") + name, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

}  // namespace bsm_test
