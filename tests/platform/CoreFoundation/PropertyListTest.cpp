#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/CoreFoundation/CoreFoundation_control.h"
#include "support/Mutations.h"
#include "support/PythonOracle.h"

namespace {

using namespace std::string_literals;
using test_support::readFile;
using test_support::TempDir;

// The property list in `bytes`, owned; null when it does not read.
struct PropertyList {
    explicit PropertyList(const std::string& bytes, CFPropertyListFormat* format = nullptr) {
        CFDataRef data =
            CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                         static_cast<CFIndex>(bytes.size()));
        CFErrorRef error = reinterpret_cast<CFErrorRef>(1);
        value = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable,
                                             format, &error);
        EXPECT_EQ(error, nullptr);
        CFRelease(data);
    }
    ~PropertyList() {
        if (value != nullptr) {
            CFRelease(value);
        }
    }
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    CFPropertyListRef value;
};

// Renders a value read by Python's plistlib the way describePropertyList renders ours.
constexpr const char* kPlistRender = R"(
import datetime, os, plistlib, struct

def render(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, float): return 'r' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's"' + v.encode().hex() + '"'
    if isinstance(v, bytes): return 'd"' + v.hex() + '"'
    if isinstance(v, datetime.datetime):
        seconds = (v - datetime.datetime(2001, 1, 1)).total_seconds()
        return 't' + struct.pack('>d', seconds).hex()
    if isinstance(v, list): return '[' + ','.join(render(x) for x in v) + ']'
    keys = sorted(v, key=lambda k: k.encode())
    return '{' + ','.join(render(k) + ':' + render(v[k]) for k in keys) + '}'
)";

// Python's plistlib writes each value in both forms; its own reading of them is the
// reference.
constexpr const char* kOracleValues = R"(
values = {
    'launchd': {'Label': 'com.example.agent', 'ProgramArguments': ['/usr/bin/true', '-v'],
                'RunAtLoad': True, 'KeepAlive': False, 'Nice': -5, 'StartInterval': 3600},
    'types': {'empty': '', 'unicode': 'Z\u00fcrich \u2713 \U0001d11e', 'data': bytes(range(256)),
              'max': 2**63 - 1, 'min': -2**63, 'pi': 3.141592653589793, 'tiny': 1e-300,
              'date': datetime.datetime(2024, 2, 29, 12, 30, 45),
              'old': datetime.datetime(1999, 12, 31, 23, 59, 59),
              'nested': [[], {}, [{'a': [1, 2.5, b'']}]],
              'ints': [0, 1, 255, 256, 65535, 65536, 2**32, -1]},
    'array-top': ['x', 1, True],
    'string-top': 'just text',
    'many': {'k%03d' % i: i for i in range(300)},
    'shared': {'a': 'same', 'b': 'same', 'c': ['same', 'same']},
}
for name, value in values.items():
    for kind, fmt in (('xml', plistlib.FMT_XML), ('bin', plistlib.FMT_BINARY)):
        with open(os.path.join(folder, name + '.' + kind), 'wb') as f:
            f.write(plistlib.dumps(value, fmt=fmt, sort_keys=False))
    print(name, render(plistlib.loads(plistlib.dumps(value))))
)";

// The script that writes the values of kOracleValues into `folder` and prints their renders.
std::string oracleScript(const std::string& folder) {
    return std::string(kPlistRender) + "folder = '" + folder + "'\n" + kOracleValues;
}

TEST(PropertyList, ReadsWhatPlistlibWrites) {
    TempDir dir;
    const auto lines =
        test_support::splitLines(test_support::runPython(oracleScript(dir.path().string())));
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string expected = line.substr(space + 1);
        for (const auto& [kind, format] : {std::pair{"xml", kCFPropertyListXMLFormat_v1_0},
                                           std::pair{"bin", kCFPropertyListBinaryFormat_v1_0}}) {
            CFPropertyListFormat read = 0;
            const PropertyList list(readFile(dir.path() / (name + "." + kind)), &read);
            ASSERT_NE(list.value, nullptr) << name << "." << kind;
            EXPECT_EQ(platform_control::describePropertyList(list.value), expected)
                << name << "." << kind;
            EXPECT_EQ(read, format);
        }
    }
}

