#include "ETWMonitorCommon/Utility/Base64.h"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "support/PythonOracle.h"

namespace {

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    if (!line.empty() && line.back() == ',') {
        fields.emplace_back();
    }
    return fields;
}

std::vector<std::vector<std::string>> pythonRows(const std::string& script) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(test_support::runPython(script));
    std::string line;
    while (std::getline(lines, line)) {
        rows.push_back(splitFields(line));
    }
    return rows;
}

std::string bytesOf(const std::string& hex) {
    return utils::fromHex(hex.data(), hex.size());
}

std::wstring wideOf(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}
std::u16string u16Of(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Big-endian code units of `bits` width from raw bytes.
template <class Unit>
std::basic_string<Unit> unitsOf(const std::string& bytes) {
    std::basic_string<Unit> out;
    for (size_t i = 0; i + sizeof(Unit) <= bytes.size(); i += sizeof(Unit)) {
        uint32_t v = 0;
        for (size_t j = 0; j < sizeof(Unit); ++j) {
            v = (v << 8) | static_cast<unsigned char>(bytes[i + j]);
        }
        out.push_back(static_cast<Unit>(v));
    }
    return out;
}

void expectDecodeError(const std::string& text, const char* why) {
    SCOPED_TRACE(fmt::format("'{}'", text));
    try {
        base64::decode(text.data(), text.size());
        ADD_FAILURE() << "decoded";
    } catch (const base64::decode_error& e) {
        EXPECT_EQ(std::string(e.what()), why);
    }
    // The other forms check the same characters.
    EXPECT_THROW(base64::decode(wideOf(text).data(), text.size()), base64::decode_error);
    EXPECT_THROW(utils::decodeBase64WithXor(text.data(), text.size()), base64::decode_error);
}

constexpr const char* kNotInCharSet = "attempt to decode a value not in base64 char set";

}  // namespace

// RFC 4648 section 10, base64.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const std::string unpadded = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(base64::encode(plain.data(), plain.size(), true), encoded);
        EXPECT_EQ(base64::encode(plain.data(), plain.size(), false), unpadded);
        EXPECT_EQ(base64::decode(encoded.data(), encoded.size()), plain);
        EXPECT_EQ(base64::decode(unpadded.data(), unpadded.size()), plain);
        EXPECT_EQ(base64::encodeUrl(plain.data(), plain.size()), unpadded);
        EXPECT_EQ(base64::decodeUrl(encoded.data(), encoded.size()), plain);
    }
}

// Random binary data against python's base64 module: standard, URL-safe, base16 and the
// scrambled form computed independently from the same key.
TEST(Base64, MatchesPythonOnRandomBytes) {
    const auto rows = pythonRows(fmt::format(R"(
import base64, random
rnd = random.Random(4648)
key = b"{}"
for n in list(range(0, 80)) + [rnd.randrange(80, 3000) for _ in range(40)]:
    data = bytes(rnd.getrandbits(8) for _ in range(n))
    x = bytes(b ^ key[i % len(key)] for i, b in enumerate(data))
    print(",".join([base64.b16encode(data).decode(), base64.b64encode(data).decode(),
                    base64.urlsafe_b64encode(data).decode().rstrip("="),
                    base64.b64encode(x).decode()]))
)",
                                             utils::kDefaultBase64XorKey));
    ASSERT_EQ(rows.size(), 120u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        const std::string& b16 = row[0];
        const std::string& b64 = row[1];
        const std::string& url = row[2];
        const std::string& scrambled = row[3];
        const std::string data = bytesOf(b16);
        SCOPED_TRACE(b16.substr(0, 64));
        EXPECT_EQ(utils::toHex(data.data(), data.size(), false, 0), b16);
        EXPECT_EQ(base64::encode(data.data(), data.size(), true), b64);
        EXPECT_EQ(base64::decode(b64.data(), b64.size()), data);
        EXPECT_EQ(base64::encodeUrl(data.data(), data.size()), url);
        EXPECT_EQ(base64::decodeUrl(url.data(), url.size()), data);
        EXPECT_EQ(base64::decodeUrl(b64.data(), b64.size()), data);
        EXPECT_EQ(utils::encodeBase64WithXor(data.data(), data.size(), true), scrambled);
        EXPECT_EQ(utils::decodeBase64WithXor(scrambled.data(), scrambled.size()), data);
        EXPECT_EQ(url.find_first_of("=+/"), std::string::npos);
    }
}

