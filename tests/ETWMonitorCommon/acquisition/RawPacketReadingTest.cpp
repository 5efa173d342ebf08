#include "ETWMonitorCommon/acquisition/RawPacketReading.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

namespace {

// A one-attribute view over `bytes`.
RawPacketAttribute view(std::uint32_t id, const std::string& bytes) {
    return {static_cast<hv::PacketAttribs>(id),
            reinterpret_cast<const unsigned char*>(bytes.data()),
            static_cast<std::uint32_t>(bytes.size())};
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

TEST(RawPacketReading, TextDecodingFollowsTheValueBytes) {
    struct Case {
        std::uint32_t id;
        std::string value;
        std::wstring text;
    };
    const Case cases[] = {
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x00}), L"a"},              // UTF-8 by length
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x00, 0x00, 0x00}), L"a"},  // UTF-16
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x62, 0x00}), L"ab"},       // UTF-8
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x00, 0x62, 0x00, 0x00, 0x00}), L"ab"},
        {hv::ATT_PROCESS_PATH, bytes({0x61}), L"a"},
        {hv::ATT_PROCESS_PATH, bytes({0x00}), L""},
        {hv::ATT_PROCESS_PATH, "", L""},
        {hv::ATT_PROCESS_PATH, bytes({0xC3, 0xA9, 0x00}), L"\u00e9"},        // UTF-8 é
        {hv::ATT_PROCESS_PATH, bytes({0xE9, 0x00, 0x00, 0x00}), L"\u00e9"},  // UTF-16 é
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x62}), L"ab"},                  // no terminator
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x00, 0x62}), L"a"},             // odd tail ignored
        {hv::ATT_PROCESS_HTTP_URL, bytes({0x78, 0x79, 0x00, 0x7A}), L"xy"},  // narrow text
        // Binary: exactly length / 2 UTF-16 units, NULs included, the odd byte ignored.
        {hv::ATT_AMSI_CONTENT, bytes({0x61, 0x00, 0x62, 0x00, 0x63}), L"ab"},
        {hv::ATT_AMSI_CONTENT, bytes({0x61, 0x00, 0x00, 0x00}), std::wstring(L"a\0", 2)},
        // A surrogate pair anywhere is joined, also after units already widened.
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x62, 0x00, 0x00, 0x00}),
         L"a\U0001F600b"},
        {hv::ATT_AMSI_CONTENT, bytes({0x00, 0x00, 0x3D, 0xD8, 0x00, 0xDE}),
         std::wstring(L"\0\U0001F600", 2)},
        // The terminator ends the text before a surrogate that follows it.
        {hv::ATT_PROCESS_PATH, bytes({0x61, 0x00, 0x00, 0x00, 0x3D, 0xD8}), L"a"},
    };
    for (const Case& c : cases) {
        std::wstring text = L"untouched";
        readRawPacketText(view(c.id, c.value), text);
        EXPECT_EQ(text, c.text) << test_support::hexOf(c.value);
    }
}

TEST(RawPacketReading, LoneSurrogatesReadAsTheConverterReadsThem) {
    const std::u16string lone{u'a', u'b', char16_t{0xD800}, u'c'};
    std::wstring text = L"a longer text than the value";
    readRawPacketText(view(hv::ATT_PROCESS_PATH,
                           bytes({0x61, 0x00, 0x62, 0x00, 0x00, 0xD8, 0x63, 0x00, 0x00, 0x00})),
                      text);
    EXPECT_EQ(text, utils::utf16ToWide(lone));
}

