#include "ETWMonitorCommon/Utility/TextEscaping.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

using namespace std::string_literals;

// Every ASCII character, alone and among text, plus UTF-8 beyond it.
std::vector<std::string> escapingCorpus() {
    std::vector<std::string> texts = {
        "", "plain", "a/b", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\x7F", "\xE2\x80\xA8"};
    std::string all;
    for (int c = 0; c < 0x80; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
        all += static_cast<char>(c);
    }
    texts.push_back(all);
    return texts;
}

TEST(TextEscaping, JsonXmlAndLogEscapingAgreeWithPython) {
    // json.dumps keeps every character but '"', '\' and the controls (which it
    // writes as \b \t \n \f \r or \u00xx), as a JSON string's content must be. The log form
    // is unicode_escape on ASCII and leaves everything beyond ASCII as it is.
    const char* script = R"(
import sys, json
from xml.sax.saxutils import escape
for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode('utf-8')
    log = ''.join(c.encode('unicode_escape').decode('ascii') if ord(c) < 0x80 else c
                  for c in text)
    print(json.dumps(text, ensure_ascii=False)[1:-1].encode('utf-8').hex(),
          escape(text, {'"': '&quot;', "'": '&apos;'}).encode('utf-8').hex(),
          log.encode('utf-8').hex())
)";
    const std::vector<std::string> texts = escapingCorpus();
    std::string input;
    for (const auto& text : texts) {
        input += test_support::hexOf(text) + "\n";
    }
    const std::vector<std::string> answers = test_support::runPython(script, input);
    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::ostringstream streamed;
        utils::writeJsonEscaped(streamed, texts[i]);
        const std::string log = utils::escapeForLog(texts[i]);
        const std::string ours = test_support::hexOf(utils::jsonEscape(texts[i])) + " " +
                                 test_support::hexOf(utils::xmlEscape(texts[i])) + " " +
                                 test_support::hexOf(log);
        EXPECT_EQ(ours, answers[i]) << "input " << test_support::hexOf(texts[i]);
        EXPECT_EQ(streamed.str(), utils::jsonEscape(texts[i]));
        EXPECT_EQ(log.find_first_of("\r\n"s), std::string::npos);
    }
    EXPECT_EQ(utils::escapeForLog(std::wstring_view(L"a\u00e9\n\0b", 5)), "a\xC3\xA9\\n\\x00b");
}

TEST(TextEscaping, JsonEscapeCopiesBytesItDoesNotKnow) {
    EXPECT_EQ(utils::jsonEscape("\"\\\t\x01"), "\\\"\\\\\\t\\u0001");
    EXPECT_EQ(utils::jsonEscape("\xFF\xC3"), "\xFF\xC3");  // not validated
    EXPECT_EQ(utils::jsonEscape("a\0b"s), "a\\u0000b");
    EXPECT_EQ(utils::xmlEscape("<>&\"'\xFF"), "&lt;&gt;&amp;&quot;&apos;\xFF");
}

// The end of a plain run is found sixteen bytes at a time with a byte loop for the rest:
// every special byte at every place of runs shorter and longer than one step, behind
// plain bytes on both sides of the signed and control ranges.
TEST(TextEscaping, FindJsonSpecialByteAtEveryPlace) {
    const std::string plain = " /\x7F\x80\xFF~a";
    for (const char special : {'\0', '\x1F', '\n', '"', '\\'}) {
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text;
                for (std::size_t i = 0; i < length; ++i) {
                    text += plain[i % plain.size()];
                }
                text[at] = special;
                const char* found =
                    utils::findJsonSpecialByte(text.data(), text.data() + text.size());
                EXPECT_EQ(found - text.data(), static_cast<std::ptrdiff_t>(at))
                    << "special " << int(special) << " at " << at << " of " << length;
            }
        }
    }
    const std::string none(37, 'x');
    EXPECT_EQ(utils::findJsonSpecialByte(none.data(), none.data() + none.size()),
              none.data() + none.size());
}

TEST(TextEscaping, EscapeCharacters) {
    const struct {
        std::wstring text;
        const wchar_t* list;
        std::wstring escaped;
    } cases[] = {
        {L"a\"b", L"\"\\", L"a\\\"b"},
        {L"C:\\x\"", L"\"\\", L"C:\\\\x\\\""},
        {L"\"\"", L"\"", L"\\\"\\\""},
        {std::wstring(L"a\0b", 3), L"\"\\", L"a<<NULL>>b"},
        {std::wstring(L"\0", 1), L"", L"<<NULL>>"},
        {L"abc", L"", L"abc"},
        {L"abc", nullptr, L"abc"},
        {L"", L"\"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::escapeCharacters(c.text, c.list), c.escaped);
    }
}

TEST(TextEscaping, ReplaceLineBreaksKeepsLength) {
    EXPECT_EQ(utils::replaceLineBreaks("a\r\nb\nc\r"), "a  b c ");
    EXPECT_EQ(utils::replaceLineBreaks(""), "");
}

TEST(TextEscaping, StripQuotesRemovesOneEnclosingPair) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\"", "\""},         {"\"\"", ""},           {"\"abc", "\"abc"}, {"abc\"", "abc\""},
        {"\"a\"b\"", "a\"b"}, {"\"\"x\"\"", "\"x\""}, {"", ""},           {"plain", "plain"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        utils::stripQuotes(text);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(utils::unquoted(std::string(c.in)), c.out) << c.in;
    }
}