// Wide text is base64 of its UTF-32BE bytes; the UTF-16 decoder reads UTF-16BE units.
TEST(Base64, WideAndUtf16FormsMatchPython) {
    const auto rows = pythonRows(R"(
import base64, random
rnd = random.Random(32)
for n in list(range(0, 12)) + [rnd.randrange(12, 300) for _ in range(20)]:
    text = "".join(chr(rnd.choice([rnd.randrange(0x20, 0x80), rnd.randrange(0x80, 0xD800),
                                    rnd.randrange(0xE000, 0x110000)])) for _ in range(n))
    for enc in ("utf-32-be", "utf-16-be"):
        raw = text.encode(enc)
        print(base64.b16encode(raw).decode() + "," + base64.b64encode(raw).decode(), end=",")
    print()
)");
    ASSERT_EQ(rows.size(), 32u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 5u);
        const std::wstring wide = unitsOf<wchar_t>(bytesOf(row[0]));
        const std::wstring b64w = wideOf(row[1]);
        const std::u16string utf16 = unitsOf<char16_t>(bytesOf(row[2]));
        const std::u16string b64u = u16Of(row[3]);
        EXPECT_EQ(base64::encode(wide.data(), wide.size(), true), b64w);
        EXPECT_EQ(base64::decode(b64w.data(), b64w.size()), wide);
        EXPECT_EQ(base64::decode(b64u.data(), b64u.size()), utf16);
    }
}

TEST(Base64, WideEncodeOfOneCharacter) {
    EXPECT_EQ(base64::encode(L"A", 1, true), L"AAAAQQ==");
    EXPECT_EQ(base64::encode(L"A", 1, false), L"AAAAQQ");
    EXPECT_EQ(base64::decode(L"AAAAQQ==", 8), L"A");
    EXPECT_EQ(base64::decode(u"AEE=", 4), u"A");
    // Units with the top bit set survive the round trip.
    const std::wstring high = {static_cast<wchar_t>(0xFFFFFFFFu),
                               static_cast<wchar_t>(0x80000000u)};
    const std::wstring encoded = base64::encode(high.data(), high.size(), false);
    EXPECT_EQ(encoded, L"/////4AAAAA");
    EXPECT_EQ(base64::decode(encoded.data(), encoded.size()), high);
}

TEST(Base64, DecodeLenience) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v", "foo"},
        {"Zm9v=", "foo"},
        {"Zm9v=====", "foo"},
        {"Zg", "f"},
        {"Zg=", "f"},
        {"Zg==", "f"},
        {"Zg=======", "f"},
        {"", ""},
        {"====", ""},
        {"Z=9v",
         "d\x0f"
         "o"},
        {"Zh==", "f"},  // non-zero fill bits are dropped unchecked
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64::decode(text.data(), text.size()), expected);
    }
    // An "=" inside the text counts as "A".
    EXPECT_EQ(base64::decode("Z=9v", 4), base64::decode("ZA9v", 4));
    EXPECT_EQ(base64::decode("=A==AAAB", 8), base64::decode("AAAAAAAB", 8));
}

TEST(Base64, DecodeRejectsMalformedText) {
    for (const char* bad :
         {"Zm9v YmFy", "Zm9v\nYmFy", "Zm-v", "Zm_v", "Zm9\x80", "Zm\xc3\xa9", "Zm9v\r", "*"}) {
        expectDecodeError(bad, kNotInCharSet);
    }
    expectDecodeError(std::string("Zm\0v", 4), kNotInCharSet);
    // A last character that cannot complete a byte: the text was cut short.
    for (const char* cut : {"Z", "Zm9vY", "Zm9vY===", "Zm9vYmFyZ"}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(base64::decode(cut, std::char_traits<char>::length(cut)),
                     base64::decode_error);
    }
    // decode_error is a runtime_error for callers that catch broadly.
    EXPECT_THROW(base64::decode("#", 1), std::runtime_error);
}