// A binary list of the given encoded objects, with one-byte offsets and references.
std::string binaryList(const std::vector<std::string>& objects, std::uint8_t top = 0) {
    std::string out = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        table += static_cast<char>(out.size());
        out += object;
    }
    const auto tableStart = static_cast<char>(out.size());
    out += table;
    out += std::string(6, '\0') + '\x01' + '\x01';
    out += std::string(7, '\0') + static_cast<char>(objects.size());
    out += std::string(7, '\0') + static_cast<char>(top);
    out += std::string(7, '\0') + tableStart;
    return out;
}

TEST(PropertyList, RefusesWhatItCannotReadWhole) {
    const std::string valid = binaryList({"\xA1\x01"s, "\x51x"s});
    ASSERT_NE(PropertyList(valid).value, nullptr);
    std::string badOffset = valid;
    badOffset[badOffset.size() - 32 - 2] = '\x7F';  // object 0 beyond the objects
    std::string badReference = valid;
    badReference[9] = '\x05';  // the array names object 5 of 2
    const std::string cases[] = {
        "",
        "not a property list",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>x</string><string>y</string></dict></plist>",
        "<plist><foo/></plist>",
        "<plist><data>@@@@</data></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>9223372036854775808</integer></plist>",
        "<plist><real>1.5e</real></plist>",
        "<plist><date>2024-13-01T00:00:00Z</date></plist>",
        "<plist><string>a<b/></string></plist>",
        "<plist><true/><false/></plist>",
        "<plist><dict><key>a</key><string>unclosed</dict></plist>",
        valid.substr(0, valid.size() - 1),
        badOffset,
        badReference,
        binaryList({"\xA1\x00"s}),                             // an array that holds itself
        binaryList({"\xD1\x01\x02"s, "\x10\x01"s, "\x51x"s}),  // a key that is no string
        binaryList({"\x61\xD8\x00"s}),                         // an unpaired surrogate
        binaryList({"\x51\xC3"s}),      // a byte above ASCII in an ASCII string
        binaryList({"\x80\x01"s}),      // a UID
        binaryList({"\x4F\x10\x7F"s}),  // data longer than the file
        std::string("bplist01") + valid.substr(8),
    };
    for (const auto& bytes : cases) {
        EXPECT_EQ(PropertyList(bytes).value, nullptr) << bytes;
    }
}

TEST(PropertyList, DepthAndSharingAreBounded) {
    // Deep nesting is refused rather than recursed into without end.
    const auto nested = [](int depth) {
        std::string xml = "<plist>";
        for (int i = 0; i < depth; ++i) {
            xml += "<array>";
        }
        for (int i = 0; i < depth; ++i) {
            xml += "</array>";
        }
        return xml + "</plist>";
    };
    EXPECT_EQ(PropertyList(nested(2000)).value, nullptr);
    EXPECT_NE(PropertyList(nested(100)).value, nullptr);

    // Each array refers twice to the next: 2^60 leaves if objects were read per reference.
    std::vector<std::string> objects;
    for (int i = 0; i < 60; ++i) {
        objects.push_back(std::string("\xA2") + static_cast<char>(i + 1) +
                          static_cast<char>(i + 1));
    }
    objects.push_back("\x09"s);
    const auto start = std::chrono::steady_clock::now();
    const PropertyList shared(binaryList(objects));
    EXPECT_NE(shared.value, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PropertyList, DictionaryLookupByText) {
    const PropertyList list(
        "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><dict>"
        "<key>Label</key><string>first</string><key>Other</key><data>AAE=</data>"
        "<key>Label</key><string>second</string></dict></plist>");
    ASSERT_EQ(CFGetTypeID(list.value), CFDictionaryGetTypeID());
    const auto dictionary = static_cast<CFDictionaryRef>(list.value);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 2);
    const std::string key = "Label";
    CFStringRef label =
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(key.data()),
                                static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false);
    // A repeated key keeps its last value.
    const void* value = CFDictionaryGetValue(dictionary, label);
    ASSERT_EQ(CFGetTypeID(value), CFStringGetTypeID());
    EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8),
                 "second");
    EXPECT_EQ(CFDictionaryGetValue(dictionary, nullptr), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(nullptr, label), nullptr);
    CFRelease(label);
}

// --- bounds and repeated keys -----------------------------------------------------------------

