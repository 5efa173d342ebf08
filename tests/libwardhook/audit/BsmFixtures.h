#pragma once
// BSM records written by the independent python writer, tests/data/bsm/make_records.py,
// as the records the audit pipe would hand out.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libwardhook/audit/BSMRecord.h"
#include "libwardhook/events/Events.h"
#include "platform/bsm/libbsm.h"
#include "support/BsmFixture.h"

namespace macOS_hips::test {

using bsm_test::fixture;

inline std::vector<AuRecord> bsmRecords(const std::string& name) {
    std::string bytes = fixture(name);
    FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    std::vector<AuRecord> records;
    u_char* buffer = nullptr;
    for (int length; (length = au_read_rec(stream, &buffer)) >= 0;) {
        records.emplace_back(buffer, static_cast<std::uint64_t>(length));
    }
    std::fclose(stream);
    return records;
}

// The events as event2string writes them.
inline std::vector<std::string> names(const std::vector<EventVariant>& events) {
    std::vector<std::string> all;
    for (const auto& event : events) {
        all.push_back(event2string(event));
    }
    return all;
}

}  // namespace macOS_hips::test
