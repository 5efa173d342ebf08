// The system information text: read back by python3's json, against os.uname() on this
// machine, and over a stand-in source for the names and interface addresses.

#include "legacy/platform/OsSystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

// What python3's json makes of the text: the members the test names, one per line.
std::string systemInfoThroughJson(const std::string& json) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "info.json", json);
    return test_support::runPython(
        "import json\n"
        "d = json.load(open('" +
        (dir.path() / "info.json").string() +
        "'))\n"
        "print(sorted(d.keys()))\n"
        "print(d['uname'])\n"
        "print(d.get('fqdn'))\n");
}

TEST(OsSystemInfoTest, MachineTextIsJsonWithTheKernelIdentification) {
    nstd::string text;
    ASSERT_TRUE(text.append(std::string_view("left over")));
    ASSERT_EQ(OsGetSystemInfoJson(&text), 0u);
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "info.json", std::string(text.view()));
    const std::string check = test_support::runPython(
        "import json, os\n"
        "d = json.load(open('" +
        (dir.path() / "info.json").string() +
        "'))\n"
        "u = os.uname()\n"
        "print(d['uname'] == {'sysname': u.sysname, 'release': u.release, 'version': u.version,"
        " 'machine': u.machine, 'nodename': u.nodename})\n"
        "print(list(d['uname'].keys()))\n"
        "print(d['fqdn'].get('hostname') == os.uname().nodename)\n");
    EXPECT_EQ(check, "True\n['sysname', 'release', 'version', 'machine', 'nodename']\nTrue\n");
}

TEST(OsSystemInfoTest, NullTextOrUnreadableKernelFails) {
    EXPECT_EQ(OsGetSystemInfoJson(nullptr), 5000u);
    OsSystemInfoSource failing = OsSystemInfoSystemSource();
    failing.uname = [](struct utsname*) { return -1; };
    nstd::string text;
    ASSERT_TRUE(text.append(std::string_view("old")));
    EXPECT_EQ(OsGetSystemInfoJsonFrom(&text, failing), 5000u);
    EXPECT_TRUE(text.empty());
}

// --- a stand-in machine ----------------------------------------------------------------------

struct FakeInterface {
    const char* name;
    unsigned flags;
    const char* address;  // IPv4 or IPv6 text
};

std::vector<FakeInterface> fakeInterfaces;
std::vector<std::string> fakeLookedUp;
const char* fakeDomain = "(none)";
bool fakeResolves = false;

int fakeUname(struct utsname* name) {
    std::memset(name, 0, sizeof(*name));
    std::strcpy(name->sysname, "Darwin");
    std::strcpy(name->release, "21.6.0");
    std::strcpy(name->version, "Kernel \"quoted\"");
    std::strcpy(name->machine, "x86_64");
    std::strcpy(name->nodename, "mac");
    return 0;
}

int fakeHostName(char* name, std::size_t length) {
    std::strncpy(name, "mac", length);
    return 0;
}

int fakeDomainName(char* name, std::size_t length) {
    std::strncpy(name, fakeDomain, length);
    return 0;
}

int fakeGetAddrInfo(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** result) {
    if (!fakeResolves || std::strcmp(node, "mac") != 0 || std::strcmp(service, "http") != 0 ||
        (hints->ai_flags & AI_CANONNAME) == 0) {
        return EAI_NONAME;
    }
    static char canonical[] = "mac.example.test";
    static addrinfo second{};
    static addrinfo first{};
    first.ai_canonname = canonical;
    first.ai_next = &second;  // later entries carry no canonical name
    *result = &first;
    return 0;
}

void fakeFreeAddrInfo(struct addrinfo*) {}

struct FakeIfaddrsStore {
    std::vector<ifaddrs> entries;
    std::vector<sockaddr_storage> addresses;
    std::vector<std::string> names;
} fakeStore;

