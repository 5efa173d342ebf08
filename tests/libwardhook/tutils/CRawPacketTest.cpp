#include "libwardhook/tutils/CRawPacket.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

const std::string kData = test_support::dataPath("rawpackets/");

// Packet bytes in a heap block of exactly their size, so that ASan reports any read past
// the end.
class ExactBytes {
public:
    explicit ExactBytes(const std::string& bytes)
        : size_(bytes.size()), data_(new unsigned char[bytes.size() + (bytes.empty() ? 1 : 0)]) {
        std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

std::string header(std::uint32_t id, std::uint32_t length) {
    std::string out(8, '\0');
    hv::storeLe32(out.data(), id);
    hv::storeLe32(out.data() + 4, length);
    return out;
}

std::string attribute(std::uint32_t id, const std::string& value) {
    return header(id, static_cast<std::uint32_t>(value.size())) + value;
}

std::string bytesOf(const CRawPacket& packet) {
    return std::string(reinterpret_cast<const char*>(packet.GetData()),
                       static_cast<std::size_t>(packet.GetLength()));
}

std::u16string wideAt(const char16_t* value, std::size_t units) {
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), value, units * 2);
    return text;
}

// The same calls as the python encoder's "built.bin" give the same bytes.
TEST(CRawPacket, WritesWhatTheIndependentEncoderWrites) {
    LocaleGuard locale("en_US.UTF-8");
    CRawPacket packet;
    ASSERT_TRUE(packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_IP_CONNECT));
    ASSERT_TRUE(packet.AddAttributeQword(hv::ATT_TIMESTAMP, 1735689600));
    ASSERT_TRUE(packet.AddAttributeString(hv::ATT_PROCESS_PATH, "a"));
    ASSERT_TRUE(packet.AddAttributeString(hv::ATT_PROCESS_CMDLINE, u"a"));
    ASSERT_TRUE(packet.AddAttributeByte(hv::ATT_EVENT_SOURCE, 0x7F));
    ASSERT_TRUE(packet.AddAttributeWord(hv::ATT_QUEUE_SIZE, 0xBEEF));
    const unsigned char address[30] = {0x0E, 0x00, 0x02, 0x00, 0x01, 0xBB, 0x0A, 0x00, 0x00, 0x01};
    ASSERT_TRUE(
        packet.AddAttribute(hv::ATT_PROCESS_CONNECTION_IP_ADDRESS, address, sizeof address));
    ASSERT_TRUE(packet.AddAttributeWideString(hv::ATT_PROCESS_CONNECTION_DNS_NAME, "Caf\xC3\xA9"));
    EXPECT_EQ(bytesOf(packet), test_support::readFile(kData + "built.bin"));
}

