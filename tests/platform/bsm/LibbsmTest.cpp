#include "platform/bsm/libbsm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/BsmFixture.h"

namespace {

using bsm_test::fixture;

struct Stream {
    explicit Stream(std::string content) : bytes(std::move(content)) {
        file = fmemopen(bytes.data(), bytes.size(), "r");
        EXPECT_NE(file, nullptr);
    }
    ~Stream() { std::fclose(file); }
    std::string bytes;
    FILE* file;
};

// au_read_rec's result: the length, and the bytes (empty on failure).
std::pair<int, std::string> readRecord(FILE* stream) {
    u_char* buffer = nullptr;
    const int length = au_read_rec(stream, &buffer);
    if (length < 0) {
        return {length, {}};
    }
    std::string bytes(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
    std::free(buffer);
    return {length, bytes};
}

std::vector<std::string> records(const std::string& name) {
    Stream stream(fixture(name));
    std::vector<std::string> all;
    for (auto [length, bytes] = readRecord(stream.file); length >= 0;
         std::tie(length, bytes) = readRecord(stream.file)) {
        all.push_back(bytes);
    }
    return all;
}

// Every token of a record, decoded; stops at the first that does not decode.
std::vector<tokenstr_t> tokens(std::string& record) {
    std::vector<tokenstr_t> all;
    auto* bytes = reinterpret_cast<u_char*>(record.data());
    for (std::size_t at = 0; at < record.size();) {
        tokenstr_t token{};
        if (au_fetch_tok(&token, bytes + at, static_cast<int>(record.size() - at)) != 0) {
            break;
        }
        EXPECT_EQ(token.data, bytes + at);
        all.push_back(token);
        at += token.len;
    }
    return all;
}

TEST(Libbsm, ReadsWholeRecordsBackToBack) {
    const std::string file = fixture("execve.bsm");
    Stream stream(file);
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto [length, bytes] = readRecord(stream.file);
        ASSERT_GT(length, 0) << i;
        EXPECT_EQ(bytes, file.substr(at, static_cast<std::size_t>(length))) << i;
        at += static_cast<std::size_t>(length);
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(readRecord(stream.file).first, -1);
}

TEST(Libbsm, StreamsOutOfStepAreRefused) {
    const std::string record = fixture("fork.bsm");
    // Not a header, a header whose length cannot hold it, a record cut short.
    const std::pair<std::string, int> cases[] = {
        {record.substr(5), EINVAL},
        {std::string("\x14\x00\x00\x00\x03", 5) + record.substr(5), EINVAL},
        {record.substr(0, record.size() - 1), EIO},
        {record.substr(0, 3), EIO},
    };
    for (const auto& [bytes, error] : cases) {
        Stream stream(bytes);
        errno = 0;
        EXPECT_EQ(readRecord(stream.file).first, -1);
        EXPECT_EQ(errno, error);
    }
}

TEST(Libbsm, DecodesEveryTokenKind) {
    std::string record = records("parser.bsm").at(0);
    const auto all = tokens(record);
    ASSERT_EQ(all.size(), 9u);

    EXPECT_EQ(all[0].id, AUT_HEADER32);
    EXPECT_EQ(all[0].len, 18u);
    EXPECT_EQ(all[0].tt.hdr32.size, record.size());
    EXPECT_EQ(all[0].tt.hdr32.version, 11);
    EXPECT_EQ(all[0].tt.hdr32.e_type, 80);
    EXPECT_EQ(all[0].tt.hdr32.s, 1'700'000'000u);
    EXPECT_EQ(all[0].tt.hdr32.ms, 250u);

    EXPECT_EQ(all[1].id, AUT_PATH);
    EXPECT_STREQ(all[1].tt.path.path, "/first");
    EXPECT_EQ(all[1].tt.path.len, 7);
    EXPECT_STREQ(all[2].tt.path.path, "/second");

    EXPECT_EQ(all[4].id, AUT_SUBJECT32);
    EXPECT_EQ(all[4].len, 37u);
    EXPECT_EQ(all[4].tt.subj32.pid, 2u);
    EXPECT_EQ(all[4].tt.subj32.ruid, 501u);
    EXPECT_EQ(all[4].tt.subj32.rgid, 20u);
    EXPECT_EQ(all[4].tt.subj32.auid, 501u);
    EXPECT_EQ(all[4].tt.subj32.sid, 100u);

    EXPECT_EQ(all[5].id, AUT_RETURN32);
    EXPECT_EQ(all[5].tt.ret32.status, 150);
    EXPECT_EQ(static_cast<std::int32_t>(all[5].tt.ret32.ret), -2);

    EXPECT_EQ(all[6].id, AUT_ARG32);
    EXPECT_EQ(all[6].tt.arg32.no, 1);
    EXPECT_EQ(all[6].tt.arg32.val, 3u);
    EXPECT_STREQ(all[6].tt.arg32.text, "fd");

    EXPECT_EQ(all[7].id, AUT_PROCESS32_EX);
    EXPECT_EQ(all[7].tt.proc32_ex.pid, 99u);
    EXPECT_EQ(all[7].tt.proc32_ex.tid.type, 4u);

    EXPECT_EQ(all[8].id, AUT_TRAILER);
    EXPECT_EQ(all[8].tt.trail.magic, AUT_TRAILER_MAGIC);
    EXPECT_EQ(all[8].tt.trail.count, record.size());
}

TEST(Libbsm, ExecArgumentTexts) {
    const auto all = records("parser.bsm");
    std::string two = all.at(2);
    const auto twoTokens = tokens(two);
    ASSERT_EQ(twoTokens.size(), 4u);
    ASSERT_EQ(twoTokens[1].tt.execarg.count, 2u);
    EXPECT_STREQ(twoTokens[1].tt.execarg.text[0], "a");
    EXPECT_STREQ(twoTokens[1].tt.execarg.text[1], "b");
    std::string none = all.at(3);
    const auto noneTokens = tokens(none);
    ASSERT_EQ(noneTokens.size(), 3u);
    EXPECT_EQ(noneTokens[1].tt.execarg.count, 0u);
}

// An exec record as the kernel writes it with the environment asked for: the environment
// after the arguments, the attributes of each file after its path.
TEST(Libbsm, ExecEnvironmentAndAttributeTokens) {
    std::string record = records("execve_env_attr.bsm").at(0);
    const auto all = tokens(record);
    ASSERT_EQ(all.size(), 11u);  // every token up to the trailer
    std::vector<u_char> ids;
    for (const auto& token : all) {
        ids.push_back(token.id);
    }
    EXPECT_EQ(ids, (std::vector<u_char>{AUT_HEADER32, AUT_EXEC_ARGS, AUT_EXEC_ENV, AUT_PATH,
                                        AUT_ATTR32, AUT_PATH, AUT_ATTR64, AUT_PATH, AUT_SUBJECT32,
                                        AUT_RETURN32, AUT_TRAILER}));

    const auto& environment = all[2].tt.execenv;
    ASSERT_EQ(environment.count, 3u);
    EXPECT_STREQ(environment.text[0], "PATH=/usr/bin:/bin");
    EXPECT_STREQ(environment.text[1], "HOME=/Users/u");
    EXPECT_STREQ(environment.text[2], "TERM=xterm");
    EXPECT_EQ(all[2].len, 1u + 4 + 19 + 14 + 11);

    const auto& small = all[4].tt.attr32;
    EXPECT_EQ(all[4].len, 29u);
    EXPECT_EQ(small.mode, 0100755u);
    EXPECT_EQ(small.uid, 501u);
    EXPECT_EQ(small.gid, 20u);
    EXPECT_EQ(small.fsid, 16777220u);
    EXPECT_EQ(small.nid, 0x1'0000'2A2Au);
    EXPECT_EQ(small.dev, 0u);

    const auto& large = all[6].tt.attr64;
    EXPECT_EQ(all[6].len, 33u);
    EXPECT_EQ(large.mode, 0100644u);
    EXPECT_EQ(large.uid, 0u);
    EXPECT_EQ(large.fsid, 16777221u);
    EXPECT_EQ(large.nid, 0xFFFF'FFFF'0000'0001u);
    EXPECT_EQ(large.dev, 0x0100'0000'0000'0007u);
}

// Port 80 is the bytes 00 50 for both families; the addresses are the token's bytes.
TEST(Libbsm, SocketPortsAreInNetworkOrder) {
    const std::tuple<const char*, u_char, int, const char*> cases[] = {
        {"connect_v4.bsm", AUT_SOCKINET32, AF_INET, "93.184.216.34"},
        {"connect_v6.bsm", AUT_SOCKINET128, AF_INET6, "2001:db8::1"},
    };
    for (const auto& [name, id, family, host] : cases) {
        std::string record = records(name).at(0);
        const auto all = tokens(record);
        ASSERT_EQ(all.size(), 6u) << name;
        ASSERT_EQ(all[2].id, id) << name;
        const auto& socket = all[2].tt.sockinet_ex32;
        u_char port[2];
        std::memcpy(port, &socket.port, sizeof(port));
        EXPECT_EQ(port[0], 0x00) << name;
        EXPECT_EQ(port[1], 0x50) << name;
        u_char expected[16] = {};
        ASSERT_EQ(inet_pton(family, host, expected), 1);
        EXPECT_EQ(std::memcmp(socket.addr, expected, family == AF_INET ? 4 : 16), 0) << name;
    }
}

// Every token cut anywhere short of its end fails to decode instead of reading past it.
TEST(Libbsm, TruncatedTokensDoNotDecode) {
    for (const char* name :
         {"parser.bsm", "connect_v4.bsm", "connect_v6.bsm", "kill.bsm", "execve_env_attr.bsm"}) {
        for (std::string record : records(name)) {
            const auto all = tokens(record);
            std::size_t at = 0;
            for (const auto& token : all) {
                for (std::size_t cut = 1; cut < token.len; ++cut) {
                    // A copy of exactly `cut` bytes, so that a read past it is caught.
                    auto bytes = std::make_unique<u_char[]>(cut);
                    std::memcpy(bytes.get(), record.data() + at, cut);
                    tokenstr_t decoded{};
                    errno = 0;
                    EXPECT_EQ(au_fetch_tok(&decoded, bytes.get(), static_cast<int>(cut)), -1)
                        << name << " token " << int{token.id} << " cut at " << cut;
                    EXPECT_EQ(errno, EINVAL);
                }
                at += token.len;
            }
        }
    }
}

TEST(Libbsm, MalformedAndUnofferedTokensAreRefused) {
    std::string record = records("parser.bsm").at(1);
    EXPECT_EQ(tokens(record).size(), 1u);  // the header; the path claims more than is there

    // A text token, not offered; a path without its NUL; a trailer with a wrong magic.
    const std::string cases[] = {
        std::string("\x28\x00\x03hi\0", 6),
        std::string("\x23\x00\x02hi", 5),
        std::string("\x13\xb1\x06\x00\x00\x00\x20", 7),
    };
    for (std::string bytes : cases) {
        tokenstr_t token{};
        EXPECT_EQ(au_fetch_tok(&token, reinterpret_cast<u_char*>(bytes.data()),
                               static_cast<int>(bytes.size())),
                  -1);
    }
}

}  // namespace
