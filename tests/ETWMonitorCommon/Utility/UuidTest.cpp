#include "ETWMonitorCommon/Utility/Uuid.h"

#include <barrier>
#include <concepts>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "support/PythonOracle.h"

namespace {

using boost::uuids::uuid;
using utils::uuidtags::NodeTag;
using utils::uuidtags::TypedUuid;
using utils::uuidtags::UserTag;

constexpr const char* kText = "0123abcd-89ab-cdef-0123-456789abcdef";

uuid parse(const std::string& text) {
    return utils::uuidFromString(text.data(), text.size());
}

using test_support::wide;

std::string hexOf(const uuid& u) {
    return utils::toHex(u.data, u.size(), true, 0);
}

}  // namespace

TEST(Uuid, AcceptedFormsGiveTheSameValue) {
    const uuid expected = parse(kText);
    EXPECT_EQ(hexOf(expected), "0123abcd89abcdef0123456789abcdef");
    for (const std::string text : {
             "0123abcd-89ab-cdef-0123-456789abcdef",
             "0123abcd89abcdef0123456789abcdef",
             "0123ABCD-89AB-CDEF-0123-456789ABCDEF",
             "{0123abcd-89ab-cdef-0123-456789abcdef}",
             "{0123ABCD89abcdef0123456789ABCDEF}",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), expected);
        EXPECT_EQ(utils::uuidFromString(wide(text).data(), text.size()), expected);
        EXPECT_EQ(utils::tryUuidFromString(text.data(), text.size()), expected);
    }
}

