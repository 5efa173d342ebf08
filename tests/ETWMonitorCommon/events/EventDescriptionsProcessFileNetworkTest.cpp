// Descriptions of process, module, file, registry, network, DNS, system API call and
// behavioural events: the items, their order, literal texts and number formats.

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/DescriptionTestSupport.h"
#include "ETWMonitorCommon/events/EventDescriptionsProcessFileNetwork.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "support/IpTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

using description_test::describe;
using description_test::text;
using event_samples::kTime;

using Items = std::vector<DescriptionItem>;

// Every call builds a new record, so an event and its target made by two calls hold distinct
// objects that still describe alike. The tests below expect a link to it as the label "bash(812)",
// file name and process id, together with the start key 4242 set here.
std::shared_ptr<ProcessInfo> bash() {
    auto process = test_support::makeProcess(812, L"/usr/bin/bash");
    process->startKey = 4242;
    return process;
}

// Types 1 and 2 describe the event's own process, types 5 and 6 its parent. The text is the path,
// a space and the command line, so the child gives "/usr/bin/env env FOO=1" for type 1 and
// "/sbin/launchd launchd -s" for type 5.
TEST(ProcessDescriptions, ProcessEventsDescribeTheProcessOrForCreationsItsParent) {
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd", 0, {}, L"launchd -s");
    const auto child = test_support::makeProcess(2, L"/usr/bin/env", 0, {}, L"env FOO=1");
    // The link must exist before the rows are described, because types 5 and 6 read it. The orphan
    // gets none, so its type 5 row ends in "Unknown" although its own path is known.
    child->setParent(parent, 10);
    const auto orphan = test_support::makeProcess(3, L"/bin/ls");

    struct Case {
        std::shared_ptr<ProcessInfo> process;
        std::uint32_t type;
        const char* expected;
    };
    const Case cases[] = {
        {child, 1, "/usr/bin/env env FOO=1"},
        {child, 5, "/sbin/launchd launchd -s"},
        {child, 6, "/sbin/launchd launchd -s"},
        {child, 2, "/usr/bin/env env FOO=1"},
        {orphan, 1, "/bin/ls"},  // no command line: no trailing space
        {orphan, 5, "Unknown"},  // no parent known
        {nullptr, 1, "Unknown"},
        {nullptr, 6, "Unknown"},
    };
    // Comparing with a whole one-element list also catches a surplus item, which a look at the
    // first item alone would miss.
    for (const Case& c : cases) {
        const ProcessEvent event(c.process, kTime, c.type);
        EXPECT_EQ(describe(event, describeProcessEvent), Items{text(c.expected)})
            << c.type << " " << c.expected;
    }
}

TEST(ProcessDescriptions, OpenedAndInjectedProcesses) {
    // No target is set yet, so the first item is the plain text "Unknown" where a link stands
    // later. The mask is padded to eight hex digits: 0x1000 becomes 0x00001000.
    OpenProcessEvent open(bash(), kTime, 0x1000);
    EXPECT_EQ(describe(open, describeOpenProcessEvent),
              (Items{text("Unknown"), text(" with 0x00001000 access rights")}));
    open.targetProcess = bash();
    // Six digits are padded to eight and printed in lower case: 0x1FFFFF becomes 0x001fffff.
    open.processAccessRights = 0x1FFFFF;
    EXPECT_EQ(describe(open, describeOpenProcessEvent),
              (Items{ProcessLink{"bash(812)", 4242}, text(" with 0x001fffff access rights")}));
    // A negative mask keeps the width, the sign counted.
    open.processAccessRights = -1;
    // Item 1 is the access text, item 0 the process link. For -1 the sign takes one of the eight
    // places, leaving seven digits: "-0x0000001" is as long as "0x00001000".
    EXPECT_EQ(std::get<std::string>(describe(open, describeOpenProcessEvent)[1]),
              " with -0x0000001 access rights");

    // Type 1 is shown by its name, "SetThreadContext", as a second item behind the link to the
    // target.
    CodeInjectionEvent injection(bash(), kTime, 1);
    injection.targetProcess = bash();
    EXPECT_EQ(describe(injection, describeCodeInjectionEvent),
              (Items{ProcessLink{"bash(812)", 4242}, text(" (SetThreadContext)")}));
    // A type without a name leaves the parentheses in place but empty, and a missing target falls
    // back to "Unknown" independently of that.
    injection.type = 99;
    injection.targetProcess.reset();
    EXPECT_EQ(describe(injection, describeCodeInjectionEvent),
              (Items{text("Unknown"), text(" ()")}));
}