TEST(TextEscaping, HasUnclosedQuote) {
    const struct {
        std::string text;
        std::optional<char> escape;
        bool unclosed;
    } cases[] = {
        {"\"a\\\"b\"", '\\', false},  // the escaped quote does not count
        {"\"a\"b\"", '\\', true},    {"\"a\\\\\"", '\\', false},  // two escapes cancel out
        {"\"a\\\"", '\\', true},     {"\"a\\\"", std::nullopt, false}, {"", '\\', false},
        {"\\\"", '\\', false},       {"'x", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::hasUnclosedQuote(c.text, '"', c.escape), c.unclosed) << c.text;
    }
    EXPECT_TRUE(utils::hasUnclosedQuote("'x", '\''));
}

TEST(TextEscaping, UrlDecode) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"%41", "A"},
        {"%2g", "\x02"s},  // reading stops at the first non-digit
        {"%4", std::nullopt},
        {"%", std::nullopt},
        {"ab%", std::nullopt},
        {"%zz", std::nullopt},
        {"%C3%A9", "\xC3\xA9"},
        {"%00", "\0"s},
        {"%-1", "\xFF"},  // a sign is accepted; the low 8 bits are kept
        {"% f", "\x0F"},  // leading blanks are skipped
        {"", ""},
        {"100%25", "100%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::urlDecode(c.in), c.out) << c.in;
    }
    EXPECT_EQ(utils::urlDecode<std::wstring>("%C3%A9t%C3%A9+x"), L"\u00e9t\u00e9 x");
    EXPECT_EQ(utils::urlDecode<std::wstring>("%FF"), L"");  // decoded, but not UTF-8
    EXPECT_EQ(utils::urlDecode<std::wstring>("%F"), std::nullopt);
}

TEST(TextEscaping, ParsePortList) {
    using Ports = std::vector<std::uint16_t>;
    const struct {
        std::wstring in;
        std::optional<Ports> out;
    } cases[] = {
        {L" 80 , 443", Ports{80, 443}},
        {L"80", Ports{80}},
        {L"\t0,65535 ,00080  ", Ports{0, 65535, 80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::parsePortList(c.in), c.out) << test_support::hexOf(c.in);
    }
    for (const wchar_t* rejected : {L"80,", L",80", L"80,,443", L"65536", L"99999999999999999999",
                                    L"", L"   ", L"80 443", L"-1", L"+80", L"80;443", L"8a"}) {
        EXPECT_EQ(utils::parsePortList(rejected), std::nullopt)
            << test_support::hexOf(std::wstring(rejected));
    }
}

using Records = std::vector<std::vector<std::string>>;

Records readCsv(const std::string& text, bool skipFirstLine, bool* result = nullptr) {
    Records records;
    const bool ok = utils::parseCsv(text, skipFirstLine, [&](std::vector<std::string>& fields) {
        records.push_back(fields);
        return true;
    });
    if (result != nullptr) {
        *result = ok;
    }
    return records;
}

TEST(TextEscaping, ParseCsvSplitsFieldsAndHonoursQuotes) {
    const struct {
        std::string text;
        Records records;
    } cases[] = {
        {"a,\"b,c\",d", {{"a", "b,c", "d"}}},
        {"a,b\nc", {{"a", "b"}, {"c"}}},
        {"a,\n\nb\n", {{"a", ""}, {}, {"b"}}},  // empty line: empty record; trailing comma
        {"C:\\dir\\file,x\r\n", {{"C:\\dir\\file", "x\r"}}},  // backslashes are ordinary
        {"\"unclosed,x", {{"unclosed,x"}}},
        {"a\0\"b,c\0nd\n"s, {{"a\"b", "c\nd"}}},  // NUL escapes a quote or gives n
        {"bad\0x\ngood"s, {{"good"}}},            // rejected lines are skipped
        {"bad\0\ngood"s, {{"good"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(readCsv(c.text, false, &ok), c.records) << test_support::hexOf(c.text);
        EXPECT_TRUE(ok);
    }
}

TEST(TextEscaping, ParseCsvSkipsHeaderAndStopsOnRequest) {
    bool ok = false;
    EXPECT_EQ(readCsv("name,value\na,1\n", true, &ok), (Records{{"a", "1"}}));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(readCsv("only a header", true, &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(readCsv("", true, &ok).empty());
    EXPECT_TRUE(ok);

    int calls = 0;
    EXPECT_FALSE(utils::parseCsv("1\n2\n3\n", false, [&](std::vector<std::string>&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

}  // namespace
