// Damaged BSM records, as the audit pipe's stream and as single records: reading a stream
// always moves on and gives only records that carry their own length, the token walk stays
// inside its record and always moves on, and the translation drops what it cannot use
// without letting an exception out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/audit/BsmFixtures.h"
#include "platform/libproc/libproc_control.h"
#include "support/MutationRun.h"
#include "support/Mutations.h"

namespace macOS_hips {
namespace {

using namespace test;

constexpr std::uint32_t kBsmMutationSeed = 0x42534D31;
constexpr std::size_t kBsmMutationCount = 1500;

std::string bsmBytes(const AuRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.data.get()), record.length);
}

// A record in a malloc block of exactly its size, as au_read_rec hands it out.
AuRecord exactRecord(const std::string& bytes) {
    auto* block = static_cast<u_char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(block, bytes.data(), bytes.size());
    }
    return AuRecord(block, bytes.size());
}

void walkAndTranslate(AuditPipe& pipe, const AuRecord& record, const std::string& where) {
    const u_char* begin = record.data.get();
    std::uint64_t walked = 0;
    const TokenIterator end;
    for (TokenIterator token = record.begin(); token != end; ++token) {
        // A token of no bytes would keep the walk in place for ever.
        ASSERT_GT((*token).len, 0u) << where;
        ASSERT_EQ((*token).data, begin + walked) << where;
        walked += (*token).len;
        ASSERT_LE(walked, record.length) << where;
    }
    const BSMRecord values(record);
    if (values.exec_args) {
        // Whatever its count says, every text takes at least its NUL inside the record.
        EXPECT_LE(values.exec_args->size(), record.length) << where;
    }
    pipe.process_record(record);
}

void checkBsmInput(AuditPipe& pipe, const std::string& input) {
    const std::string where = test_support::hexOf(input);
    walkAndTranslate(pipe, exactRecord(input), where);

    std::string stream = input;
    FILE* file = fmemopen(stream.data(), stream.size(), "r");
    if (file == nullptr) {
        return;  // fmemopen refuses an empty buffer
    }
    for (long at = 0; at < static_cast<long>(stream.size());) {
        u_char* buffer = nullptr;
        const int length = au_read_rec(file, &buffer);
        const long next = std::ftell(file);
        ASSERT_GT(next, at) << "au_read_rec took nothing at " << at << " of " << where;
        at = next;
        if (length < 0) {
            continue;
        }
        const AuRecord record(buffer, static_cast<std::uint64_t>(length));
        ASSERT_GE(length, 18) << where;  // the header token alone
        ASSERT_EQ(buffer[0], AUT_HEADER32) << where;
        const std::uint32_t declared = (std::uint32_t{buffer[1]} << 24) |
                                       (std::uint32_t{buffer[2]} << 16) |
                                       (std::uint32_t{buffer[3]} << 8) | buffer[4];
        ASSERT_EQ(declared, static_cast<std::uint32_t>(length)) << where;
        walkAndTranslate(pipe, record, where);
    }
    std::fclose(file);
}

class BsmRecordMutations : public ::testing::Test {
protected:
    BsmRecordMutations() {
        // Only the translation runs: the pipe finds no device and stays unusable.
        AUDITPIPE_DEV = "/nonexistent/auditpipe";
        platform_control::setFakeProcesses({
            {.pid = 4242, .ppid = 1, .path = "/usr/bin/tool", .cwd = "/srv/data"},
            {.pid = 1, .ppid = 0, .path = "/sbin/launchd", .cwd = "/"},
        });
    }
    ~BsmRecordMutations() override {
        platform_control::clearFakeProcesses();
        AUDITPIPE_DEV = "/dev/auditpipe";
    }
};

TEST_F(BsmRecordMutations, StreamsAndRecordsEndCleanly) {
    std::vector<std::string> seeds;
    for (const char* name :
         {"chdir.bsm", "close.bsm", "connect_no_address.bsm", "connect_refused.bsm",
          "connect_v4.bsm", "connect_v6.bsm", "execve.bsm", "execve_env_attr.bsm", "exit.bsm",
          "file_calls.bsm", "fork.bsm", "kill.bsm", "open_rw_relative.bsm", "parser.bsm",
          "rename.bsm", "spawn_xpcproxy.bsm", "vfork_failed.bsm"}) {
        for (const auto& record : bsmRecords(name)) {
            seeds.push_back(bsmBytes(record));
        }
    }
    ASSERT_GE(seeds.size(), 50u);
    auto pipe = std::make_shared<AuditPipe>();
    EXPECT_TRUE(test_support::parsesWithin(
        std::chrono::seconds(60),
        test_support::mutations(seeds, kBsmMutationSeed, kBsmMutationCount),
        [pipe](const std::string& input) { checkBsmInput(*pipe, input); }));
}

}  // namespace
}  // namespace macOS_hips