// The value only adds a suffix to the key path, all within one text item. Integers appear in hex,
// strings as UTF-8, and the remaining kinds by their size; an absent value adds nothing.
TEST(RegistryDescriptions, KeyPathWithTheValueByItsKind) {
    struct Case {
        std::optional<RegistryValue> value;
        const char* suffix;
    };
    // Integers print as the unsigned 64-bit pattern, so -1 gives sixteen f digits and no minus
    // sign. The size is the first member of the value, not the length of the data: the row with
    // two bytes and 16 expects "Size:16". The last size row, 4294967295, would turn negative if it
    // were printed as a signed 32-bit number.
    const Case cases[] = {
        {std::nullopt, ""},
        {RegistryValue{8, std::int64_t{255}}, " (Int:0xff)"},
        {RegistryValue{8, std::int64_t{-1}}, " (Int:0xffffffffffffffff)"},
        {RegistryValue{8, std::numeric_limits<std::int64_t>::min()}, " (Int:0x8000000000000000)"},
        {RegistryValue{16, std::vector<std::uint8_t>{1, 2}}, " (Size:16)"},
        {RegistryValue{4, std::monostate{}}, " (Size:4)"},
        {RegistryValue{4294967295u, std::monostate{}}, " (Size:4294967295)"},
        {RegistryValue{10, std::wstring(L"caf\u00e9")}, " (Str:caf\xc3\xa9)"},
    };
    for (const Case& c : cases) {
        RegistryEvent event(bash(), kTime, 36);
        // The path goes in with capitals and is expected in lower case. That differs from the file
        // event below, whose path "/Home/Case" keeps its capitals.
        event.keyPath = Path(0, L"HKLM\\Software\\Key");
        event.value = c.value;
        EXPECT_EQ(describe(event, describeRegistryEvent),
                  Items{text((std::string("hklm\\software\\key") + c.suffix).c_str())})
            << c.suffix;
    }
}

// Each file event yields exactly one text item, whatever it has to say: a path, a pair of paths,
// or a path with its attribute names.
TEST(FileDescriptions, PathsRenamesAndAttributes) {
    FileIoCreateEvent create(bash(), kTime, 64);
    create.path = Path(64, L"/tmp/new.txt");
    EXPECT_EQ(describe(create, describeFileIoCreateEvent), Items{text("/tmp/new.txt")});
    FileIoInfoEvent info(bash(), kTime, 70);
    info.path = Path(256, L"/Home/Case");
    EXPECT_EQ(describe(info, describeFileIoInfoEvent), Items{text("/Home/Case")});
    // This event gets no path. The result is one empty text and not an empty list, unlike the
    // connection events without an address further down.
    FileIoReadWriteEvent write(bash(), kTime, 68);
    EXPECT_EQ(describe(write, describeFileIoReadWriteEvent), Items{text("")});

    // Both paths go into a single item joined by " -> ", old path first; swapping the two members
    // would reverse the meaning of the text.
    FileRenameEvent rename(bash(), kTime);
    rename.path = Path(64, L"/tmp/a");
    rename.newPath = Path(64, L"/tmp/b");
    EXPECT_EQ(describe(rename, describeFileRenameEvent), Items{text("/tmp/a -> /tmp/b")});

    struct Case {
        std::uint64_t mode;
        const char* expected;
    };
    // Each known bit adds its name, in a fixed order. 65 is 0x40 + 0x1 and gives SUID and
    // Executable; 0x7F sets all seven named bits. Bit 0x80 has no name and is dropped silently, so
    // 0x80 | 0x4 shows Sticky alone. Mode 0 still prints the empty brackets.
    const Case cases[] = {
        {0, "/bin/x []"},
        {65, "/bin/x [SUID, Executable]"},
        {0x7F, "/bin/x [SUID, SGID, Sticky, Immutable, AppendOnly, Undeletable, Executable]"},
        {0x80 | 0x4, "/bin/x [Sticky]"},
    };
    for (const Case& c : cases) {
        FileAttributeEvent attributes(bash(), kTime);
        attributes.path = Path(64, L"/bin/x");
        attributes.mode = c.mode;
        EXPECT_EQ(describe(attributes, describeFileAttributeEvent), Items{text(c.expected)});
    }
}