// The value under the UTF-8 key, or null.
const void* plistValueOf(CFTypeRef dictionary, const std::string& key) {
    CFStringRef text =
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(key.data()),
                                static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false);
    const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), text);
    CFRelease(text);
    return value;
}

// The processor time this thread has used: what a parse costs, whatever else the machine
// runs at the same time.
std::chrono::nanoseconds plistThreadTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// `value` as `size` big-endian bytes.
std::string plistBigEndian(std::uint64_t value, int size) {
    std::string out;
    for (int i = size - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// The marker of a container or string with `count` members: the count in its low nibble, or
// 0xF and a four-byte integer object.
std::string plistMarker(std::uint8_t type, std::uint64_t count) {
    if (count < 15) {
        return std::string(1, static_cast<char>(type << 4 | count));
    }
    return std::string(1, static_cast<char>(type << 4 | 0xF)) + "\x12" + plistBigEndian(count, 4);
}

// A binary list of the given encoded objects, with four-byte offsets and `refSize`-byte
// references (the objects encode their references themselves).
std::string wideBinaryPlist(const std::vector<std::string>& objects, int refSize) {
    std::string out = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        table += plistBigEndian(out.size(), 4);
        out += object;
    }
    const std::uint64_t tableStart = out.size();
    out += table;
    out += std::string(6, '\0') + '\x04' + static_cast<char>(refSize);
    return out + plistBigEndian(objects.size(), 8) + plistBigEndian(0, 8) +
           plistBigEndian(tableStart, 8);
}

// Runs plistlib over the file and returns its rendering, or "refused" when it does not read.
std::string plistlibReading(const std::filesystem::path& file) {
    return test_support::runPython(std::string(kPlistRender) +
                                   "try:\n"
                                   "    print(render(plistlib.loads(open('" +
                                   file.string() +
                                   "', 'rb').read())))\n"
                                   "except Exception:\n"
                                   "    print('refused')\n");
}

// The issue: each key was compared with every earlier one, 3.5 s for 40,000 keys in a
// release build. 50,000 different keys and 200 repeats, in both forms, within the 1 MiB
// bound; plistlib reads the same XML and writes the same dictionary as a binary list.
TEST(PropertyList, ManyKeysReadQuickly) {
    // Keys of one, two and three characters (no markup, no whitespace, no "]]>"), the
    // shortest value element: 19 to 21 bytes an entry.
    const std::string alphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%()*+,-./:;=?@^_{|}~";
    std::vector<std::string> keys;
    for (std::size_t length = 1; keys.size() < 50000; ++length) {
        std::vector<std::size_t> digits(length, 0);
        while (keys.size() < 50000) {
            std::string key;
            for (std::size_t d : digits) {
                key += alphabet[d];
            }
            keys.push_back(key);
            std::size_t i = 0;
            while (i < length && ++digits[i] == alphabet.size()) {
                digits[i++] = 0;
            }
            if (i == length) {
                break;
            }
        }
    }
    std::string xml = "<plist><dict>";
    for (const auto& key : keys) {
        xml += "<key>" + key + "</key><true/>";
    }
    for (std::size_t i = 0; i < 200; ++i) {
        xml += "<key>" + keys[i * 249] + "</key><false/>";  // the last value counts
    }
    xml += "</dict></plist>";
    ASSERT_LE(xml.size(), 1048576u);

    TempDir dir;
    test_support::writeFile(dir.path() / "many.xml", xml);
    const std::string expected = test_support::runPython(std::string(kPlistRender) + "folder = '" +
                                                         dir.path().string() + "'\n" + R"(
value = plistlib.loads(open(os.path.join(folder, 'many.xml'), 'rb').read())
open(os.path.join(folder, 'many.bin'), 'wb').write(
    plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
print(render(value))
)");
    const std::string binary = readFile(dir.path() / "many.bin");
    ASSERT_LE(binary.size(), 1048576u);

    for (const std::string& bytes : {xml, binary}) {
        const auto start = plistThreadTime();
        const PropertyList list(bytes);
        const auto took = plistThreadTime() - start;
        ASSERT_NE(list.value, nullptr);
        // The quadratic reading needs far longer than this in the sanitizer build; the bound
        // leaves room for a loaded two-core machine, where a good reading took up to 1 s.
        EXPECT_LT(took, std::chrono::milliseconds(3000))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(list.value)), 50000);
        EXPECT_EQ(platform_control::describePropertyList(plistValueOf(list.value, keys[249])),
                  "false");
        EXPECT_EQ(platform_control::describePropertyList(plistValueOf(list.value, keys[250])),
                  "true");
        EXPECT_EQ(platform_control::describePropertyList(list.value) + "\n", expected);
    }
}

