/*
 * Builds the destination, hash, code signature, PE and DLL field sets from endpoints, events and
 * module metadata, and checks which fields are set as well as what they hold. Most helpers return
 * an optional that is empty when there is nothing to report, and the visitors keep such an
 * optional as their result. Addresses and hashes used on the way are also collected in a
 * RelatedValues. The address text and the command line splitter are compared with inet_ntop and
 * with program_options' split_unix instead of fixed answers.
 */
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/program_options/parsers.hpp>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ecs/v8/code_signature.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/pe.pb.h"
#include "ecs_management/EcsTestEndpoint.h"
#include "ecs_management/adapters/EcsEndpointFieldSet.h"
#include "ecs_management/adapters/EcsFieldSetVisitors.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;

const char* const kFieldSetsSha1 = "00112233445566778899AABBCCDDEEFF00112233";
const char* const kFieldSetsSha256 =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// A destination is present when there is an endpoint or a host name that is not empty, even if the
// message then has no field to fill.
TEST(EcsDestinationFrom, PresenceAndFields) {
    RelatedValues related;
    EXPECT_FALSE(maybeEcsDestinationFrom(std::nullopt, std::nullopt, std::nullopt, related));
    // An empty view counts as no host name, just like nullopt.
    EXPECT_FALSE(maybeEcsDestinationFrom(std::nullopt, std::nullopt, std::wstring_view(), related));

    const auto named = maybeEcsDestinationFrom(std::nullopt, std::nullopt, L"host", related);
    ASSERT_TRUE(named);
    // The host name makes the destination present but is not written into it, so the message
    // serialises to zero bytes.
    EXPECT_EQ(named->ByteSizeLong(), 0u);

    // The address is a number whose highest byte is written first, and its leading zero byte is
    // kept: 0x001A... gives "00-1A-...".
    const auto full = maybeEcsDestinationFrom(ecs_test_support::ecsTestEndpoint("10.1.2.3", 443),
                                              machine_data::MacAddress{0x001A2B3C4D5E6F70ull, true},
                                              std::nullopt, related);
    EXPECT_EQ(full->address(), "10.1.2.3");
    EXPECT_EQ(full->ip(), "10.1.2.3");
    EXPECT_EQ(full->port(), 443);
    EXPECT_EQ(full->mac(), "00-1A-2B-3C-4D-5E-6F-70");

    // An endpoint without an address still gives its port, and nothing related.
    RelatedValues none;
    // Port 0 must still be set, as a field with the value zero and not as a missing one. A fresh
    // RelatedValues is used because the other one already holds 10.1.2.3.
    const auto portOnly = maybeEcsDestinationFrom(ecs_test_support::ecsTestEndpoint(nullptr, 0),
                                                  std::nullopt, std::nullopt, none);
    EXPECT_TRUE(portOnly->has_port());
    EXPECT_FALSE(portOnly->has_ip());
    EXPECT_TRUE(none.empty());
    EXPECT_THAT(related.ips(), ElementsAre("10.1.2.3"));
}

// An endpoint's address text is the C library's own text for it: every byte value in every
// place of a dotted quad, an IPv6 address, and none without an address.
TEST(EcsEndpointAddressText, IsTheCLibrarysText) {
    // boost::get on a pointer gives null when the variant holds another type, so an endpoint with
    // neither kind of address falls through to nullopt. The buffer has the IPv6 size, which is
    // enough for both.
    const auto libraryText = [](const IpEndpoint& endpoint) -> std::optional<std::string> {
        char text[INET6_ADDRSTRLEN] = {};
        if (const auto* v4 = boost::get<in_addr>(&endpoint.address)) {
            return std::string(inet_ntop(AF_INET, v4, text, sizeof text));
        }
        if (const auto* v6 = boost::get<in6_addr>(&endpoint.address)) {
            return std::string(inet_ntop(AF_INET6, v6, text, sizeof text));
        }
        return std::nullopt;
    };
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned place = 0; place < 4; ++place) {
            in_addr v4{};
            // The fixed bytes have one, two and three digits, so the changing byte is tried beside
            // numbers of different widths.
            unsigned char bytes[4] = {1, 20, 200, 9};
            bytes[place] = static_cast<unsigned char>(value);
            std::memcpy(&v4.s_addr, bytes, sizeof bytes);
            IpEndpoint endpoint;
            endpoint.address = v4;
            // An ASSERT, so that the first mismatch ends the test instead of reporting up to 1024
            // of them.
            ASSERT_EQ(ecsEndpointAddressText(endpoint), libraryText(endpoint)) << value;
        }
    }
    // The texts try runs of zeros: all zero, one run, two runs of equal length of which only one
    // may become "::", and an IPv4-mapped address with a dotted end. The result is compared with
    // the library's text and not with the input, since the third is written shorter than it is
    // given.
    for (const char* text : {"::", "fd00::1", "2001:db8:0:0:1:0:0:1", "::ffff:10.0.0.1"}) {
        in6_addr v6{};
        ASSERT_EQ(inet_pton(AF_INET6, text, &v6), 1) << text;
        IpEndpoint endpoint;
        endpoint.address = v6;
        EXPECT_EQ(ecsEndpointAddressText(endpoint), libraryText(endpoint)) << text;
    }
    EXPECT_EQ(ecsEndpointAddressText(IpEndpoint{}), std::nullopt);
}

