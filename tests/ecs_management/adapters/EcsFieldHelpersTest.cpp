/*
 * Runs the adapter helpers on paths, module identifiers, events, processes and codes, and compares
 * the result with hand-written rows or with a second implementation: protobuf's serialiser,
 * boost's uuid text or python's dnspython. The file helpers return or store an ECS message and
 * also note its hash in a RelatedValues passed to them, so a test can share one across calls to
 * see what adds up. Module data comes from a mocked cache, and when that returns null the
 * identifier itself supplies the hash. Presence is checked apart from the value, because protobuf
 * reads an unset string as empty.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ecs/norv/v1/telemetry.pb.h"
#include "ecs/v8/code_signature.pb.h"
#include "ecs/v8/file.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs_management/adapters/EcsFieldSetVisitors.h"
#include "tests/support/MockModuleInfo.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/PythonOracle.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;

// In capitals because the tests compare hash output with this same text, and that output is
// upper-case hex. The 40 passed beside it is its number of digits.
const char* const kHelpersSha1 = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";

// One path and the parts expected of it. A null device means the field must be unset, while an
// empty extension or fork name means the field is set to an empty text.
struct FilePathRow {
    // The known path id decides the separator: the rows with 64 split at '/', the one with 11 at a
    // backslash.
    std::uint32_t id;
    std::wstring remainder;
    const char* device;
    const char* directory;
    const char* extension;
    const char* forkName;
    const char* name;
};

// Expected texts are in lower case even where the input is not: "/Users/a/" gives "/users/a/" and
// "Makefile" gives "makefile". The directory keeps its trailing separator.
TEST(EcsFileFrom, PathParts) {
    // In "/tmp/a.b.c:stream.x" the name is all that follows the last '/', the fork name is what
    // follows the colon, and the extension comes from the part before the colon, so it is "c" and
    // not "x". For "notes.tar.gz" only the text after the last dot counts, "gz".
    const std::vector<FilePathRow> rows{
        {64, L"/Users/a/notes.tar.gz", nullptr, "/users/a/", "gz", "", "notes.tar.gz"},
        {11, L"software\\vendor\\key", "HKLM", "software\\vendor\\", "", "", "key"},
        // '/' separates nothing under a Windows id.
        {0, L"dir/file.txt", nullptr, "", "txt", "", "dir/file.txt"},
        {64, L"/tmp/a.b.c:stream.x", nullptr, "/tmp/", "c", "stream.x", "a.b.c:stream.x"},
        {64, L"/tmp/Makefile", nullptr, "/tmp/", "", "", "makefile"},
    };
    for (const FilePathRow& row : rows) {
        RelatedValues related;
        // No cache and no identifier are given, so hash and code signature must stay unset below.
        const ecs::v8::File file =
            ecsFileFrom(nullptr, std::nullopt, Path(row.id, row.remainder), related);
        SCOPED_TRACE(file.path());
        EXPECT_EQ(file.has_device(), row.device != nullptr);
        EXPECT_EQ(file.device(), row.device ? row.device : "");
        EXPECT_EQ(file.directory(), row.directory);
        EXPECT_TRUE(file.has_extension());
        EXPECT_EQ(file.extension(), row.extension);
        EXPECT_TRUE(file.has_fork_name());
        EXPECT_EQ(file.fork_name(), row.forkName);
        EXPECT_EQ(file.name(), row.name);
        EXPECT_EQ(file.type(), "file");
        EXPECT_FALSE(file.has_hash());
        EXPECT_FALSE(file.has_code_signature());
    }
    RelatedValues related;
    // The expected path is Path's own text for the token, so the test does not depend on what the
    // token stands for. The search for "a.txt" makes sure the rest of the path survived.
    const ecs::v8::File known =
        ecsFileFrom(nullptr, std::nullopt, Path::fromText(L"%DESKTOPMAC%/a.txt", 1), related);
    EXPECT_EQ(known.path(),
              utils::wideToUtf8(Path::fromText(L"%DESKTOPMAC%/a.txt", 1).toString(false)));
    EXPECT_NE(known.path().find("a.txt"), std::string::npos);
}

// A file's field set kept by its path is protobuf's serialisation of the field set built for
// that path, asked in any order: again and again, after others, after it has given way to four
// others, asked again between new ones (it stays while older ones give way), and for the same
// remainder under another known folder.
TEST(EcsFileBlocks, AreProtobufsSerialisationOfTheBuiltFieldSet) {
    // Some remainders appear under two ids, such as "software\\vendor\\key" under 11 and 10 and
    // "dir/file.txt" under 0 and 64. Blocks looked up by remainder alone would return the bytes of
    // the wrong path.
    const std::vector<Path> paths{
        Path(64, L"/Users/a/notes.tar.gz"),
        Path(11, L"software\\vendor\\key"),
        Path(10, L"software\\vendor\\key"),
        Path(0, L"dir/file.txt"),
        Path(64, L"dir/file.txt"),
        Path(64, L"/tmp/a.b.c:stream.x"),
        Path::fromText(L"%DESKTOPMAC%/caf\u00e9 \U0001F600.txt", 1),
        Path(64, L""),
        // A known folder's token joined to the rest with its separator, once only, or alone.
        Path(8, L"docs\\a.txt"),
        Path(8, L"\\lead.txt"),
        Path(8, L""),
    };
    // Indexes into paths. For example 0 is asked, then 2, 3, 4 and 5 go by, four other paths,
    // before 0 is asked again. The order of the numbers is the test, so a new path needs its index
    // added here too.
    const std::vector<std::size_t> order{0, 0, 1, 0, 2, 3,  4, 5, 0, 6, 6, 7, 1, 2, 3,
                                         4, 4, 0, 8, 9, 10, 0, 1, 2, 0, 3, 5, 0, 6, 1};
    // One object serves the whole sequence, because what it keeps from earlier requests is what is
    // being tested.
    EcsFileBlocks blocks;
    for (const std::size_t index : order) {
        const Path& path = paths[index];
        SCOPED_TRACE(utils::wideToUtf8(path.toString(false)) + " " +
                     std::to_string(path.knownPathId()));
        RelatedValues related;
        const ecs::v8::File expected = ecsFileFrom(nullptr, std::nullopt, path, related);
        // Bytes are compared rather than parsed messages, so a field set to an empty text must be
        // written just as protobuf writes it.
        EXPECT_EQ(blocks.bytesFor(path), expected.SerializeAsString());
    }
    // The blocks take a file without an identifier or with one that holds no hashes. An identifier
    // with a SHA-1 is refused, since its field set carries a hash and so depends on more than the
    // path.
    EXPECT_TRUE(EcsFileBlocks::takes(std::nullopt));
    EXPECT_TRUE(EcsFileBlocks::takes(UniqueModuleIdentifier()));
    EXPECT_FALSE(EcsFileBlocks::takes(UniqueModuleIdentifier::fromHexText(kHelpersSha1, 40)));
}

// The same file is built twice with the same identifier, once with a cache entry and once without,
// to show which fields need the entry: size and code signature do, the SHA-1 does not.
TEST(EcsFileFrom, ModuleFieldsFromTheCacheOrTheIdentifier) {
    const auto umid = UniqueModuleIdentifier::fromHexText(kHelpersSha1, 40);
    MockModuleInfoCache cache;
    auto entry = std::make_shared<ModuleMetadata>(umid);
    entry->fileSize = 1234;
    entry->processSignType = ModuleSignType::Trusted;
    // Exactly two calls with this identifier are allowed. A third one, or a call with another
    // identifier, fails the test, which is how the last case shows that the cache is not asked.
    EXPECT_CALL(cache, getMetadata(umid)).WillOnce(Return(entry)).WillOnce(Return(nullptr));

    RelatedValues related;
    const ecs::v8::File withEntry = ecsFileFrom(&cache, umid, Path(64, L"/bin/ls"), related);
    EXPECT_EQ(withEntry.size(), 1234);
    EXPECT_EQ(withEntry.code_signature().status(), "trusted");
    EXPECT_EQ(withEntry.hash().sha1(), kHelpersSha1);
    EXPECT_EQ(withEntry.name(), "ls");

    const ecs::v8::File withoutEntry = ecsFileFrom(&cache, umid, Path(64, L"/bin/ls"), related);
    EXPECT_EQ(withoutEntry.hash().sha1(), kHelpersSha1);
    EXPECT_FALSE(withoutEntry.has_size());
    EXPECT_FALSE(withoutEntry.has_code_signature());
    // Two files with the same SHA-1 were built on this RelatedValues, yet the hash is listed once.
    EXPECT_THAT(related.hashes(), ElementsAre(kHelpersSha1));

    // An identifier without hashes asks nothing.
    const ecs::v8::File invalid =
        ecsFileFrom(&cache, UniqueModuleIdentifier(), Path(64, L"/bin/ls"), related);
    EXPECT_FALSE(invalid.has_hash());
}

// One visitor takes two events in turn, and each accepted event replaces the result of the one
// before.
TEST(EcsFileVisitor, DriverWithMadeUpIdentifierAndRename) {
    const auto umid = UniqueModuleIdentifier::fromHexText(kHelpersSha1, 40);
    MockModuleInfoCache cache;
    EXPECT_CALL(cache, getMetadata(_)).WillRepeatedly(Return(nullptr));
    RelatedValues related;
    MaybeEcsFileFrom visitor(&cache, related);

    DriverEvent driver(nullptr, {});
    driver.driverPath = Path(64, L"/library/ext/d.kext");
    driver.umid = umid;
    // The identifier holds a good SHA-1, but this flag keeps it out of the file's hash. The rename
    // below uses the same identifier without such a flag and does get the hash.
    driver.fakeHash = true;
    EXPECT_TRUE(driver.accept(visitor));
    EXPECT_FALSE(visitor.result->has_hash());
    EXPECT_EQ(visitor.result->name(), "d.kext");

    FileRenameEvent rename(nullptr, {});
    rename.path = Path(64, L"/tmp/old.txt");
    rename.newPath = Path(64, L"/tmp/new.txt");
    rename.umid = umid;
    EXPECT_TRUE(rename.accept(visitor));
    // A rename carries two paths, and the file is described by the new one.
    EXPECT_EQ(visitor.result->name(), "new.txt");
    EXPECT_EQ(visitor.result->hash().sha1(), kHelpersSha1);
}

TEST(EcsFieldHelpers, ReferencesToProcessesAndExecutables) {
    RelatedValues related;
    EXPECT_FALSE(maybeProcessReferenceFrom(nullptr));
    auto process = test_support::makeProcess(7, L"/bin/zsh");
    const auto reference = maybeProcessReferenceFrom(process.get());
    // The pid and the id are separate fields: this process has a pid, and its id is left unset
    // rather than empty.
    EXPECT_FALSE(reference->has_id());
    EXPECT_EQ(reference->name(), "zsh");
    EXPECT_EQ(reference->pid(), 7u);

    // An identifier without hashes, an empty command line and an empty working directory each
    // leave their field unset.
    const auto bare = executableReferenceFrom(Path(64, L"/bin/zsh"), UniqueModuleIdentifier(), "",
                                              Path(), related);
    EXPECT_EQ(bare.path(), "/bin/zsh");
    EXPECT_FALSE(bare.has_command_line());
    EXPECT_FALSE(bare.has_working_directory());
    EXPECT_FALSE(bare.has_hash());
    const auto full = executableReferenceFrom(Path(64, L"/bin/zsh"),
                                              UniqueModuleIdentifier::fromHexText(kHelpersSha1, 40),
                                              "zsh -l", Path(64, L"/tmp"), related);
    EXPECT_EQ(full.command_line(), "zsh -l");
    EXPECT_EQ(full.working_directory(), "/tmp");
    EXPECT_EQ(full.hash().sha1(), kHelpersSha1);

    UserLogonActivityEvent logon(nullptr, {}, 1);
    logon.logonType = 10;
    EXPECT_EQ(userLogonEventFrom(logon)->type(), "RemoteInteractive");
}

// The lambda takes an unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string helpersUpper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The text is boost's own, over every digit in every position, written over what the
// target held (longer or shorter).
TEST(EcsFieldHelpers, UuidTextIsBoostsText) {
    std::vector<boost::uuids::uuid> uuids(3);
    uuids[0] = boost::uuids::nil_uuid();
    for (std::size_t i = 0; i < 16; ++i) {
        uuids[1].data[i] = 0xFF;
        // Makes bytes whose two hex digits mostly differ, so swapped digits would show: i = 2
        // gives 0x22 + 1 = 0x23. The cast cuts off the overflow at the end: i = 15 gives 0xFF + 7
        // = 0x106, stored as 0x06.
        uuids[2].data[i] = static_cast<std::uint8_t>(i * 0x11 + (i >> 1));
    }
    // Parsed from digits without dashes and in mixed case, whereas the expected text has dashes
    // and lower-case letters.
    uuids.push_back(boost::uuids::string_generator()("0123456789abcdefFEDCBA9876543210"));
    std::string target = "a text longer than any uuid's forty-odd characters";
    for (const boost::uuids::uuid& uuid : uuids) {
        setEcsUuidText(target, uuid);
        EXPECT_EQ(target, boost::uuids::to_string(uuid));
        // The first uuid overwrites the long text; the others start from this one, shorter than
        // the 36 characters to be written.
        target = "short";
    }
}

// One python run prints both tables, reply codes first, so the name of record type t stands at
// index 24 + t: type 1 is names[25].
TEST(EcsEnumerationTexts, AgreeWithDnspython) {
    const std::vector<std::string> names = test_support::splitLines(
        test_support::runPython("import dns.rcode, dns.rdatatype\n"
                                "for v in range(0, 24): print(dns.rcode.to_text(v))\n"
                                "for v in range(0, 111): print(dns.rdatatype.to_text(v))\n"));
    // Stops the test here on a short list, since the loops below index into it without a check.
    ASSERT_EQ(names.size(), 24u + 111u);
    for (std::uint16_t code = 0; code < 24; ++code) {
        // dnspython writes the mnemonics in capitals; an unnamed code is its digits in both.
        EXPECT_EQ(helpersUpper(dnsReplyCodeText(code)), names[code]) << code;
    }
    // The three record types whose enumerators could not take the registry's mnemonic.
    const std::map<std::uint32_t, std::string> renamed{
        {10, "NULLRR"}, {23, "NSAPPTR"}, {37, "CRT"}};
    for (std::uint32_t type = 0; type < 111; ++type) {
        const std::string& name = names[24 + type];
        const std::string ours = dnsReplyTypeText(type);
        if (renamed.count(type) != 0) {
            EXPECT_EQ(ours, renamed.at(type));
        } else if (name.rfind("TYPE", 0) != 0) {
            // The rfind at position 0 is a prefix test: dnspython writes a type it has no name for
            // as TYPE and the number, and those are not compared as names.
            EXPECT_EQ(ours, name) << type;
        } else if (type == 0 || type == 54 || (type > 65 && type < 99) || type > 109) {
            // Our table may name a type that dnspython does not, so digits are demanded just for
            // 0, 54, 66 to 98 and 110.
            EXPECT_EQ(ours, std::to_string(type));
        }
    }
    EXPECT_EQ(dnsReplyTypeText(31), "EID");
    EXPECT_EQ(dnsReplyCodeText(12), "12");
    EXPECT_EQ(dnsReplyCodeText(65535), "65535");
    EXPECT_EQ(logonTypeText(6), "6");
    EXPECT_EQ(logonTypeText(13), "LT_Last");
    // The value is treated as unsigned, so -1 comes out as the largest 32-bit number and not as
    // "-1".
    EXPECT_EQ(logonTypeText(static_cast<std::uint32_t>(-1)), "4294967295");
    EXPECT_EQ(decimalText(-12), "-12");
}

TEST(EcsFieldHelpers, JsonValueAndStructField) {
    ecs::norv::v1::Telemetry_ProcessReference reference;
    reference.set_name("zsh");
    reference.set_pid(7);
    const auto value = jsonValueFrom(reference);
    ASSERT_TRUE(value);
    // The message goes in as JSON text inside a string value, not as a nested object. The pid is
    // quoted because protobuf's JSON form writes 64-bit integers as strings.
    EXPECT_EQ(value->string_value(), R"({"name":"zsh","pid":"7"})");

    google::protobuf::Struct object;
    setStructField(object, "k", google::protobuf::Value(*value));
    google::protobuf::Value other;
    other.set_number_value(1);
    // Setting a key again must replace its value; an insert into protobuf's map would keep the
    // first one and leave the string in place.
    setStructField(object, "k", std::move(other));
    EXPECT_EQ(object.fields().at("k").number_value(), 1);
}

}  // namespace