TEST(CRawPacket, ReadsTheIndependentEncodersPacket) {
    const ExactBytes bytes(test_support::readFile(kData + "process_exec.bin"));
    ASSERT_EQ(bytes.size(), 279u);
    const CRawPacket packet(bytes.data(), bytes.size());
    EXPECT_EQ(packet.GetAttributeDword(hv::ATT_EVENT_TYPE, 0), hv::EVENT_PROCESS_EXEC);
    EXPECT_EQ(packet.GetAttributeDword(hv::ATT_PROCESS_PID, 0), 4242u);
    EXPECT_EQ(packet.GetAttributeQword(hv::ATT_PROCESS_START_KEY, 0), 0x0123456789ABCDEFULL);
    EXPECT_EQ(packet.GetAttributeQword(hv::ATT_TIMESTAMP_HI_RESOLUTION, 0), 133801632001234560ULL);
    EXPECT_STREQ(packet.GetAttributeString(hv::ATT_PROCESS_PATH, nullptr),
                 "/Applications/Caf\xC3\xA9.app/Contents/MacOS/Caf\xC3\xA9");
    std::uint32_t length = 0;
    const char16_t* cmdline = packet.GetAttributeWideString(hv::ATT_PROCESS_CMDLINE, nullptr);
    ASSERT_TRUE(packet.HasAttribute(hv::ATT_PROCESS_CMDLINE, &length));
    EXPECT_EQ(wideAt(cmdline, length / 2), std::u16string(u"Caf\u00e9 --flag") + u'\0');
    const unsigned char* sha1 = packet.GetAttribute(hv::ATT_MODULE_HASH_SHA1, &length);
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(test_support::hexOf(std::string(reinterpret_cast<const char*>(sha1), 20)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CRawPacket, ShortOrMissingValuesGiveTheDefault) {
    const std::string raw =
        attribute(hv::ATT_PROCESS_PID, "\x01\x02") + attribute(hv::ATT_PROCESS_PATH, "") +
        attribute(hv::ATT_PROCESS_CMDLINE, "x") + attribute(hv::ATT_EVENT_SOURCE, "");
    const ExactBytes bytes(raw);
    const CRawPacket packet(bytes.data(), bytes.size());
    EXPECT_EQ(packet.GetAttributeDword(hv::ATT_PROCESS_PID, 9), 9u);
    EXPECT_EQ(packet.GetAttributeWord(hv::ATT_PROCESS_PID, 9), 0x0201u);
    EXPECT_EQ(packet.GetAttributeQword(hv::ATT_PROCESS_PID, 9), 9u);
    EXPECT_EQ(packet.GetAttributePtr(hv::ATT_PROCESS_PID, nullptr), nullptr);
    EXPECT_STREQ(packet.GetAttributeString(hv::ATT_PROCESS_PATH, "dflt"), "dflt");
    const char16_t fallback[] = u"d";
    EXPECT_EQ(packet.GetAttributeWideString(hv::ATT_PROCESS_CMDLINE, fallback), fallback);
    EXPECT_EQ(packet.GetAttributeByte(hv::ATT_EVENT_SOURCE, 5), 5);
    EXPECT_TRUE(packet.HasAttribute(hv::ATT_EVENT_SOURCE));

    for (const CRawPacket* empty : {new CRawPacket(), new CRawPacket(nullptr, 0)}) {
        std::unique_ptr<const CRawPacket> owned(empty);
        EXPECT_EQ(empty->GetAttribute(hv::ATT_NONE), nullptr);
        EXPECT_EQ(empty->GetAttributeDword(hv::ATT_EVENT_TYPE, 3), 3u);
    }
}

// Malformed packets end every search where they break, and nothing reads past the bytes.
TEST(CRawPacket, MalformedAttributesStopTheScan) {
    struct Case {
        std::string bytes;
        bool firstFound;
    };
    const Case cases[] = {
        {header(hv::ATT_PROCESS_PID, 5) + "\x01\x02\x03\x04", false},  // one byte short
        {header(hv::ATT_PROCESS_PID, 0xFFFFFFFF) + "abcd", false},
        {std::string("\x04\x00\x01\x00\x04\x00\x00", 7), false},  // a header cut short
        {attribute(hv::ATT_EVENT_TYPE, std::string("\x02\x01\x00\x00", 4)) +
             header(hv::ATT_PROCESS_PID, 9) + "1234",
         true},
        {attribute(hv::ATT_EVENT_TYPE, std::string("\x02\x01\x00\x00", 4)) + "\x04\x00\x01", true},
    };
    for (const Case& c : cases) {
        const ExactBytes bytes(c.bytes);
        const CRawPacket packet(bytes.data(), bytes.size());
        EXPECT_EQ(packet.GetAttribute(hv::ATT_PROCESS_PID), nullptr);
        EXPECT_EQ(packet.GetAttribute(hv::ATT_NONE), nullptr);
        EXPECT_EQ(packet.HasAttribute(hv::ATT_EVENT_TYPE), c.firstFound);
        CRawPacket copy;
        EXPECT_TRUE(copy.CopyAttributes(packet));
        EXPECT_EQ(copy.GetLength(), c.firstFound ? 12u : 0u);
    }
}

TEST(CRawPacket, FirstOccurrenceIsReadAndRemoved) {
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_PROCESS_PID, 1);
    packet.AddAttributeString(hv::ATT_PROCESS_PATH, "/x");
    packet.AddAttributeDword(hv::ATT_PROCESS_PID, 2);
    EXPECT_EQ(packet.GetAttributeDword(hv::ATT_PROCESS_PID, 0), 1u);
    EXPECT_TRUE(packet.RemoveAttribute(hv::ATT_PROCESS_PID));
    EXPECT_EQ(packet.GetAttributeDword(hv::ATT_PROCESS_PID, 0), 2u);
    EXPECT_EQ(packet.GetLength(), 23u);
    EXPECT_EQ(packet.GetBuffer().GetCapacity(), 23u);
    EXPECT_TRUE(packet.RemoveAttribute(hv::ATT_SQN));
    EXPECT_STREQ(packet.GetAttributeString(hv::ATT_PROCESS_PATH, nullptr), "/x");

    int marker = 0;
    packet.AddAttributePtr(hv::ATT_EVENT_RAW_DATA, &marker);
    EXPECT_EQ(packet.GetAttributePtr(hv::ATT_EVENT_RAW_DATA, nullptr), &marker);
}

TEST(CRawPacket, AttachedPacketsAreReadOnlyAndNeverFreed) {
    // Bytes on the stack: freeing them would be reported by ASan.
    unsigned char bytes[12] = {0x04, 0x01, 0x00, 0x00, 0x04, 0x00,
                               0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    {
        CRawPacket packet(bytes, sizeof bytes);
        EXPECT_TRUE(packet.GetBuffer().IsAttached());
        EXPECT_FALSE(packet.AddAttributeDword(hv::ATT_PROCESS_PID, 1));
        EXPECT_FALSE(packet.AddAttributeString(hv::ATT_PROCESS_PATH, "x"));
        EXPECT_FALSE(packet.AddAttributeWideString(hv::ATT_PROCESS_PATH, "x"));
        EXPECT_FALSE(packet.AddAttributeString(hv::ATT_PROCESS_PATH, u"x"));
        EXPECT_FALSE(packet.RemoveAttribute(hv::ATT_EVENT_TYPE));
        EXPECT_TRUE(packet.RemoveAttribute(hv::ATT_PROCESS_PID));
        EXPECT_FALSE(packet.GetBuffer().RemoveAttributeAt(0, 12));
        CRawPacket other;
        EXPECT_FALSE(packet.CopyAttributes(other));
        EXPECT_EQ(packet.GetAttributeDword(hv::ATT_EVENT_TYPE, 0), 7u);
    }
    EXPECT_EQ(bytes[8], 0x07);

    CRawPacket copied(bytes, sizeof bytes);
    ASSERT_TRUE(copied.GetBuffer().Copy(bytes, sizeof bytes));
    EXPECT_FALSE(copied.GetBuffer().IsAttached());
    EXPECT_NE(copied.GetData(), bytes);
    EXPECT_TRUE(copied.AddAttributeDword(hv::ATT_PROCESS_PID, 5));
    EXPECT_EQ(copied.GetAttributeDword(hv::ATT_PROCESS_PID, 0), 5u);
}

// The source of a copy may be the packet's own block: the bytes must be read before that
// block goes (ASan reports the read of freed memory otherwise).
TEST(CRawPacket, CopyFromItsOwnBytes) {
    CRawPacket packet;
    ASSERT_TRUE(packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_IP_CONNECT));
    ASSERT_TRUE(packet.AddAttributeString(hv::ATT_PROCESS_PATH, "/usr/bin/true"));
    ASSERT_TRUE(packet.AddAttributeDword(hv::ATT_PROCESS_PID, 42));
    const std::string whole = bytesOf(packet);

    ASSERT_TRUE(packet.GetBuffer().Copy(packet.GetData(), packet.GetLength()));
    EXPECT_EQ(bytesOf(packet), whole);
    // From the second attribute on: a shorter copy out of the middle of the block.
    ASSERT_TRUE(packet.GetBuffer().Copy(packet.GetData() + 12, packet.GetLength() - 12));
    EXPECT_EQ(bytesOf(packet), whole.substr(12));
    EXPECT_STREQ(packet.GetAttributeString(hv::ATT_PROCESS_PATH, nullptr), "/usr/bin/true");
    EXPECT_FALSE(packet.HasAttribute(hv::ATT_EVENT_TYPE));

    // Without memory for the copy the packet becomes empty, as before.
    struct NoMemory : CRawPacket::CAttachableBuffer {
        void* Malloc(std::size_t) override { return nullptr; }
    } buffer;
    ASSERT_TRUE(buffer.AddToBuffer(whole.data(), whole.size()) >= 0);
    EXPECT_FALSE(buffer.Copy(buffer.GetData(), buffer.GetLength()));
    EXPECT_EQ(buffer.GetLength(), 0u);
    EXPECT_EQ(buffer.GetData(), nullptr);
}

TEST(CRawPacket, CopyAttributesStopsAtTheFirstTruncatedOne) {
    const std::string raw = attribute(hv::ATT_EVENT_TYPE, std::string("\x04\x01\x00\x00", 4)) +
                            attribute(hv::ATT_PROCESS_PATH, std::string("/a\0", 3)) +
                            header(hv::ATT_PROCESS_PID, 4) + "\x01";
    const ExactBytes bytes(raw);
    const CRawPacket source(bytes.data(), bytes.size());
    CRawPacket target;
    target.AddAttributeDword(hv::ATT_SQN, 1);
    EXPECT_TRUE(target.CopyAttributes(source));
    EXPECT_EQ(bytesOf(target), attribute(hv::ATT_SQN, std::string("\x01\x00\x00\x00", 4)) +
                                   raw.substr(0, raw.size() - 9));
}

TEST(CRawPacket, TextFormsOnTheWire) {
    CRawPacket packet;
    packet.AddAttributeString(hv::ATT_PROCESS_PATH, "a");
    packet.AddAttributeString(hv::ATT_PROCESS_CMDLINE, u"a");
    EXPECT_EQ(bytesOf(packet), attribute(hv::ATT_PROCESS_PATH, std::string("a\0", 2)) +
                                   attribute(hv::ATT_PROCESS_CMDLINE, std::string("a\0\0\0", 4)));
}

}  // namespace