// One visitor is reused for all events, which shows when a result is replaced, emptied or left
// alone.
TEST(EcsDestinationVisitor, ClassesAndOperationCodes) {
    RelatedValues related;
    MaybeEcsDestinationFromVisitor visitor(related);
    TcpIpEvent connect(nullptr, {}, 12, utils::ciwstring(L"example"));
    connect.endpoint = ecs_test_support::ecsTestEndpoint("10.0.0.1", 80);
    EXPECT_TRUE(connect.accept(visitor));
    EXPECT_EQ(visitor.result->ip(), "10.0.0.1");

    // Operation code 11 gives no destination where 12 did. The class is one the visitor handles,
    // so the earlier result is cleared as well.
    TcpIpEvent receive(nullptr, {}, 11, utils::ciwstring(L"example"));
    EXPECT_FALSE(receive.accept(visitor));
    EXPECT_FALSE(visitor.result);

    TcpIpProtocolIdentifiedEvent inbound(nullptr, {}, utils::ciwstring(L"h"),
                                         utils::ciwstring(L"http"), true);
    EXPECT_FALSE(inbound.accept(visitor));
    // An unknown direction is treated like one that is not inbound and still gives a destination;
    // only the true passed above rules it out.
    TcpIpProtocolIdentifiedEvent unknownDirection(nullptr, {}, utils::ciwstring(L"h"),
                                                  utils::ciwstring(L"http"), std::optional<bool>());
    EXPECT_TRUE(unknownDirection.accept(visitor));

    UserRemoteLogonActivityEvent logon(nullptr, {}, 1);
    // The remote logon needs a host name to have a destination. With one, the destination is
    // present but empty, as for the bare host name above.
    EXPECT_FALSE(logon.accept(visitor));
    logon.hostName = L"WS1";
    EXPECT_TRUE(logon.accept(visitor));
    EXPECT_EQ(visitor.result->ByteSizeLong(), 0u);

    // A class it does not handle leaves the result alone.
    DnsResolveEvent dns(nullptr, {});
    // accept returns false here although the result still holds the logon's destination, so a
    // caller reusing a visitor must go by the return value and not by the result.
    EXPECT_FALSE(dns.accept(visitor));
    EXPECT_TRUE(visitor.result);

    // The network visitor finds nothing in either event, so its result stays empty from the start.
    MaybeEcsNetworkFrom network(related);
    EXPECT_FALSE(connect.accept(network));
    EXPECT_FALSE(dns.accept(network));
    EXPECT_FALSE(network.result);
}

TEST(EcsHashFrom, UpperCaseHexAndRelated) {
    RelatedValues related;
    EXPECT_FALSE(maybeEcsHashFrom(UniqueModuleIdentifier(), related));
    // fromHexText reads one hash at a time, so an identifier with both is put together from two
    // parsed ones.
    const auto both = maybeEcsHashFrom(
        UniqueModuleIdentifier(UniqueModuleIdentifier::fromHexText(kFieldSetsSha1, 40).sha1(),
                               UniqueModuleIdentifier::fromHexText(kFieldSetsSha256, 64).sha256()),
        related);
    EXPECT_EQ(both->sha1(), kFieldSetsSha1);
    EXPECT_EQ(both->sha256(), kFieldSetsSha256);
    // ElementsAre checks the order too: the SHA-256 comes first, which is also the text order of
    // these two values.
    EXPECT_THAT(related.hashes(), ElementsAre(kFieldSetsSha256, kFieldSetsSha1));
    const auto only256 =
        maybeEcsHashFrom(UniqueModuleIdentifier::fromHexText(kFieldSetsSha256, 64), related);
    EXPECT_FALSE(only256->has_sha1());
}