// A repeated key keeps the place of its first entry and the value of its last, in the
// binary form as in the XML form, as plistlib reads both.
TEST(PropertyList, RepeatedKeysKeepTheLastValue) {
    // {"a": 1, "b": 2, "a": 3, "a": 4, "b": 5, "c": 6}: keys are objects 1 to 3, values
    // 4 to 9; keys "a" are two different objects and one shared one.
    const std::string binary = binaryList({"\xD6\x01\x02\x03\x01\x02\x0A\x04\x05\x06\x07\x08\x09"s,
                                           "Qa"s, "Qb"s, "Qa"s,  // 0x51: ASCII, one character
                                           "\x10\x01"s, "\x10\x02"s, "\x10\x03"s, "\x10\x04"s,
                                           "\x10\x05"s, "\x10\x06"s, "Qc"s});
    std::string xml = "<plist><dict>";
    for (const auto& [key, value] :
         {std::pair{"a", 1}, {"b", 2}, {"a", 3}, {"a", 4}, {"b", 5}, {"c", 6}}) {
        xml += "<key>"s + key + "</key><integer>" + std::to_string(value) + "</integer>";
    }
    xml += "</dict></plist>";

    TempDir dir;
    for (const auto& [name, bytes] : {std::pair{"repeat.bin", binary}, {"repeat.xml", xml}}) {
        test_support::writeFile(dir.path() / name, bytes);
        const std::string expected = plistlibReading(dir.path() / name);
        ASSERT_EQ(expected, "{s\"61\":i4,s\"62\":i5,s\"63\":i6}\n") << name;
        const PropertyList list(bytes);
        ASSERT_NE(list.value, nullptr) << name;
        EXPECT_EQ(platform_control::describePropertyList(list.value) + "\n", expected) << name;
        EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(list.value)), 3) << name;
    }
}

// At most 1 MiB of data and 262,144 entries and elements in one list (CoreFoundation.h);
// beyond either the list is refused as a malformed one is.
TEST(PropertyList, ListsBeyondTheBoundsAreRefused) {
    constexpr std::size_t kMaxBytes = 1048576;
    constexpr std::uint64_t kMaxEntries = 262144;

    const auto textList = [](std::size_t size) {
        const std::string open = "<plist><string>", close = "</string></plist>";
        return open + std::string(size - open.size() - close.size(), 'a') + close;
    };
    EXPECT_NE(PropertyList(textList(kMaxBytes)).value, nullptr);
    EXPECT_EQ(PropertyList(textList(kMaxBytes + 1)).value, nullptr);
    const auto dataList = [](std::size_t size) {
        // One data object filling the list: header, marker, length, payload, one four-byte
        // offset and the trailer.
        const std::size_t payload = size - (8 + 10 + 4 + 32);
        std::string out =
            "bplist00\x4F\x13"s + plistBigEndian(payload, 8) + std::string(payload, 'd');
        const std::size_t tableStart = out.size();
        out += plistBigEndian(8, 4);
        out += std::string(6, '\0') + "\x04\x01"s;
        return out + plistBigEndian(1, 8) + plistBigEndian(0, 8) + plistBigEndian(tableStart, 8);
    };
    EXPECT_NE(PropertyList(dataList(kMaxBytes)).value, nullptr);
    EXPECT_EQ(PropertyList(dataList(kMaxBytes + 1)).value, nullptr);

    // plistlib writes an array of one shared object with one byte a reference.
    TempDir dir;
    test_support::runPython("import os, plistlib\nfolder = '" + dir.path().string() + R"('
for name, count in (('full', 262144), ('over', 262145)):
    open(os.path.join(folder, name), 'wb').write(
        plistlib.dumps([True] * count, fmt=plistlib.FMT_BINARY))
)");
    EXPECT_NE(PropertyList(readFile(dir.path() / "full")).value, nullptr);
    EXPECT_EQ(PropertyList(readFile(dir.path() / "over")).value, nullptr);

    // The bound is for the whole list: an array of two arrays that fill it, and one more.
    const auto array = [](std::uint64_t count) {
        return plistMarker(0xA, count) + std::string(count, '\x03');
    };
    const std::uint64_t half = kMaxEntries / 2 - 1;
    EXPECT_NE(PropertyList(wideBinaryPlist({"\xA2\x01\x02"s, array(half), array(half), "\x09"s}, 1))
                  .value,
              nullptr);
    EXPECT_EQ(
        PropertyList(wideBinaryPlist({"\xA2\x01\x02"s, array(half), array(half + 1), "\x09"s}, 1))
            .value,
        nullptr);

    // Dictionary entries count as read, repeats included: the bound of one key repeated
    // reads as one entry; one more is refused.
    const auto repeated = [](std::uint64_t count) {
        return wideBinaryPlist(
            {plistMarker(0xD, count) + std::string(count, '\x01') + std::string(count, '\x02'),
             "\x51k"s, "\x09"s},
            1);
    };
    const PropertyList full(repeated(kMaxEntries));
    ASSERT_NE(full.value, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(full.value)), 1);
    EXPECT_EQ(PropertyList(repeated(kMaxEntries + 1)).value, nullptr);

    // XML: within 1 MiB no list reaches the entry bound; the size bound holds it.
    std::string many = "<array>";
    while (many.size() < kMaxBytes) {
        many += "<true/>";
    }
    EXPECT_EQ(PropertyList(many + "</array>").value, nullptr);
}

