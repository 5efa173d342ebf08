#pragma once
// Bytes and readers for the OpenPGP tests: the files tests/data/crypto/make_pgp_fixtures.sh
// made with gpg, gpg's own listings of them (--with-colons --fingerprint, --list-packets) as
// the outside reading, memory streams over test bytes, and public keys read from gpg exports.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/openpgp/PgpPacket.h"
#include "legacy/BinaryInputStream.h"
#include "support/TestPaths.h"

namespace pgp_test {

inline std::string pgpFixture(const std::string& name) {
    std::ifstream in(test_support::pgpFixturesDir() + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A binary stream over bytes the caller keeps alive.
class PgpMemoryStream {
public:
    explicit PgpMemoryStream(const std::string& bytes) {
        if (!bytes.empty()) {
            EXPECT_EQ(memory_.SetBuffer(bytes.data(), bytes.size(), false), 0);
        }
        stream_.SetStream(&memory_);
    }
    IBinaryInputStream* get() { return &stream_; }
    std::uint64_t position() {
        std::uint64_t at = 0;
        EXPECT_EQ(stream_.Tell(&at), 0);
        return at;
    }

private:
    MemoryInputStream memory_;
    BinaryInputStream stream_;
};

// A key read from its public-key packet, with its numbers released at the end.
struct OwnedPgpKey {
    OwnedPgpKey() = default;
    OwnedPgpKey(const OwnedPgpKey&) = delete;
    OwnedPgpKey& operator=(const OwnedPgpKey&) = delete;
    ~OwnedPgpKey() { FreePgpKeyMaterial(&key.material); }
    PgpPublicKey key;
};

// The first public-key packet (tag 6) of a gpg export or packet file.
inline std::unique_ptr<OwnedPgpKey> readFirstPgpKey(const std::string& bytes) {
    auto owned = std::make_unique<OwnedPgpKey>();
    PgpMemoryStream stream(bytes);
    std::uint64_t remaining = 0;
    while (stream.get()->GetRemaining(&remaining) == 0 && remaining > 0) {
        PgpPacketHeader header;
        EXPECT_EQ(ReadPgpPacketHeader(&header, stream.get()), 0);
        if (header.tag == 6) {
            EXPECT_EQ(ReadPgpPublicKey(&owned->key, stream.get(), &header), 0);
            return owned;
        }
        EXPECT_EQ(SkipStreamBytes(stream.get(), header.bodyLength), 0);
    }
    ADD_FAILURE() << "no public key";
    return owned;
}

inline std::string pgpHex(const unsigned char* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// One key as `gpg --with-colons --fingerprint` lists it.
struct GpgListedKey {
    std::string keyId;
    std::string fingerprint;
    std::int64_t created = 0;
    int algorithm = 0;
    std::string userId;
};

inline std::vector<GpgListedKey> gpgListedKeys() {
    std::vector<GpgListedKey> keys;
    std::istringstream in(pgpFixture("fingerprints.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ':');) {
            fields.push_back(field);
        }
        if (fields.size() > 5 && fields[0] == "pub") {
            keys.push_back({fields[4], "", std::stoll(fields[5]), std::stoi(fields[3]), ""});
        } else if (fields.size() > 9 && fields[0] == "fpr" && !keys.empty() &&
                   keys.back().fingerprint.empty()) {
            keys.back().fingerprint = fields[9];
        } else if (fields.size() > 9 && fields[0] == "uid" && !keys.empty() &&
                   keys.back().userId.empty()) {
            keys.back().userId = fields[9];
        }
    }
    return keys;
}

inline GpgListedKey gpgListedKey(const std::string& email) {
    for (const GpgListedKey& key : gpgListedKeys()) {
        if (key.userId.find("<" + email + ">") != std::string::npos) {
            return key;
        }
    }
    ADD_FAILURE() << "gpg lists no key of " << email;
    return {};
}

// The payload of the literal-data packet as `gpg --list-packets` reports it: the packet's
// offset and header length, the file name's length and the raw data's length.
struct GpgLiteralData {
    std::uint64_t offset = 0;
    std::uint64_t headerLength = 0;
    std::uint64_t nameLength = 0;
    std::uint64_t length = 0;
    std::uint64_t payloadOffset() const { return offset + headerLength + 6 + nameLength; }
};

inline GpgLiteralData gpgLiteralData(const std::string& file) {
    const std::string listing = pgpFixture(file + ".packets");
    static const std::regex kPacket(R"(# off=(\d+) ctb=[0-9a-f]+ tag=11 hlen=(\d+) plen=\d+)");
    static const std::regex kName(R"re(name="([^"]*)")re");
    static const std::regex kRaw(R"(raw data: (\d+) bytes)");
    std::smatch packet;
    std::smatch name;
    std::smatch raw;
    GpgLiteralData literal;
    if (!std::regex_search(listing, packet, kPacket)) {
        ADD_FAILURE() << "no literal data in the listing of " << file;
        return literal;
    }
    const std::string rest = packet.suffix().str();
    EXPECT_TRUE(std::regex_search(rest, name, kName)) << file;
    EXPECT_TRUE(std::regex_search(rest, raw, kRaw)) << file;
    literal.offset = std::stoull(packet[1].str());
    literal.headerLength = std::stoull(packet[2].str());
    literal.nameLength = name[1].length();
    literal.length = std::stoull(raw[1].str());
    return literal;
}

}  // namespace pgp_test