TEST(EcsCodeSignatureFrom, SignatureTypes) {
    // A row without a type stands for metadata that says nothing about a signature; its null
    // status means the field must be unset.
    struct Row {
        std::optional<std::uint32_t> type;
        bool exists, trusted, valid;
        const char* status;
    };
    // The flags are independent of each other: 75 is valid without being trusted, and 60 exists
    // without being valid. 123 must come out like 50, as an existing signature of unknown status.
    const std::vector<Row> rows{
        {50, true, false, false, "unknown"},  {60, true, false, false, "invalid"},
        {70, false, false, false, "none"},    {75, true, false, true, "adhoc"},
        {80, true, true, true, "valid"},      {90, true, true, true, "trusted"},
        {123, true, false, false, "unknown"}, {std::nullopt, false, false, false, nullptr},
    };
    for (const Row& row : rows) {
        ModuleMetadata entry{UniqueModuleIdentifier()};
        if (row.type) {
            entry.processSignType = static_cast<ModuleSignType>(*row.type);
        }
        const ecs::v8::CodeSignature signature = ecsCodeSignatureFrom(entry);
        SCOPED_TRACE(row.type.value_or(0));
        // exists() reads false both for type 70 and for no type at all. Only the presence of the
        // field tells "no signature" from "not known".
        EXPECT_EQ(signature.has_exists(), row.type.has_value());
        EXPECT_EQ(signature.has_status(), row.type.has_value());
        EXPECT_EQ(signature.exists(), row.exists);
        EXPECT_EQ(signature.trusted(), row.trusted);
        EXPECT_EQ(signature.valid(), row.valid);
        EXPECT_EQ(signature.status(), row.status ? row.status : "");
    }
}

TEST(EcsModuleEntry, PeArchitectureBitsAndMachoIds) {
    // The bits are tested in a fixed order and the first match wins: 0x40 before 0x20 before 0x80.
    // So 0x20 | 0x80 is "x64" although 0x80 alone is "arm", and 0x100 alone leaves the
    // architecture unset.
    const std::vector<std::pair<std::uint32_t, const char*>> rows{
        {0x40 | 0x20 | 0x80, "x86"}, {0x20 | 0x80, "x64"}, {0x80, "arm"}, {0x100, nullptr}};
    for (const auto& [flags, architecture] : rows) {
        ModuleMetadata entry{UniqueModuleIdentifier()};
        PEMetadata pe;
        pe.fileVersionInfo.companyName = L"Co";
        // Set so that a mix-up would show: the product version must not end up in the product
        // field.
        pe.fileVersionInfo.productVersion = L"ignored";
        entry.moduleTypeMetaData = pe;
        entry.moduleFlags = flags;
        const auto result = maybeEcsPeFrom(entry);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->company(), "Co");
        EXPECT_FALSE(result->has_product());
        EXPECT_EQ(result->has_architecture(), architecture != nullptr);
        EXPECT_EQ(result->architecture(), architecture ? architecture : "");
    }

    // Mach-O details give no PE field set, but they do fill the signing and team ids. No signature
    // type is set here, so exists stays unset even though the ids are there.
    ModuleMetadata macho{UniqueModuleIdentifier()};
    MachoMetadata details;
    details.signatureId = L"com.example.tool";
    details.machoFileSignatureInfo = MachoMetadata::MachoFileSignatureInfo{L"TEAM123", {}};
    macho.moduleTypeMetaData = details;
    EXPECT_FALSE(maybeEcsPeFrom(macho));
    const ecs::v8::CodeSignature signature = ecsCodeSignatureFrom(macho);
    EXPECT_EQ(signature.signing_id(), "com.example.tool");
    EXPECT_EQ(signature.team_id(), "TEAM123");
    EXPECT_FALSE(signature.has_exists());
}

// An entry whose identifier has no hashes still gives a hash field set once it has an MD5, and the
// MD5 is noted as related too.
TEST(EcsModuleEntry, Md5OnlyEntryAndNoHash) {
    RelatedValues related;
    ModuleMetadata entry{UniqueModuleIdentifier()};
    EXPECT_FALSE(maybeEcsModuleHashFrom(entry, related));
    std::array<std::uint8_t, 16> md5{};
    // Only the last byte is set, so the text must end in "AB" after 30 zeros; reversed bytes or
    // dropped leading zeros would fail.
    md5[15] = 0xAB;
    entry.md5 = Md5Hash(StaticBufferHash<16>(md5));
    const auto hash = maybeEcsModuleHashFrom(entry, related);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->md5(), "000000000000000000000000000000AB");
    EXPECT_FALSE(hash->has_sha1());
    EXPECT_THAT(related.hashes(), ElementsAre("000000000000000000000000000000AB"));
}