TEST(Base64, WideDecodersRejectWhatIsNotAscii) {
    // Code points whose low byte is in the alphabet must not pass as that character.
    const std::wstring wide = L"AAAA\u0151Q==";
    EXPECT_THROW(base64::decode(wide.data(), wide.size()), base64::decode_error);
    const std::u16string utf16 = u"A\u0145E=";
    EXPECT_THROW(base64::decode(utf16.data(), utf16.size()), base64::decode_error);
    // A unit cut short is an error, not silently dropped: 8 characters hold one 32-bit
    // unit and two characters of the next; 4 hold one 16-bit unit and one character more.
    EXPECT_THROW(base64::decode(L"AAAAQQAA", 8), base64::decode_error);
    EXPECT_THROW(base64::decode(u"AEEA", 4), base64::decode_error);
    EXPECT_EQ(base64::decode(u"AEEAQg", 6), u"AB");
}

TEST(Base64, ScrambledRoundTripWrapsAroundTheKey) {
    ASSERT_EQ(utils::kDefaultBase64XorKey.size(), 51u);
    for (size_t n : {0, 1, 2, 3, 50, 51, 52, 102, 103, 500}) {
        SCOPED_TRACE(n);
        std::string bytes;
        std::wstring wide;
        for (size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<char>(i * 37 + 11));
            wide.push_back(static_cast<wchar_t>(0x20 + i * 977));
        }
        for (bool padding : {true, false}) {
            const std::string enc = utils::encodeBase64WithXor(bytes.data(), n, padding);
            EXPECT_EQ(enc.find('=') == std::string::npos, !padding || n % 3 == 0);
            EXPECT_EQ(utils::decodeBase64WithXor(enc.data(), enc.size()), bytes);
            const std::wstring wenc = utils::encodeBase64WithXor(wide.data(), n, padding);
            EXPECT_EQ(utils::decodeBase64WithXor(wenc.data(), wenc.size()), wide);
        }
        // Unit i is XORed with key character i mod 51, past the key's end too.
        const std::wstring wenc = utils::encodeBase64WithXor(wide.data(), n, false);
        const std::wstring plain = base64::decode(wenc.data(), wenc.size());
        ASSERT_EQ(plain.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(plain[i] ^ wide[i], utils::kDefaultBase64XorKey[i % 51]) << i;
        }
    }
}

TEST(Base64, ScrambledUtf16DecodeUndoesUnitWiseXor) {
    const std::u16string text =
        u"Write-Host \u00e9t\u00e9 \u4e2d\u6587 and a line longer than fifty-one units";
    std::string bigEndian;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<uint16_t>(
            text[i] ^ static_cast<char16_t>(utils::kDefaultBase64XorKey[i % 51]));
        bigEndian.push_back(static_cast<char>(unit >> 8));
        bigEndian.push_back(static_cast<char>(unit & 0xFF));
    }
    const std::string encoded = base64::encode(bigEndian.data(), bigEndian.size(), false);
    const std::u16string encoded16(encoded.begin(), encoded.end());
    EXPECT_EQ(utils::decodeBase64WithXor(encoded16.data(), encoded16.size()), text);
    EXPECT_THROW(utils::decodeBase64WithXor(u"AE E", 4), base64::decode_error);
}

TEST(Base64, ScramblingKeyIsAParameter) {
    const std::string text = "<rule name=\"x\"/>";
    const std::string key = "k3y";
    const std::string enc = utils::encodeBase64WithXor(text.data(), text.size(), false, key);
    EXPECT_NE(enc, utils::encodeBase64WithXor(text.data(), text.size(), false));
    EXPECT_EQ(utils::decodeBase64WithXor(enc.data(), enc.size(), key), text);
    const std::string plain = base64::decode(enc.data(), enc.size());
    EXPECT_EQ(plain[3], static_cast<char>(text[3] ^ 'k'));
    EXPECT_THROW(utils::encodeBase64WithXor(text.data(), text.size(), false, ""),
                 std::invalid_argument);
    EXPECT_THROW(utils::decodeBase64WithXor(enc.data(), enc.size(), ""), std::invalid_argument);
}