// Texts of every length to a few groups of four, with a unit that ends the text, a surrogate or
// a unit beside those ranges at each place, read as the converter reads the units themselves.
TEST(RawPacketReading, Utf16TextsReadAsTheirUnitsConverted) {
    const char16_t specials[] = {0x0000, 0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                                 0xD7FF, 0xE000, 0x0100, 0xFFFF, 0x8000};
    for (std::size_t units = 1; units <= 13; ++units) {
        for (std::size_t place = 0; place < units; ++place) {
            for (const char16_t special : specials) {
                for (const std::uint32_t id :
                     {std::uint32_t{hv::ATT_PROCESS_PATH}, std::uint32_t{hv::ATT_AMSI_CONTENT}}) {
                    const bool binary = id == hv::ATT_AMSI_CONTENT;
                    // A text value is read as UTF-16 only when its first unit's high byte is 0.
                    if (!binary && place == 0) {
                        continue;
                    }
                    std::string value;
                    for (std::size_t i = 0; i < units; ++i) {
                        const char16_t unit =
                            i == place ? special : static_cast<char16_t>(u'a' + i % 26);
                        value.push_back(static_cast<char>(unit & 0xFF));
                        value.push_back(static_cast<char>(unit >> 8));
                    }
                    std::wstring text = L"a longer text than any of the values";
                    readRawPacketText(view(id, value), text);
                    const auto* data = reinterpret_cast<const unsigned char*>(value.data());
                    EXPECT_EQ(text, utils::utf16ToWide(rawPacketUtf16Units(data, units, !binary)))
                        << test_support::hexOf(value) << (binary ? " binary" : " text");
                }
            }
        }
    }
}

TEST(RawPacketReading, NarrowTextKeepsBinaryValuesWhole) {
    std::string text;
    readRawPacketNarrowText(view(hv::ATT_AMSI_CONTENT, bytes({0x61, 0x00, 0x62})), text);
    EXPECT_EQ(text, std::string("a\0b", 3));
    readRawPacketNarrowText(view(hv::ATT_PROCESS_HTTP_URL, bytes({0x61, 0x00, 0x62})), text);
    EXPECT_EQ(text, "a");
    readRawPacketNarrowText(view(hv::ATT_PROCESS_HTTP_URL, bytes({0x61, 0x62})), text);
    EXPECT_EQ(text, "ab");
}

TEST(RawPacketReading, LowerTextUsesTheLocaleMapping) {
    LocaleGuard locale("en_US.UTF-8");
    std::wstring text;
    readRawPacketLowerText(view(hv::ATT_PROCESS_PATH,
                                "\xC3\x80"
                                "BC"),
                           text);
    EXPECT_EQ(text, L"\u00e0bc");
}