TEST(Uuid, RejectedFormsNameThePositionAndReason) {
    const std::string digits = "0123abcd89abcdef0123456789abcdef";
    const std::pair<std::string, std::string> cases[] = {
        {"", "0: unexpected end of input"},
        {digits.substr(0, 31), "31: unexpected end of input"},
        {digits + "0", "32: unexpected extra input"},
        {"{" + digits, "33: unexpected end of input"},
        {"{" + digits + ")", "33: closing brace expected"},
        {"{" + digits + "}}", "34: unexpected extra input"},
        {digits + "}", "32: unexpected extra input"},
        {"0123abcd-89abcdef-0123-456789abcdef", "13: dash expected"},
        {"0123abcd-89ab-cdef-0123456789abcdef", "23: dash expected"},
        {"0123abcd89ab-cdef-0123-456789abcdef", "12: hex digit expected"},
        {"0123abcd-", "9: unexpected end of input"},
        {"0123abcd", "8: unexpected end of input"},
        {"0123abcd-89ab", "13: unexpected end of input"},
        {std::string(kText) + "\n", "36: unexpected extra input"},
        {" " + std::string(kText), "0: hex digit expected"},
        {"0123abcg-89ab-cdef-0123-456789abcdef", "7: hex digit expected"},
        {"0123abcd--89ab-cdef-0123-456789abcdef", "9: hex digit expected"},
        {"{{" + digits + "}", "1: hex digit expected"},
        {std::string("0123\0bcd", 8) + digits.substr(8), "4: hex digit expected"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        const std::string message = "Invalid UUID string at position " + why;
        try {
            parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        try {
            utils::uuidFromString(wide(text).data(), text.size());
            ADD_FAILURE() << "parsed wide";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_FALSE(utils::tryUuidFromString(text.data(), text.size()));
        EXPECT_FALSE(utils::tryUuidFromString(text.data(), text.size(), true));
    }
}

TEST(Uuid, WideParserCountsOnlyAsciiDigits) {
    // U+0130 and U+0141 end in the bytes of "0" and "A".
    std::wstring text = wide(kText);
    text[0] = L'\u0130';
    EXPECT_THROW(utils::uuidFromString(text.data(), text.size()), std::runtime_error);
    text = wide(kText);
    text[8] = L'\u012d';  // low byte is "-"
    EXPECT_THROW(utils::uuidFromString(text.data(), text.size()), std::runtime_error);
}

TEST(Uuid, NilIsMissingUnlessAllowed) {
    const std::string nil = "00000000-0000-0000-0000-000000000000";
    EXPECT_FALSE(utils::tryUuidFromString(nil.data(), nil.size(), false));
    const auto allowed = utils::tryUuidFromString(nil.data(), nil.size(), true);
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->is_nil());
    const auto plain = utils::tryUuidFromString(nil.data(), nil.size());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->is_nil());
    EXPECT_EQ(utils::tryUuidFromString(kText, 36, false), parse(kText));

    const std::wstring wideNil = wide(nil);
    EXPECT_FALSE(utils::tryUuidFromString(wideNil.data(), wideNil.size(), false));
    EXPECT_EQ(utils::tryUuidFromString(wideNil.data(), wideNil.size(), true), uuid{});
}

TEST(Uuid, WideTryFormReadsTheTextAsUtf8) {
    const std::wstring braced = L"{0123ABCD-89ab-cdef-0123-456789abcdef}";
    EXPECT_EQ(utils::tryUuidFromString(braced.data(), braced.size(), false), parse(kText));
    std::wstring text = wide(kText);
    text[0] = L'\u0130';  // low byte is "0"
    EXPECT_FALSE(utils::tryUuidFromString(text.data(), text.size(), true));
    text[0] = static_cast<wchar_t>(0xD800);  // a lone surrogate does not convert
    EXPECT_FALSE(utils::tryUuidFromString(text.data(), text.size(), true));
    EXPECT_FALSE(utils::tryUuidFromString(L"", 0, true));
}

// python's uuid module writes the forms; we must read the same bytes back, and our
// name-based UUIDs must be python's uuid5 in the OID namespace.
TEST(Uuid, MatchesPythonUuidModule) {
    const auto out = test_support::splitLines(test_support::runPython(R"(
import uuid, random
rnd = random.Random(4122)
for _ in range(40):
    u = uuid.UUID(int=rnd.getrandbits(128))
    print("P", u.hex, str(u), "{" + u.hex.upper() + "}", "{" + str(u).upper() + "}")
for name in ["", "a", "1.3.6.1.4.1.343", "machine-42.corp.example", "\u00e9t\u00e9 \u4e2d\u6587"]:
    print("N", uuid.uuid5(uuid.NAMESPACE_OID, name).hex, name.encode("utf-8").hex())
)"));
    ASSERT_EQ(out.size(), 45u);
    for (const auto& line : out) {
        std::istringstream fields(line);
        std::string kind, hex;
        fields >> kind >> hex;
        SCOPED_TRACE(line);
        if (kind == "P") {
            for (std::string form; fields >> form;) {
                EXPECT_EQ(hexOf(parse(form)), hex) << form;
            }
            EXPECT_EQ(hexOf(parse(hex)), hex);
        } else {
            std::string nameHex;
            fields >> nameHex;
            EXPECT_EQ(hexOf(utils::uuidFromName(utils::fromHex(nameHex.data(), nameHex.size()))),
                      hex);
        }
    }
}

TEST(Uuid, GeneratedUuidsAreVersion4PerPython) {
    std::string script = "import uuid\nfor s in [";
    for (int i = 0; i < 64; ++i) {
        script += "\"" + boost::uuids::to_string(utils::generateUuid()) + "\",";
    }
    script += R"(]:
    u = uuid.UUID(s)
    print(u.version, u.variant == uuid.RFC_4122)
)";
    const auto out = test_support::splitLines(test_support::runPython(script));
    ASSERT_EQ(out.size(), 64u);
    for (const auto& line : out) {
        EXPECT_EQ(line, "4 True");
    }
}

TEST(Uuid, ConcurrentThreadsGenerateDistinctValues) {
    constexpr int kPerThread = 2000;
    std::vector<uuid> results[2];
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (auto& out : results) {
        threads.emplace_back([&out, &start] {
            start.arrive_and_wait();
            for (int i = 0; i < kPerThread; ++i) {
                out.push_back(utils::generateUuid());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<uuid> all(results[0].begin(), results[0].end());
    all.insert(results[1].begin(), results[1].end());
    EXPECT_EQ(all.size(), 2u * kPerThread);
    for (const auto& u : all) {
        const std::string text = boost::uuids::to_string(u);
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
}

TEST(Uuid, AForkedChildDrawsOtherValuesThanItsParent) {
    // The parent has drawn, so it holds random bytes that a child inherits.
    utils::generateUuid();
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uuid drawn = utils::generateUuid();
        const bool written =
            write(channel[1], drawn.data, drawn.size()) == static_cast<ssize_t>(drawn.size());
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    const uuid parentDraw = utils::generateUuid();
    uuid childDraw{};
    const ssize_t got = read(channel[0], childDraw.data, childDraw.size());
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(childDraw.size()));
    EXPECT_NE(parentDraw, childDraw);
}

TEST(Uuid, NumberPacking) {
    EXPECT_EQ(boost::uuids::to_string(utils::uuidFromNumber(0x0807060504030201ull, 0x09)),
              "01020304-0506-4007-8008-090000000000");
    struct Case {
        uint64_t value;
        uint8_t extra;
    };
    for (const Case c : {Case{0, 0}, Case{1, 4}, Case{0xFFFFFFFFFFFFFFFFull, 255},
                         Case{0x8000000000000000ull, 14}, Case{0x00FF00FF00FF00FFull, 5}}) {
        const uuid packed = utils::uuidFromNumber(c.value, c.extra);
        uint64_t value = 0;
        int extra = -1;
        utils::numberFromUuid(packed, value, &extra);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(extra, c.extra);
        EXPECT_EQ(utils::numberFromUuid(packed), c.value);
        value = 0;
        utils::numberFromUuid(packed, value);
        EXPECT_EQ(value, c.value);
    }
    // The marker bytes and the tail are not checked when unpacking.
    uuid marked = utils::uuidFromNumber(0x1122334455667788ull, 7);
    marked.data[6] = 0xAA;
    marked.data[8] = 0xBB;
    marked.data[15] = 0xCC;
    EXPECT_EQ(utils::numberFromUuid(marked), 0x1122334455667788ull);
}

TEST(TypedUuid, FormatsLikeAString) {
    const TypedUuid<NodeTag> id(parse(kText));
    const std::string text = kText;
    EXPECT_EQ(fmt::format("{}", id), text);
    EXPECT_EQ(fmt::format("{:>40}", id), "    " + text);
    EXPECT_EQ(fmt::format("{:*<40}", id), text + "****");
    EXPECT_EQ(fmt::format("{:^38}", id), " " + text + " ");
    EXPECT_EQ(fmt::format("{:.8}", id), text.substr(0, 8));
    EXPECT_EQ(fmt::format("{:>{}.{}}", id, 10, 4), "      0123");
    EXPECT_EQ(fmt::format("{:10}", id), text);  // narrower than the text: nothing cut
    EXPECT_EQ(fmt::format(L"{:>40}", id), L"    " + wide(text));
    EXPECT_EQ(fmt::format(L"{:.{}}", TypedUuid<UserTag>(), 13), L"00000000-0000");
}

TEST(TypedUuid, ComparesLikeItsUuidAndKeepsKindsApart) {
    const uuid low = parse("00000000-0000-0000-0000-0000000000ff");
    const uuid high = parse("01000000-0000-0000-0000-000000000000");
    ASSERT_LT(low, high);
    EXPECT_LT(TypedUuid<UserTag>(low), TypedUuid<UserTag>(high));
    EXPECT_EQ(TypedUuid<UserTag>(low), TypedUuid<UserTag>(low));
    EXPECT_NE(TypedUuid<UserTag>(low), TypedUuid<UserTag>(high));
    EXPECT_TRUE(TypedUuid<NodeTag>().value().is_nil());
    static_assert(!std::is_convertible_v<TypedUuid<UserTag>, TypedUuid<NodeTag>>);
    static_assert(!std::is_convertible_v<uuid, TypedUuid<NodeTag>>);
    static_assert(!std::equality_comparable_with<TypedUuid<UserTag>, TypedUuid<NodeTag>>);
}