TEST(EcsDllFrom, CacheEntryOrIdentifierHashes) {
    const auto umid = UniqueModuleIdentifier::fromHexText(kFieldSetsSha1, 40);
    MockModuleInfoCache cache;
    RelatedValues related;
    DllLoadEvent fake(nullptr, {}, 0, Path(64, L"/usr/lib/libx.dylib"), umid, true);
    // The last argument of the event marks its hash as made up, and then the cache must not be
    // asked at all. This ban is checked and cleared before the second event, which does ask.
    EXPECT_CALL(cache, getMetadata(_)).Times(0);
    const auto plain = ecsDllFrom(fake, &cache, related);
    EXPECT_EQ(plain->name(), "libx.dylib");
    EXPECT_EQ(plain->path(), "/usr/lib/libx.dylib");
    EXPECT_FALSE(plain->has_hash());
    ::testing::Mock::VerifyAndClearExpectations(&cache);

    DllLoadEvent real(nullptr, {}, 0, Path(64, L"/usr/lib/libx.dylib"), umid, false);
    // The cache has no entry, so the SHA-1 comes from the identifier and there is no code
    // signature to report.
    EXPECT_CALL(cache, getMetadata(umid)).WillOnce(Return(nullptr));
    MaybeEcsDllFrom visitor(&cache, related);
    EXPECT_TRUE(real.accept(visitor));
    EXPECT_EQ(visitor.result->hash().sha1(), kFieldSetsSha1);
    EXPECT_FALSE(visitor.result->has_code_signature());
}

TEST(EcsSplitCommandLine, AgreesWithTheUnixSplitterOfProgramOptions) {
    const std::vector<std::string> texts{
        "a \"b c\"",         "a  b",           "  lead trail  ",
        "'single quoted' x", "tab\tseparated", "esc\\\"aped",
        "back\\\\slash",     "\"\"",           "",
        "x \"\" y",          "a\\nb",          "mixed'q'd \"x y\"z"};
    for (const std::string& text : texts) {
        std::vector<std::string> expected;
        for (std::string& arg : boost::program_options::split_unix(text)) {
            // split_unix returns an empty argument for "" in quotes, while splitCommandLine drops
            // it: x "" y gives x and y. Empty arguments are therefore left out of the expected
            // list.
            if (!arg.empty()) {
                expected.push_back(std::move(arg));
            }
        }
        EXPECT_EQ(splitCommandLine(text), expected) << text;
    }
    EXPECT_THAT(splitCommandLine("a \"b c\""), ElementsAre("a", "b c"));
    // A text with a bad escape gives no arguments at all, not even those before it: "ends" and
    // "in" are lost too. These texts are kept out of the list above, where an exception from
    // split_unix would end the test.
    EXPECT_TRUE(splitCommandLine("ends in \\").empty());
    EXPECT_TRUE(splitCommandLine("bad \\q escape").empty());
}

// Every text of up to five characters drawn from the ones the splitter treats apart, beside
// program_options' split_unix (which throws on an escape it does not know, where the splitter
// gives no arguments).
TEST(EcsSplitCommandLine, AgreesWithSplitUnixOnEveryShortTextOfItsSpecialCharacters) {
    // Seven characters: an ordinary letter, two separators, two quotes, the backslash, and n,
    // which forms a known escape after a backslash where the letter a does not.
    constexpr std::string_view alphabet = "a \t'\"\\n";
    std::vector<std::string> texts{""};
    // The list grows while it is walked: each text shorter than five gets seven longer ones
    // appended, which gives 1 + 7 + 49 + 343 + 2401 + 16807 = 19608 texts. The loop goes by index
    // because push_back may move the elements and would invalidate an iterator.
    for (std::size_t from = 0; from < texts.size(); ++from) {
        if (texts[from].size() == 5) {
            continue;
        }
        for (const char c : alphabet) {
            texts.push_back(texts[from] + c);
        }
    }
    int disagreements = 0;
    for (const std::string& text : texts) {
        std::vector<std::string> expected;
        try {
            for (std::string& arg : boost::program_options::split_unix(text)) {
                if (!arg.empty()) {
                    expected.push_back(std::move(arg));
                }
            }
        } catch (const std::runtime_error&) {
            expected.clear();
        }
        // The counter goes up only on a mismatch, since && skips its right side otherwise. The
        // first five are printed, and the rest are still counted for the final check.
        if (splitCommandLine(text) != expected && ++disagreements <= 5) {
            ADD_FAILURE() << "splitCommandLine disagrees on \"" << text << '"';
        }
    }
    EXPECT_EQ(disagreements, 0);
}

}  // namespace