int fakeGetIfAddrs(struct ifaddrs** result) {
    fakeStore.entries.assign(fakeInterfaces.size(), ifaddrs{});
    fakeStore.addresses.assign(fakeInterfaces.size(), sockaddr_storage{});
    fakeStore.names.clear();
    for (const auto& fake : fakeInterfaces) {
        fakeStore.names.emplace_back(fake.name);
    }
    for (std::size_t i = 0; i < fakeInterfaces.size(); ++i) {
        ifaddrs& entry = fakeStore.entries[i];
        entry.ifa_name = fakeStore.names[i].data();
        entry.ifa_flags = fakeInterfaces[i].flags;
        auto* storage = &fakeStore.addresses[i];
        if (std::strchr(fakeInterfaces[i].address, ':') != nullptr) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, fakeInterfaces[i].address, &v6->sin6_addr);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, fakeInterfaces[i].address, &v4->sin_addr);
        }
        entry.ifa_addr = reinterpret_cast<sockaddr*>(storage);
        entry.ifa_next = i + 1 < fakeInterfaces.size() ? &fakeStore.entries[i + 1] : nullptr;
    }
    *result = fakeStore.entries.empty() ? nullptr : fakeStore.entries.data();
    return 0;
}

void fakeFreeIfAddrs(struct ifaddrs*) {}

int fakeGetNameInfo(const struct sockaddr* address, socklen_t, char* host, socklen_t hostLength,
                    char*, socklen_t, int flags) {
    if ((flags & NI_NAMEREQD) == 0) {
        return EAI_BADFLAGS;
    }
    char text[INET6_ADDRSTRLEN];
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof(text));
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof(text));
    }
    fakeLookedUp.emplace_back(text);
    if (std::strcmp(text, "10.0.0.9") == 0) {
        return EAI_NONAME;  // no name for this one
    }
    std::snprintf(host, hostLength, "name-of-%s", text);
    return 0;
}

const OsSystemInfoSource kFakeMachine{&fakeUname,       &fakeHostName,     &fakeDomainName,
                                      &fakeGetAddrInfo, &fakeFreeAddrInfo, &fakeGetIfAddrs,
                                      &fakeFreeIfAddrs, &fakeGetNameInfo};

class OsSystemInfoFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeInterfaces.clear();
        fakeLookedUp.clear();
        fakeDomain = "(none)";
        fakeResolves = false;
    }
    std::string run() {
        nstd::string text;
        EXPECT_EQ(OsGetSystemInfoJsonFrom(&text, kFakeMachine), 0u);
        return systemInfoThroughJson(std::string(text.view()));
    }
};

TEST_F(OsSystemInfoFakeTest, NoneDomainAndLinkLocalOnlyAddressesLeaveThemOut) {
    fakeInterfaces = {{"lo0", IFF_UP | IFF_LOOPBACK, "127.0.0.1"},
                      {"lo0", IFF_UP | IFF_LOOPBACK, "::1"},
                      {"en0", IFF_UP, "fe80::1"},
                      {"en0", IFF_UP, "febf::2"},
                      {"en0", IFF_UP, "ff02::1"},
                      {"en1", 0, "192.168.1.2"}};
    EXPECT_EQ(run(),
              "['fqdn', 'uname']\n"
              "{'sysname': 'Darwin', 'release': '21.6.0', 'version': 'Kernel \"quoted\"', "
              "'machine': 'x86_64', 'nodename': 'mac'}\n"
              "{'hostname': 'mac', 'getnameinfo': []}\n");
    EXPECT_TRUE(fakeLookedUp.empty());
}

TEST_F(OsSystemInfoFakeTest, NamesOfReachableAddressesAndCanonicalNames) {
    fakeDomain = "corp.test";
    fakeResolves = true;
    fakeInterfaces = {{"en0", IFF_UP, "192.168.1.2"}, {"en0", IFF_UP, "10.0.0.9"},
                      {"en0", IFF_UP, "2001:db8::5"}, {"en0", IFF_UP, "ff0e::1"},
                      {"en0", IFF_UP, "ff32::1"},     {"en0", IFF_UP, "fec0::1"}};
    EXPECT_EQ(run(),
              "['fqdn', 'uname']\n"
              "{'sysname': 'Darwin', 'release': '21.6.0', 'version': 'Kernel \"quoted\"', "
              "'machine': 'x86_64', 'nodename': 'mac'}\n"
              "{'hostname': 'mac', 'domainname': 'corp.test', 'addrinfo': ['mac.example.test'], "
              "'getnameinfo': ['name-of-192.168.1.2', 'name-of-2001:db8::5', 'name-of-ff0e::1', "
              "'name-of-ff32::1', 'name-of-fec0::1']}\n");
    EXPECT_EQ(fakeLookedUp.size(), 6u);
}

}  // namespace
