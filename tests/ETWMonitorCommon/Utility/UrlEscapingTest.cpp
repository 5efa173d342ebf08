#include "ETWMonitorCommon/Utility/UrlEscaping.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/PythonOracle.h"

namespace {

TEST(EscapeUrl, QueryAndFragmentStayUntouched) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/a b/c?x=a b", "/a%20b/c?x=a b"},
        {"/p#f g", "/p#f g"},
        {"/x y#f?q r", "/x%20y#f?q r"},
        {"/\xC3\xA9~", "/%C3%A9~"},
        {"", ""},
        {"?%", "?%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::escapeUrl(c.in), c.out) << c.in;
    }
    EXPECT_EQ(utils::escapeUrl(std::wstring(L"/\u00e9 x?\u00e9")), "/%C3%A9%20x?\xC3\xA9");
}

// Every byte but '?' and '#' in random texts, against Python's quote with the safe set
// that leaves exactly the bytes below 0x80 outside the escaped list alone.
TEST(EscapeUrl, AgreesWithPythonQuote) {
    std::mt19937 random(20240307);
    std::vector<std::string> texts;
    std::string input;
    for (int n = 0; n < 200; ++n) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        while (static_cast<int>(text.size()) < length) {
            const char byte = static_cast<char>(random() % 256);
            if (byte != '?' && byte != '#' && byte != '\n' && byte != '\0') {
                text += byte;
            }
        }
        texts.push_back(text);
        input += utils::toHex(text.data(), text.size(), true, '\0') + "\n";
    }
    const std::string script = R"(
import sys
from urllib.parse import quote
escaped = set(b' "%&<>[\\]^`{|}')
safe = ''.join(chr(b) for b in range(1, 128) if b not in escaped)
for line in sys.stdin.read().split('\n')[:-1]:
    print(quote(bytes.fromhex(line), safe=safe).encode().hex())
)";
    const std::vector<std::string> expected = test_support::runPython(script, input);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(utils::escapeUrl(texts[i]),
                  utils::fromHex(expected[i].data(), expected[i].size()))
            << expected[i];
    }
}

// Every byte value, against Python's quote with nothing safe: only RFC 3986's unreserved
// characters stay, so a segment cannot end the path, start a query or break the line.
TEST(EscapeUrlPathSegment, AgreesWithPythonQuoteWithNothingSafe) {
    std::string everyByte;
    for (int byte = 1; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    const std::vector<std::string> expected = test_support::runPython(
        "import sys\nfrom urllib.parse import quote\n"
        "print(quote(bytes.fromhex(sys.stdin.read().strip()), safe=''))\n",
        utils::toHex(everyByte.data(), everyByte.size(), true, '\0') + "\n");
    ASSERT_EQ(expected.size(), 1U);
    EXPECT_EQ(utils::escapeUrlPathSegment(everyByte), expected[0]);
    EXPECT_EQ(utils::escapeUrlPathSegment(std::wstring(L"a/b?c#d\r\n \u00e9")),
              "a%2Fb%3Fc%23d%0D%0A%20%C3%A9");
}

// Only the scheme and the host change case; no user information, and so no password, is left.
TEST(EventUrl, LowerCasesSchemeAndHostAndDropsTheUserInformation) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L"HTTPS://User:Pa55@Example.COM:8443/Path/File.TXT?Q=A+B#Frag",
         L"https://example.com:8443/Path/File.TXT?Q=A+B#Frag"},
        {L"http://user:p@ss@Host/", L"http://host/"},
        {L"http://Host/Pa@th?u=User:Pw@x", L"http://host/Pa@th?u=User:Pw@x"},
        {L"http://user:pw@Host\\Path", L"http://host\\Path"},
        {L"ftp://Anonymous@Files.Example", L"ftp://files.example"},
        {L"http://[FE80::1]:80/X", L"http://[fe80::1]:80/X"},
        {L"//User:Pw@Host/X", L"//host/X"},
        {L"User:Pw@Host/X", L"host/X"},
        {L"WWW.Example.com/Path", L"www.example.com/Path"},
        {L"Example.com:8080/Path", L"example.com:8080/Path"},
        {L"/Path/Only?Q", L"/Path/Only?Q"},
        {L"About:Blank", L"about:Blank"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        const std::wstring once = utils::eventUrl(c.in);
        EXPECT_EQ(once, c.out) << utils::wideToUtf8(c.in);
        EXPECT_EQ(utils::eventUrl(once), once) << utils::wideToUtf8(c.in);
    }
}

}  // namespace