// Damaged lists, made from plistlib's and our own fixtures by flips, truncations, splices
// and duplicated or removed ranges with a fixed seed: each is refused or read whole, soon.
TEST(PropertyList, MutatedListsAreRefusedOrReadWhole) {
    TempDir dir;
    test_support::runPython(oracleScript(dir.path().string()));
    std::vector<std::string> xmlSeeds = {
        "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><dict><key>Label</key>"
        "<string>a<!-- c --><![CDATA[b]]></string><key>Label</key><date>2024-02-29T12:30:45Z"
        "</date><key>n</key><array><integer>0x1F</integer><real>-1.5e3</real><data>AA==</data>"
        "</array></dict></plist>",
    };
    std::vector<std::string> binarySeeds = {
        binaryList({"\xD2\x01\x03\x02\x04"s, "Qa"s, "\x62\xD8\x3D\xDE\x00"s, "Qa"s,
                    "\x33\x41\xC0\x00\x00\x00\x00\x00\x00"s}),
        binaryList({"\xA3\x01\x02\x02"s, "\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s,
                    "\x23\x40\x09\x21\xFB\x54\x44\x2D\x18"s}),
    };
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string bytes = readFile(entry.path());
        (entry.path().extension() == ".bin" ? binarySeeds : xmlSeeds).push_back(bytes);
    }
    ASSERT_EQ(xmlSeeds.size(), 7u);
    ASSERT_EQ(binarySeeds.size(), 8u);
    // The same arguments give the same variants.
    EXPECT_EQ(test_support::mutations(binarySeeds, 19, 50),
              test_support::mutations(binarySeeds, 19, 50));

    const auto start = plistThreadTime();
    std::size_t read = 0;
    for (const auto* seeds : {&xmlSeeds, &binarySeeds}) {
        for (const auto& bytes : test_support::mutations(*seeds, 19, 2500)) {
            const auto one = plistThreadTime();
            CFPropertyListFormat format = 0;
            const PropertyList list(bytes, &format);
            EXPECT_LT(plistThreadTime() - one, std::chrono::milliseconds(500))
                << ::testing::PrintToString(bytes);
            if (list.value == nullptr) {
                continue;
            }
            ++read;
            // Read whole: every value is one the readers make.
            EXPECT_EQ(platform_control::describePropertyList(list.value).find('?'),
                      std::string::npos)
                << ::testing::PrintToString(bytes);
            EXPECT_EQ(format, bytes.compare(0, 6, "bplist") == 0 ? kCFPropertyListBinaryFormat_v1_0
                                                                 : kCFPropertyListXMLFormat_v1_0);
        }
    }
    // Some damage leaves a list that still reads (a changed character of a string).
    EXPECT_GT(read, 100u);
    EXPECT_LT(plistThreadTime() - start, std::chrono::seconds(10));
}

}  // namespace
