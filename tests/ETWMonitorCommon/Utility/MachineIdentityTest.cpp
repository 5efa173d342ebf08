// Identity, addresses and platform figures of the machine-data functions, each held against
// an outside reference where one exists (python3's ipaddress, os and socket, uname).
#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/HardwareInfo.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/LiveProcessSupport.h"
#include "support/OsVersionLists.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

std::string addressBytesHex(const void* data, std::size_t size) {
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", static_cast<const unsigned char*>(data)[i]);
    }
    return hex;
}

// Python's ipaddress reads each text; a line per text: the packed bytes of the IPv4 and of
// the IPv6 reading ("-" when it is none), then the IPv6 address's compressed text.
TEST(MachineAddresses, ParseAndTextAgreeWithPythonIpaddress) {
    // Valid texts stand beside near misses such as a leading zero, a blank or a second double
    // colon. Two of them test which run of zeros is shortened: the longer one in 1:0:0:1:0:0:0:1,
    // giving 1:0:0:1::1, and the first of two equal ones in 2001:db8:0:0:1:0:0:1. No text may
    // contain a line feed, since each is sent to Python as one line.
    const std::vector<std::string> texts = {"10.0.0.1",
                                            "255.255.255.255",
                                            "0.0.0.0",
                                            "192.168.001.1",
                                            "1.2.3",
                                            "1.2.3.4.5",
                                            "256.1.1.1",
                                            " 1.2.3.4",
                                            "1.2.3.4 ",
                                            "",
                                            "::",
                                            "::1",
                                            "2001:db8::1",
                                            "2001:0db8:0000:0000:0000:ff00:0042:8329",
                                            "fe80::1:0:0:1",
                                            "1:0:0:1:0:0:0:1",
                                            "2001:db8:0:0:1:0:0:1",
                                            "1::2::3",
                                            ":::",
                                            "12345::",
                                            "FFFF::abcd",
                                            "0:0:0:0:0:0:0:0",
                                            "1.2.3.4x",
                                            "abc"};
    std::string input;
    for (const std::string& text : texts) {
        // The empty text gets its line feed too. The script drops the piece after the last one, so
        // the answers match the texts one to one.
        input += text + "\n";
    }
    const std::vector<std::string> oracle = test_support::runPython(
        "import ipaddress, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    out = []\n"
        "    for kind in (ipaddress.IPv4Address, ipaddress.IPv6Address):\n"
        "        try:\n"
        "            a = kind(line)\n"
        "            out += [a.packed.hex(), str(a)]\n"
        "        except ValueError:\n"
        "            out += ['-', '-']\n"
        "    print(' '.join(out))\n",
        input);
    // The loop indexes both lists together, so a differing count has to stop the test here.
    ASSERT_EQ(oracle.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string expected = oracle[i];
        const auto v4 = machine_data::parseIpv4(texts[i]);
        const auto v6 = machine_data::parseIpv6(texts[i]);
        std::string got;
        got += v4 ? addressBytesHex(&*v4, 4) + " " + machine_data::ipv4ToString(*v4) : "- -";
        got += " ";
        got += v6 ? addressBytesHex(&*v6, 16) + " " + machine_data::ipv6ToString(*v6) : "- -";
        EXPECT_EQ(got, expected);
    }
}

TEST(MachineAddresses, SetsOrderIpv4AsStoredAndIpv6ByteWise) {
    std::set<in_addr, machine_data::InAddrLess> v4;
    for (const char* text : {"10.0.0.3", "10.0.0.2", "11.0.0.1"}) {
        v4.insert(*machine_data::parseIpv4(text));
    }
    std::vector<std::string> v4Order;
    for (const in_addr& address : v4) {
        v4Order.push_back(machine_data::ipv4ToString(address));
    }
    // The value in memory, read as a little-endian integer: the last octet decides first.
    EXPECT_EQ(v4Order, (std::vector<std::string>{"11.0.0.1", "10.0.0.2", "10.0.0.3"}));

    // Compared from the first byte on: ::1 and ::2 differ in the last byte alone, and both precede
    // 1::, whose second byte is already 1.
    std::set<in6_addr, machine_data::In6AddrLess> v6;
    for (const char* text : {"fe80::1", "::2", "2001:db8::", "::1", "1::", "2001:db8::1"}) {
        v6.insert(*machine_data::parseIpv6(text));
    }
    std::vector<std::string> v6Order;
    for (const in6_addr& address : v6) {
        v6Order.push_back(machine_data::ipv6ToString(address));
    }
    EXPECT_EQ(v6Order, (std::vector<std::string>{"::1", "::2", "1::", "2001:db8::", "2001:db8::1",
                                                 "fe80::1"}));
}