// The link carries the module id and origin flags as they are stored in the event, with the path
// as its label. The driver's path is expected in lower case.
TEST(ModuleDescriptions, OneLinkLabelledWithTheModulePath) {
    DriverEvent driver(bash(), kTime);
    driver.driverPath = Path(64, L"/Library/Extensions/x.kext");
    driver.moduleId = 77;
    driver.moduleOriginFlags = 2;
    EXPECT_EQ(describe(driver, describeDriverEvent),
              Items{ModuleLink(77, 2, std::string("/library/extensions/x.kext"))});

    DllLoadEvent load(bash(), kTime, 3, Path(64, L"/usr/lib/libz.dylib"), {}, false);
    // A negative id must reach the link unchanged, with no clamping or conversion to unsigned.
    load.moduleId = -5;
    load.moduleOriginFlags = 5;
    EXPECT_EQ(describe(load, describeDllLoadEvent),
              Items{ModuleLink(-5, 5, std::string("/usr/lib/libz.dylib"))});

    // Id and flags keep their defaults here, and the result is still a link, with zeros for both,
    // rather than plain text.
    ModuleDropEvent drop(bash(), kTime, {});
    drop.path = Path(64, L"/tmp/dropped");
    EXPECT_EQ(describe(drop, describeModuleDropEvent),
              Items{ModuleLink(0, 0, std::string("/tmp/dropped"))});
}

// Without an endpoint the list stays empty, even though a host name is known. Once there is one,
// the text is address, colon and port, with the host name in parentheses behind it.
TEST(NetworkDescriptions, ConnectionsNeedAnIpAddress) {
    TcpIpEvent tcp(bash(), kTime, 12, utils::ciwstring(L"Example.com"));
    EXPECT_EQ(describe(tcp, describeTcpIpEvent), Items{});
    // The IPv6 address stands in square brackets, which keeps its own colons apart from the one
    // before the port.
    tcp.endpoint = IpEndpoint{test_support::ipv6("2001:db8::1"), 443};
    EXPECT_EQ(describe(tcp, describeTcpIpEvent), Items{text("[2001:db8::1]:443 (example.com)")});
    tcp.endpoint = IpEndpoint{test_support::ipv4("10.0.0.1"), 80};
    // With an empty host name the parentheses disappear together with the space before them.
    tcp.hostName = utils::ciwstring();
    EXPECT_EQ(describe(tcp, describeTcpIpEvent), Items{text("10.0.0.1:80")});

    struct Case {
        std::optional<bool> isInbound;
        const wchar_t* host;
        const char* expected;
    };
    // The direction has three states: true gives "inbound", false "outbound", and no value leaves
    // the word out altogether. Direction and host name vary independently, so the rows cover each
    // with and without the other.
    const Case cases[] = {
        {std::nullopt, L"", "https://10.0.0.1:443"},
        {false, L"", "outbound https://10.0.0.1:443"},
        {true, L"peer", "inbound https://10.0.0.1:443 (peer)"},
        {std::nullopt, L"peer", "https://10.0.0.1:443 (peer)"},
    };
    for (const Case& c : cases) {
        TcpIpProtocolIdentifiedEvent event(bash(), kTime, utils::ciwstring(c.host),
                                           utils::ciwstring(L"https"), c.isInbound);
        // Checked before the endpoint is assigned: protocol, direction and host name are not
        // enough to produce an item.
        EXPECT_EQ(describe(event, describeTcpIpProtocolIdentifiedEvent), Items{});
        event.endpoint = IpEndpoint{test_support::ipv4("10.0.0.1"), 443};
        EXPECT_EQ(describe(event, describeTcpIpProtocolIdentifiedEvent), Items{text(c.expected)});
    }

    // The text is the URL alone, query included; the two numbers passed after it do not show up.
    const HttpEvent http(bash(), kTime, L"https://example.com/a?b", 2, 200);
    EXPECT_EQ(describe(http, describeHttpEvent), Items{text("https://example.com/a?b")});
}

