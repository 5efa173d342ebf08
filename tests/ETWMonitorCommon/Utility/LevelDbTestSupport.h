#pragma once
// Shared by the key-value store tests: a scratch folder and a comparator that orders
// decimal keys by their value, as the event stores do.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <leveldb/comparator.h>
#include <leveldb/slice.h>

namespace test_support {

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvs_kv_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class NumericComparator final : public leveldb::Comparator {
public:
    int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
        const std::uint64_t x = std::stoull(a.ToString());
        const std::uint64_t y = std::stoull(b.ToString());
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const char* Name() const override { return "test.NumericComparator"; }
    void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
};

}  // namespace test_support