// Gives each test a temporary root of its own and a way to read an id from a given configuration
// text. The reader is called without a path and looks for kConfig below that root.
class ProductInstanceIdTest : public ::testing::Test {
protected:
    std::string readId(const std::string& content) {
        const std::string path = (root / kConfig).string();
        // Creates whatever parents are missing and accepts those that exist, so readId() can run
        // once per case on the same root.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test_support::writeFile(path, content);
        return boost::uuids::to_string(machine_data::readManagementAgentInstanceId());
    }

    static constexpr const char* kConfig =
        "/Library/Application Support/com.norv.zoaadmin.agent/config.cfg";
    // The text of the nil id, the answer whenever no usable id is found.
    static constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
    test_support::TempRoot root;
};

TEST_F(ProductInstanceIdTest, OnlyAHyphenatedIdOutsideEverySectionCounts) {
    // The file counts as a whole: a key or section that comes twice, a line that is no entry or
    // bytes that are not UTF-8 give the nil id even when the id line itself is good. The id needs
    // its hyphens in the usual places and nothing but blanks around it. The case with misplaced
    // hyphens still has 36 characters, so length alone does not decide. Upper case is read and
    // comes back in lower case.
    const struct {
        const char* name;
        const char* content;
        const char* id;
    } cases[] = {
        {"top level", "ProductInstanceID=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n[Other]\nA=1\n",
         "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
        {"lower case, blanks around",
         "; comment\n  ProductInstanceID =  "
         "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0  \t\n",
         "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
        {"in a section", "[Agent]\nProductInstanceID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", kNil},
        {"a repeated key",
         "ProductInstanceID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n[S]\nA=1\nA=2\n", kNil},
        {"a repeated section",
         "ProductInstanceID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"
         "[S]\nA=1\n[S]\nB=2\n",
         kNil},
        {"32 digits without hyphens", "ProductInstanceID=0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", kNil},
        {"braces", "ProductInstanceID={0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\n", kNil},
        {"text after the id", "ProductInstanceID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 x\n", kNil},
        {"hyphens misplaced", "ProductInstanceID=0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0\n", kNil},
        {"not hexadecimal", "ProductInstanceID=0g1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", kNil},
        {"no key", "Other=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", kNil},
        {"no ini text", "ProductInstanceID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nnot a line\n",
         kNil},
        {"not UTF-8", "ProductInstanceID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nA=\xff\xfe\n", kNil},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readId(c.content), c.id);
    }
}

TEST_F(ProductInstanceIdTest, AMissingFileGivesTheNilId) {
    // Nothing was written below the fixture's root, so the usual path leads to no file. The
    // function that takes a path answers a missing file the same way.
    EXPECT_EQ(boost::uuids::to_string(machine_data::readManagementAgentInstanceId()), kNil);
    EXPECT_TRUE(machine_data::readProductInstanceId("/nonexistent/config.cfg").is_nil());
}

TEST(MachinePlatform, FiguresAgreeWithTheSystemsOwnTools) {
    // The integer division cuts to whole MiB, so the function has to round down as well.
    const std::vector<std::string> python = test_support::runPython(
        "import os\n"
        "print(os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') // 1048576)\n"
        "print(os.uname().nodename)\n",
        "");
    ASSERT_EQ(python.size(), 2u);
    EXPECT_EQ(std::to_string(machine_data::physicalMemoryMiB()), python[0]);
    // Shifting by 20 multiplies by 1048576; equality therefore also asks that the memory be a
    // whole number of MiB.
    EXPECT_EQ(machine_data::physicalMemoryBytes(), machine_data::physicalMemoryMiB() << 20);

    // Filled beforehand, so a call that reports success without setting the name fails the
    // comparison.
    std::wstring name = L"untouched";
    ASSERT_TRUE(machine_data::hostName(name));
    EXPECT_EQ(utils::wideToUtf8(name), python[1]);
    EXPECT_EQ(machine_data::hostName(), name);

    std::string machine = test_support::commandOutput("uname -m");
    // Has to stop the test, because pop_back() on an empty string is undefined.
    ASSERT_FALSE(machine.empty());
    machine.pop_back();  // the line feed
    EXPECT_EQ(machine_data::machineArchitecture(), utils::utf8ToWide(machine));
}

TEST(MachinePlatform, FixedAnswersOfThisPlatform) {
    EXPECT_EQ(machine_data::osFamilyName(machine_data::currentOsFamily()), "OSX");
    EXPECT_EQ(machine_data::osArchitectureName(machine_data::currentOsArchitecture()), L"x86-64");
    EXPECT_EQ(machine_data::osArchitectureName(machine_data::X86_32), L"x86-32");
    EXPECT_FALSE(machine_data::isServer());
}

TEST(MachinePlatform, DescriptionPacksTheVersionFromTheVersionList) {
    // Each part takes 16 bits with the major number on top: 14, 2, 1 and 0 become 000E, 0002, 0001
    // and 0000 side by side.
    EXPECT_EQ(machine_data::packVersion(14, 2, 1, 0), 0x000E'0002'0001'0000u);
    // Only the low 16 bits of each part are kept.
    EXPECT_EQ(machine_data::packVersion(0x1'0001, 0xFFFF, 0, 0x2'0003), 0x0001'FFFF'0000'0003u);

    // The version comes from the list written below this root, which makes the result independent
    // of the machine that runs the test.
    test_support::TempRoot root;
    test_support::writeOsVersionList(
        root, "SystemVersion",
        "{'ProductName': 'macOS', 'ProductVersion': '14.2.1', 'ProductBuildVersion': '23C71'}");
    const machine_data::OsDescription description = machine_data::currentOsDescription();
    // The build 23C71 has no place in the packed number, and the lowest 16 bits stay 0.
    EXPECT_EQ(description.version, 0x000E'0002'0001'0000u);
    // A spelling of its own: osFamilyName() calls the same platform OSX.
    EXPECT_EQ(description.family, "mac");
    EXPECT_EQ(description.bits, "64");
    EXPECT_FALSE(description.flag);
}

TEST(HardwareInfo, WithoutAVersionListTheNameIsEmptyAndTheRestIsRead) {
    test_support::TempRoot root;
    const HardwareInfo info = readHardwareInfo();
    // A missing version list costs only the name; the reading as a whole still counts as done.
    ASSERT_TRUE(info.hasValue());
    EXPECT_EQ(info.osName(), "");
    EXPECT_EQ(utils::utf8ToWide(info.architecture()), machine_data::machineArchitecture());
    EXPECT_EQ(info.physicalMemoryMiB(),
              static_cast<std::uint32_t>(machine_data::physicalMemoryMiB()));
    EXPECT_GT(info.physicalMemoryMiB(), 0u);

    // The list appears while the same root is in use, and the next reading has to find it, so an
    // empty name from the first one must not be kept.
    test_support::writeOsVersionList(
        root, "SystemVersion",
        "{'ProductName': 'macOS', 'ProductVersion': '14.2.1', 'ProductBuildVersion': '23C71'}");
    EXPECT_EQ(readHardwareInfo().osName(), "macOS");
    // An object that was not filled by a reading reports no value.
    EXPECT_FALSE(HardwareInfo().hasValue());
}

}  // namespace