// Answers follow the query, each as its record type and data, parted by "; ". The apostrophe in
// the TXT data passes through unescaped.
TEST(NetworkDescriptions, DnsQueryWithItsAnswersOrTheReplyCode) {
    DnsResolveEvent dns(bash(), kTime);
    dns.query = utils::ciwstring(L"example.com");
    dns.replies = {IpV4DnsReply{test_support::ipv4("10.0.0.1")}, TxtDnsReply{16, L"it's"}};
    EXPECT_EQ(describe(dns, describeDnsResolveEvent),
              Items{text("REQUEST: example.com; REPLIES: A 10.0.0.1; TXT it's")});
    // With the answers gone, the reply code decides the tail: 3 gives its name and hex value,
    // while 14 has no text and leaves "REPLIES: " with its trailing space.
    dns.replies.clear();
    dns.replyCode = 3;
    EXPECT_EQ(describe(dns, describeDnsResolveEvent),
              Items{text("REQUEST: example.com; REPLIES: error: Non-Existent Domain (0x3)")});
    dns.replyCode = 14;
    EXPECT_EQ(describe(dns, describeDnsResolveEvent),
              Items{text("REQUEST: example.com; REPLIES: ")});
}

TEST(ActivityDescriptions, TypeNamesOrOneEmptyText) {
    SystemApiCallEvent call(bash(), kTime);
    call.type = 3;
    EXPECT_EQ(describe(call, describeSystemApiCallEvent), Items{text("GetAsyncKeyState")});
    // Named types do not form one run of numbers: 21846 has a name, while 99 below has none and
    // gives a single empty text.
    call.type = 21846;
    EXPECT_EQ(describe(call, describeSystemApiCallEvent), Items{text("SocketFilterAttached")});
    call.type = 99;
    EXPECT_EQ(describe(call, describeSystemApiCallEvent), Items{text("")});

    BehavioralEvent behaviour(bash(), kTime);
    behaviour.type = 9;
    EXPECT_EQ(describe(behaviour, describeBehavioralEvent), Items{text("BlobDetection")});
    // The value right after the named 9 has no name. Naming type 10 would make this check fail.
    behaviour.type = 10;
    EXPECT_EQ(describe(behaviour, describeBehavioralEvent), Items{text("")});
}

// Calls the describing function directly on a list that already has an item. The new item must
// come second, so a function that cleared or replaced its argument would fail.
TEST(Descriptions, AppendWithoutClearingWhatIsThere) {
    EventDescription description{text("before")};
    describeHttpEvent(description, HttpEvent(bash(), kTime, L"u", 1, 200));
    EXPECT_EQ(description, (Items{text("before"), text("u")}));
}

}  // namespace
