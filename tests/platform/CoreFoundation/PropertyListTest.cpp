#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/CoreFoundation/CoreFoundation_control.h"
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

// Python's plistlib writes each value in both forms; its own reading of them, rendered the
// way describePropertyList renders ours, is the reference.
constexpr const char* kOracle = R"(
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

TEST(PropertyList, ReadsWhatPlistlibWrites) {
    TempDir dir;
    const auto lines = test_support::splitLines(
        test_support::runPython("folder = '" + dir.path().string() + "'\n" + kOracle));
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

}  // namespace