TEST(RawPacketReading, FixedSizeValuesNeedTheirExactLength) {
    RawPacketMacAddress mac;
    EXPECT_TRUE(readRawPacketMacAddress(
        view(hv::ATT_FW_LOG_SRC_MAC, bytes({0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})), mac));
    EXPECT_EQ(mac.address, 0x001A2B3C4D5EULL);
    EXPECT_EQ(mac.marker, 0);
    EXPECT_FALSE(
        readRawPacketMacAddress(view(hv::ATT_FW_LOG_SRC_MAC, bytes({1, 2, 3, 4, 5})), mac));

    std::array<std::uint8_t, 16> guid;
    guid.fill(0xAA);
    EXPECT_TRUE(
        readRawPacketDetectionGuid(view(hv::ATT_DETECTION_EVENT_ID, bytes({1, 2, 3, 4})), guid));
    EXPECT_EQ(guid, (std::array<std::uint8_t, 16>{}));
    EXPECT_FALSE(
        readRawPacketDetectionGuid(view(hv::ATT_MODULE_HASH_MD5, bytes({1, 2, 3, 4})), guid));
    std::array<std::uint8_t, 16> md5;
    EXPECT_FALSE(readRawPacketMd5(view(hv::ATT_MODULE_HASH_MD5, bytes({1, 2, 3, 4})), md5));
    EXPECT_TRUE(readRawPacketMd5(view(hv::ATT_MODULE_HASH_MD5, std::string(16, '\x11')), md5));
    EXPECT_EQ(md5[15], 0x11);

    std::array<std::uint8_t, 20> sha1;
    std::array<std::uint8_t, 32> sha256;
    EXPECT_TRUE(readRawPacketSha1(view(hv::ATT_MODULE_HASH_SHA1, std::string(20, '\x01')), sha1));
    EXPECT_FALSE(readRawPacketSha1(view(hv::ATT_MODULE_HASH_SHA1, std::string(32, '\x01')), sha1));
    EXPECT_TRUE(
        readRawPacketSha256(view(hv::ATT_MODULE_HASH_SHA256, std::string(32, '\x02')), sha256));
    EXPECT_FALSE(
        readRawPacketSha256(view(hv::ATT_MODULE_HASH_SHA256, std::string(20, '\x02')), sha256));

    bool flag = false;
    EXPECT_TRUE(readRawPacketFlag(view(hv::ATT_WMI_ISLOCAL, bytes({0, 0, 1, 0})), flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(readRawPacketFlag(view(hv::ATT_WMI_ISLOCAL, bytes({0, 0, 0, 0})), flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(readRawPacketFlag(view(hv::ATT_WMI_ISLOCAL, bytes({1, 0})), flag));
}

// Ticks since 1601 from python's datetime against the reader's time points.
TEST(RawPacketReading, FileTimesAgreeWithPythonDatetime) {
    const std::string script = R"(
import datetime
utc = datetime.timezone.utc
epoch = datetime.datetime(1601, 1, 1, tzinfo=utc)
unix = datetime.datetime(1970, 1, 1, tzinfo=utc)
for moment in [unix, unix + datetime.timedelta(microseconds=1),
               datetime.datetime(2025, 1, 1, tzinfo=utc),
               datetime.datetime(2038, 1, 19, 3, 14, 8, 654321, tzinfo=utc),
               datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=utc)]:
    ticks = (moment - epoch) // datetime.timedelta(microseconds=1) * 10
    micros = (moment - unix) // datetime.timedelta(microseconds=1)
    print(ticks, micros)
)";
    std::istringstream lines(test_support::runPython(script));
    int count = 0;
    for (std::uint64_t ticks = 0; lines >> ticks; ++count) {
        std::int64_t micros = 0;
        lines >> micros;
        CRawPacket packet;
        ASSERT_TRUE(packet.AddAttributeQword(hv::ATT_TIMESTAMP_HI_RESOLUTION, ticks));
        utils::TimePoint time;
        ASSERT_TRUE(readRawPacketTime(RawPacketReader(packet), hv::ATT_TIMESTAMP_HI_RESOLUTION,
                                      time, true));
        EXPECT_EQ(time.time_since_epoch().count(), micros) << ticks;
    }
    EXPECT_EQ(count, 5);
}

TEST(RawPacketReading, TimeRejectsWhatCannotBeATime) {
    struct Case {
        std::string value;
        bool fileTime;
        bool ok;
        std::int64_t micros;
    };
    auto le64 = [](std::uint64_t v) {
        std::string out(8, '\0');
        hv::storeLe64(out.data(), v);
        return out;
    };
    const Case cases[] = {
        {le64(hv::kFileTimeAt1970 - 1), true, false, 0},
        {le64(hv::kFileTimeAt1970 + 10), true, true, 1},
        {le64(1735689600), true, false, 0},  // seconds since 1970 are not a file time
        {le64(0), true, false, 0},
        {le64(0), false, false, 0},
        {le64(1735689600), false, true, 1735689600000000},
        {le64(UINT64_MAX), false, false, 0},
        {std::string(4, '\x01'), false, false, 0},
    };
    for (const Case& c : cases) {
        CRawPacket packet;
        ASSERT_TRUE(packet.AddAttribute(hv::ATT_TIMESTAMP, c.value.data(), c.value.size()));
        utils::TimePoint time = utils::toTimePoint(-5);
        EXPECT_EQ(readRawPacketTime(RawPacketReader(packet), hv::ATT_TIMESTAMP, time, c.fileTime),
                  c.ok)
            << test_support::hexOf(c.value);
        EXPECT_EQ(time.time_since_epoch().count(), c.ok ? c.micros : -5);
    }
    CRawPacket empty;
    utils::TimePoint time;
    EXPECT_FALSE(readRawPacketTime(RawPacketReader(empty), hv::ATT_TIMESTAMP, time, false));
}

TEST(RawPacketReading, RequiredReadsNameTheMissingAttribute) {
    CRawPacket packet;
    ASSERT_TRUE(packet.AddAttributeString(hv::ATT_PROCESS_PATH, "/Bin/LS"));
    ASSERT_TRUE(packet.AddAttributeDword(hv::ATT_WMI_ISLOCAL, 1));
    ASSERT_TRUE(packet.AddAttribute(hv::ATT_FORCE_FAKE_HASH, "\x01\x00", 2));
    const RawPacketReader reader(packet);

    EXPECT_EQ(requireRawPacketText(reader, hv::ATT_PROCESS_PATH), L"/Bin/LS");
    EXPECT_EQ(requireRawPacketLowerText(reader, hv::ATT_PROCESS_PATH), L"/bin/ls");
    EXPECT_TRUE(requireRawPacketFlag(reader, hv::ATT_WMI_ISLOCAL));
    try {
        requireRawPacketText(reader, hv::ATT_PROCESS_PID);
        ADD_FAILURE() << "no exception";
    } catch (const MissingRawPacketProperties& e) {
        EXPECT_STREQ(e.what(), "ATT_PROCESS_PID(0x00000100)");
    }
    EXPECT_THROW(requireRawPacketLowerText(reader, hv::ATT_PROCESS_CMDLINE),
                 MissingRawPacketProperties);
    EXPECT_THROW(requireRawPacketFlag(reader, hv::ATT_FORCE_FAKE_HASH), MissingRawPacketProperties);
    EXPECT_THROW(requireRawPacketTextLimited(reader, hv::ATT_PROCESS_SID, -1, false),
                 MissingRawPacketProperties);

    const MissingRawPacketProperties pair({hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256});
    const MissingRawPacketProperties copy(pair);
    EXPECT_STREQ(copy.what(),
                 "ATT_MODULE_HASH_SHA1(0x00000600), ATT_MODULE_HASH_SHA256(0x00000601)");
}

TEST(RawPacketReading, LimitedAndOptionalTexts) {
    CRawPacket packet;
    ASSERT_TRUE(packet.AddAttributeString(hv::ATT_PROCESS_PATH, "AbCdEf"));
    const RawPacketReader reader(packet);
    struct Case {
        int maximum;
        bool lower;
        std::wstring text;
    };
    const Case cases[] = {{-1, false, L"AbCdEf"},
                          {0, false, L""},
                          {3, false, L"AbC"},
                          {3, true, L"abc"},
                          {100, true, L"abcdef"}};
    for (const Case& c : cases) {
        EXPECT_EQ(readRawPacketTextLimited(reader, hv::ATT_PROCESS_PATH, c.maximum, c.lower),
                  c.text);
        EXPECT_EQ(requireRawPacketTextLimited(reader, hv::ATT_PROCESS_PATH, c.maximum, c.lower),
                  c.text);
    }
    EXPECT_FALSE(readRawPacketTextLimited(reader, hv::ATT_PROCESS_SID, -1, false));

    std::optional<std::wstring> into = L"kept";
    readRawPacketLowerTextInto(reader, hv::ATT_PROCESS_SID, into);
    EXPECT_EQ(into, L"kept");
    readRawPacketLowerTextInto(reader, hv::ATT_PROCESS_PATH, into);
    EXPECT_EQ(into, L"abcdef");
}

TEST(RawPacketReading, FirstOccurrenceWinsAndAMalformedAttributeHidesTheRest) {
    std::string bytes;
    auto add = [&bytes](std::uint32_t id, std::uint32_t declared, const std::string& value) {
        char header[8];
        hv::storeLe32(header, id);
        hv::storeLe32(header + 4, declared);
        bytes.append(header, 8);
        bytes += value;
    };
    add(hv::ATT_PROCESS_PATH, 2, std::string("a\0", 2));
    add(hv::ATT_PROCESS_PATH, 2, std::string("b\0", 2));
    add(hv::ATT_PROCESS_SID, 50, std::string("x\0", 2));  // runs past the end
    add(hv::ATT_PROCESS_CMDLINE, 2, std::string("c\0", 2));
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    const CRawPacket packet(exact.get(), bytes.size());
    const RawPacketReader reader(packet);
    EXPECT_EQ(requireRawPacketText(reader, hv::ATT_PROCESS_PATH), L"a");
    EXPECT_FALSE(reader.find(hv::ATT_PROCESS_SID));
    EXPECT_FALSE(reader.find(hv::ATT_PROCESS_CMDLINE));
}

// A reader answers as the packet's own search, in whatever order it is asked: ids that share
// the reader's slots, repeats, more attributes than it lists, and absent ids. The packets carry
// the whole vocabulary, 40 ids at a time (its 195 ids are more than the reader's slots, so some
// share one), then ids 64 apart.
TEST(RawPacketReading, FindAnswersAsThePacketsOwnSearch) {
    std::vector<std::uint32_t> pool;
    for (const hv::RawPacketName& name : hv::RawPacketAttributeNames) {
        pool.push_back(name.id);
    }
    for (std::uint32_t i = 0; i < 40; ++i) {
        pool.push_back(0x100 + 64 * 256 * (i % 3) + i * 256);
    }
    for (std::size_t start = 0; start < pool.size(); start += 32) {
        SCOPED_TRACE(start);
        std::string bytes;
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < 40; ++i) {
            // Every fifth repeats an earlier id with another value.
            const std::uint32_t id = i % 5 == 4 ? ids[i / 2] : pool[(start + i) % pool.size()];
            ids.push_back(id);
            char header[8];
            hv::storeLe32(header, id);
            hv::storeLe32(header + 4, 4);
            bytes.append(header, 8);
            char value[4];
            hv::storeLe32(value, i);
            bytes.append(value, 4);
        }
        std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        const CRawPacket packet(exact.get(), bytes.size());
        std::vector<std::uint32_t> asked = ids;
        asked.push_back(0x7777);
        asked.push_back(0x100 + 64 * 256);
        for (const bool backwards : {false, true}) {
            const RawPacketReader reader(packet);
            for (std::size_t n = 0; n < asked.size(); ++n) {
                const std::uint32_t id = asked[backwards ? asked.size() - 1 - n : n];
                std::uint32_t length = 0;
                const unsigned char* expected = packet.GetAttribute(id, &length);
                const auto found = reader.find(static_cast<hv::PacketAttribs>(id));
                ASSERT_EQ(found.has_value(), expected != nullptr) << std::hex << id;
                if (found) {
                    EXPECT_EQ(found->data, expected) << std::hex << id;
                    EXPECT_EQ(found->length, length) << std::hex << id;
                }
            }
        }
    }
}

TEST(RawPacketReading, NamesComeFromTheVocabulary) {
    EXPECT_EQ(rawPacketEventName(0x8000), "EVENT_USB_MOUNT");
    EXPECT_EQ(rawPacketEventName(0x7), "UnknownEvent");
    EXPECT_EQ(rawPacketAttributeName(0x104), "ATT_EVENT_TYPE");
    EXPECT_EQ(rawPacketAttributeName(0x105), "UnknownAttribute");
    EXPECT_EQ(rawPacketAttributeNumber(0x110604), 0x1106u);
}

}  // namespace
