/*
 * Checks how proxy settings are picked from the configuration and the keychain, and how HTTP
 * requests are put together from option bits. Most of it is driven by two tables, one of proxy
 * cases read through readServiceProxyConfig and one of request cases that is used twice. The first
 * use compares the output of prepareHttpRequest byte for byte; the second hands the same output to
 * Python's request parser and compares what it understood with the same expected text. Both uses
 * start from fullRequestSettings, so a change there can shift the expected strings in the table.
 * The keychain test switches platform-wide controls and puts them back before its last checks.
 */
#include "ETWMonitorCommon/transport/ConnectionSettings.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "certificates/CredentialsStore.h"
#include "platform/Security/Security_control.h"
#include "support/PythonOracle.h"

namespace {

using namespace HttpRequestOptions;

// One row of the proxy table: `settings` is the whole configuration of the row and `service` the
// id passed to the reader. An `expected` of {} is a config with its default member values, which
// is what the reader has to return when no key set applies or the switch is off.
struct ProxyCase {
    const char* name;
    ApplicationKind kind;
    std::int32_t service;
    std::map<std::string, std::string> settings;
    ServiceProxyConfig expected;
};

// All six fields count, the password included. describeProxy masks passwords, so a row that
// differs only between two non-empty passwords fails with two texts that look the same.
bool sameProxy(const ServiceProxyConfig& a, const ServiceProxyConfig& b) {
    return a.address == b.address && a.port == b.port && a.enabled == b.enabled &&
           a.user == b.user && a.password == b.password &&
           a.useDirectConnectionIfServerNotAvailable == b.useDirectConnectionIfServerNotAvailable;
}

// The doubled braces are fmt's escape for literal ones. A password is printed only as a marker, so
// the output of a failed row tells whether there was one but not its value.
std::string describeProxy(const ServiceProxyConfig& p) {
    return fmt::format("{{{} {} {} {} {} {}}}", p.address, p.port, p.enabled, p.user,
                       p.password.empty() ? "" : "<password>",
                       p.useDirectConnectionIfServerNotAvailable);
}

// All three key sets enabled side by side, each with its own values, so a row shows which
// set was read.
const std::map<std::string, std::string> kAllProxies = {
    {"Proxy.Enabled", "1"},
    {"Proxy.Address", "plain.example"},
    {"Proxy.Port", "8080"},
    {"Proxy.User", "plainuser"},
    {"Proxy.Password", "plainpass"},
    {"Proxy.UseDirectConnectionIfServerNotAvailable", "true"},
    {"Proxy.GlobalEnabled", "true"},
    {"Proxy.GlobalAddress", "global.example"},
    {"Proxy.GlobalPort", "3129"},
    {"Proxy.GlobalUser", "globaluser"},
    {"Proxy.GlobalPassword", "globalpass"},
    {"Proxy.ReplicationEnabled", "1"},
    {"Proxy.ReplicationAddress", "replication.example"},
    {"Proxy.ReplicationUser", "repluser"},
    {"Proxy.ReplicationPassword", "replpass"},
    {"Proxy.ReplicationUseDirectConnectionIfServerNotAvailable", "1"},
};

// Works on a copy, so kAllProxies stays the same for the next row. With {"Proxy.GlobalEnabled",
// "false"}, for example, one entry changes and the other fifteen keep their values.
std::map<std::string, std::string> allProxiesWith(std::map<std::string, std::string> extra) {
    auto settings = kAllProxies;
    for (auto& [key, value] : extra) {
        // operator[] overwrites a value that is already there; insert would keep the old one and
        // the row's override would be lost.
        settings[key] = value;
    }
    return settings;
}

// For an agent the configuration type picks the key set, and under PerService the service id picks
// further: 1 reads the plain keys, 0 the replication keys, and 2 gets the default config. A
// missing or misspelt type falls back to the global keys. The server row gets the plain keys even
// though its type says Global.
TEST(ConnectionSettings, ProxyKeySetFollowsKindTypeAndService) {
    const ServiceProxyConfig plain{"plain.example", 8080, true, "plainuser", "plainpass", true};
    // kAllProxies has no direct-connection key for the global set, so the last field is false here
    // while the two other sets turn it on.
    const ServiceProxyConfig global{"global.example", 3129,         true,
                                    "globaluser",     "globalpass", false};
    // No replication port is configured, so 3128 is the default and not the 8080 or 3129 of the
    // neighbouring sets.
    const ServiceProxyConfig replication{
        "replication.example", 3128, true, "repluser", "replpass", true};
    // The disabled row leaves the other global keys filled in and still expects {}, so nothing is
    // read past the switch. In the last row 70000 lies above 65535, the largest 16-bit port; cut
    // down to 16 bits it would be 4464, so the expected 3128 shows that the value is dropped and
    // not wrapped.
    const std::vector<ProxyCase> cases = {
        {"agent without a type reads the global keys", ApplicationKind::Agent, 1, kAllProxies,
         global},
        {"type names are case-sensitive", ApplicationKind::Agent, 1,
         allProxiesWith({{"Proxy.ConfigurationType", "perservice"}}), global},
        {"Global", ApplicationKind::Agent, 0,
         allProxiesWith({{"Proxy.ConfigurationType", "Global"}}), global},
        {"PerService, service 1", ApplicationKind::Agent, 1,
         allProxiesWith({{"Proxy.ConfigurationType", "PerService"}}), plain},
        {"PerService, service 0: replication keys, default port", ApplicationKind::Agent, 0,
         allProxiesWith({{"Proxy.ConfigurationType", "PerService"}}), replication},
        {"PerService, another service",
         ApplicationKind::Agent,
         2,
         allProxiesWith({{"Proxy.ConfigurationType", "PerService"}}),
         {}},
        {"server ignores the type", ApplicationKind::Server, 0,
         allProxiesWith({{"Proxy.ConfigurationType", "Global"}}), plain},
        {"common reads the plain keys", ApplicationKind::Other, 7, kAllProxies, plain},
        {"disabled: only the switch is read",
         ApplicationKind::Agent,
         1,
         allProxiesWith({{"Proxy.GlobalEnabled", "false"}}),
         {}},
        {"user without password",
         ApplicationKind::Server,
         1,
         {{"Proxy.Enabled", "1"}, {"Proxy.User", "u"}},
         {"", 3128, true, "u", "", false}},
        {"port beyond 16 bits keeps the default",
         ApplicationKind::Server,
         1,
         {{"Proxy.Enabled", "1"}, {"Proxy.Port", "70000"}, {"Proxy.Address", "p"}},
         {"p", 3128, true, "", "", false}},
    };
    transport_test::TestConfiguration configuration;
    for (const auto& c : cases) {
        const auto config = configuration.make(c.kind, c.settings);
        const auto proxy = readServiceProxyConfig(c.service, *config);
        // A failed row does not stop the loop, so one run shows the state of the whole table; the
        // name tells the rows apart.
        EXPECT_TRUE(sameProxy(proxy, c.expected)) << c.name << ": " << describeProxy(proxy)
                                                  << " instead of " << describeProxy(c.expected);
    }
}

// The keychain's account wins over the settings'; without a keychain the settings' stands.
TEST(ConnectionSettings, ProxyAccountComesFromTheKeychainFirst) {
    // Has to come before the store is used, so that the account written below goes to the
    // in-memory keychain.
    platform_control::useMemorySystemKeychain(true);
    transport_test::TestConfiguration configuration;
    const auto config = configuration.make(ApplicationKind::Agent, kAllProxies);
    {
        // The block ends the life of `store` before the keychain status is changed further down.
        const auto store = getCredentialsStore();
        // Stored under the global proxy kind because an agent without a configuration type reads
        // the global keys; an account of that kind replaces globaluser and globalpass.
        ASSERT_TRUE(store->storeCredentials(credential_kind::kProxyGlobal, "keychainuser",
                                            "keychainpass", ApplicationKind::Agent));
        const auto proxy = readServiceProxyConfig(1, *config);
        EXPECT_EQ(proxy.user, "keychainuser");
        EXPECT_EQ(proxy.password, "keychainpass");
    }
    // From here on the keychain reports that it is not available. The stored account was not
    // removed, so getting the settings' account now shows that the failed lookup is what makes the
    // reader fall back.
    platform_control::setDefaultKeychainStatus(errSecNotAvailable);
    const auto proxy = readServiceProxyConfig(1, *config);
    // The result is already in `proxy`, so the status can go back to 0 before the checks. Tests
    // that run later in the same process would otherwise meet an unavailable keychain.
    platform_control::setDefaultKeychainStatus(0);
    platform_control::useMemorySystemKeychain(true);
    platform_control::useMemorySystemKeychain(false);
    EXPECT_EQ(proxy.user, "globaluser");
    EXPECT_EQ(proxy.password, "globalpass");
}

// Names match exactly, letter case included, so "global" is as unknown as an empty name.
TEST(ConnectionSettings, ProxyConfigurationTypeNames) {
    EXPECT_EQ(proxyConfigurationTypeFromName("PerService"), ProxyConfigurationType::PerService);
    EXPECT_EQ(proxyConfigurationTypeFromName("Global"), ProxyConfigurationType::Global);
    EXPECT_EQ(proxyConfigurationTypeFromName("global"), ProxyConfigurationType::Unknown);
    EXPECT_EQ(proxyConfigurationTypeFromName(""), ProxyConfigurationType::Unknown);
    EXPECT_STREQ(proxyConfigurationTypeName(ProxyConfigurationType::PerService), "PerService");
    // A number the function does not know still gives a readable string, not a null pointer that a
    // caller would have to check for.
    EXPECT_STREQ(proxyConfigurationTypeName(static_cast<ProxyConfigurationType>(9)), "Unknown");
}

// Fills in more than a single request writes; the option bits of a row decide what appears. That
// way a row can also show that something is left out, such as the cookies when the Cookies bit is
// not set. The body is left to the caller.
HttpRequestSettings fullRequestSettings() {
    HttpRequestSettings settings;
    settings.host = "srv.example";
    settings.port = 8443;
    // The blank and the braces become %20, %7B and %7D, while `/`, `?`, `=` and `+` stay, which
    // gives the text of kEscapedPath.
    settings.path = utils::escapeUrl(std::string("/EVENTS/V2/my machine{1}?q=a+b"));
    settings.proxy.user = "u";
    // The colon inside the password is kept: the account is joined to u:p:w, which is dTpwOnc= in
    // Base64, and a reader splits it at the first colon.
    settings.proxy.password = "p:w";
    settings.credential = "tok";
    settings.cookies = {"a=1", "b=2"};
    // Host and Accept clash with headers the builder writes itself. In the POST row the builder's
    // values win, while the row for the other method has no AcceptJson bit and so lets text/plain
    // through. The Host given here appears in no expected text.
    settings.customHeaders = {{"Host", "evil"}, {"Accept", "text/plain"}, {"X-Custom", "1"}};
    // The length of "hello". It is written as given and not measured from the body, so the PUT row
    // announces 5 bytes although it has no body.
    settings.contentLength = 5;
    return settings;
}

// `options` is a combination of HttpRequestOptions bits, and `expected` is the whole message,
// including the body after the empty line where one is sent.
struct RequestCase {
    const char* name;
    std::uint32_t options;
    bool withBody;
    std::string expected;
};

// The table below is built on its first use from within a test, by which time this string has been
// initialised.
const std::string kEscapedPath = "/EVENTS/V2/my%20machine%7B1%7D?q=a+b";

// Where bits compete, the rows fix the winner: Close over KeepAlive, Basic over Bearer, form over
// JSON, http over https. GET and CONNECT drop the body, the length and the connection header even
// when their bits are set. ViaProxy makes the target absolute unless OriginFormTarget is set too.
// Without Http11 the version is 1.0, and headers come out in name order, not in the order of the
// bits.
const std::vector<RequestCase>& requestCases() {
    static const std::vector<RequestCase> cases = {
        {"PUT announces a length without a body", MethodPut | ContentLength, false,
         "PUT " + kEscapedPath +
             " HTTP/1.0\r\nContent-Length: 5\r\nHost: srv.example:8443\r\n\r\n"},
        {"GET carries no connection or length", MethodGet | KeepAlive | ContentLength | AcceptJson,
         true, "GET " + kEscapedPath + " HTTP/1.0\r\nHost: srv.example:8443\r\n\r\n"},
        {"proxy tunnel", MethodConnect | ProxyAuthorization | Http11 | Close | ContentLength, true,
         "CONNECT srv.example:8443 HTTP/1.1\r\nHost: srv.example:8443\r\n"
         "Proxy-Authorization: Basic dTpwOnc=\r\n\r\n"},
        {"POST through a proxy with everything",
         ViaProxy | KeepAlive | Cookies | Http11 | SchemeHttps | MethodPost | BearerAuthorization |
             ContentLength | ContentTypeJson | AcceptJson | CustomHeaders,
         true,
         "POST https://srv.example:8443" + kEscapedPath +
             " HTTP/1.1\r\nAccept: application/json\r\nAuthorization: Bearer tok\r\n"
             "Connection: Keep-Alive\r\nContent-Length: 5\r\nContent-Type: application/json\r\n"
             "Cookie: a=1; b=2\r\nHost: srv.example:8443\r\nProxy-Connection: Keep-Alive\r\n"
             "X-Custom: 1\r\n\r\nhello"},
        {"origin form through a proxy", ViaProxy | Close | KeepAlive | OriginFormTarget | MethodPut,
         false,
         "PUT " + kEscapedPath +
             " HTTP/1.0\r\nConnection: Close\r\nHost: srv.example:8443\r\n"
             "Proxy-Connection: Close\r\n\r\n"},
        {"DELETE with basic over bearer, form over json, http over https",
         ViaProxy | SchemeHttp | SchemeHttps | MethodDelete | BearerAuthorization |
             BasicAuthorization | HostWithoutPort | AcceptDeflate | ContentTypeJson |
             ContentTypeForm,
         false,
         "DELETE http://srv.example:8443" + kEscapedPath +
             " HTTP/1.0\r\nAccept-Encoding: deflate\r\nAuthorization: Basic tok\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nHost: srv.example\r\n\r\n"},
        {"other method is POST", MethodOther | CustomHeaders, false,
         "POST " + kEscapedPath +
             " HTTP/1.0\r\nAccept: text/plain\r\nHost: srv.example:8443\r\nX-Custom: 1\r\n\r\n"},
    };
    return cases;
}

TEST(ConnectionSettings, RequestHeadsByteForByte) {
    for (const auto& c : requestCases()) {
        auto settings = fullRequestSettings();
        // A null pointer means no body. The literal lives as long as the program, so the pointer
        // stays valid for the call.
        settings.body = c.withBody ? "hello" : nullptr;
        EXPECT_EQ(prepareHttpRequest(settings, c.options), c.expected) << c.name;
    }
}

TEST(ConnectionSettings, ProxyAuthorizationIsWrittenForAnEmptyAccount) {
    HttpRequestSettings settings;
    settings.host = "h";
    settings.port = 1;
    EXPECT_EQ(
        prepareHttpRequest(settings, MethodConnect | ProxyAuthorization | SchemeHttp),
        "CONNECT http://h:1 HTTP/1.0\r\nHost: h:1\r\nProxy-Authorization: Basic Og==\r\n\r\n");
}

// Python's own request reader takes every head apart as we meant it: method, target, version,
// each header and the body.
TEST(ConnectionSettings, PythonsRequestParserReadsOurRequests) {
    // One Python process handles all requests, one to a line. They travel as hex so that the line
    // breaks inside a request cannot be taken for the end of the input line.
    std::string input;
    std::vector<std::string> expected;
    for (const auto& c : requestCases()) {
        auto settings = fullRequestSettings();
        settings.body = c.withBody ? "hello" : nullptr;
        const std::string request = prepareHttpRequest(settings, c.options);
        input += test_support::hexOf(request) + "\n";

        // The text Python should report is cut out of the table's expected message, so the two
        // tests cannot drift apart.
        const auto headEnd = c.expected.find("\r\n\r\n");
        const auto lineEnd = c.expected.find("\r\n");
        std::string line = c.expected.substr(0, lineEnd);
        std::string description = "REQUEST " + line + "\n";
        std::size_t at = lineEnd + 2;
        // headEnd is the line break that ends the last header, so headEnd + 2 is the start of the
        // empty line, and the loop stops there. Without headers lineEnd equals headEnd and the
        // loop is skipped.
        while (at < headEnd + 2) {
            const auto end = c.expected.find("\r\n", at);
            description += "HEADER " + c.expected.substr(at, end - at) + "\n";
            at = end + 2;
        }
        description += "BODY " + c.expected.substr(headEnd + 4);
        expected.push_back(description);
    }
    // Reader leaves out the base constructor, which would serve a socket, and sets up just the
    // streams and the request line that parse_request needs. A refused request is kept in
    // `failure` and printed as ERROR. Bytes beyond Content-Length are printed as TRAILING, which
    // makes the comparison fail. The parts are joined with 0x1f so that each request stays on one
    // output line.
    const auto lines = test_support::runPython(
        R"(import io, sys, http.server
class Reader(http.server.BaseHTTPRequestHandler):
    def __init__(self, data):
        self.rfile = io.BytesIO(data)
        self.wfile = io.BytesIO()
        self.failure = None
        self.raw_requestline = self.rfile.readline(65537)
    def send_error(self, code, message=None, explain=None):
        self.failure = (code, message)
    def log_message(self, *args):
        pass
for line in sys.stdin.read().split():
    reader = Reader(bytes.fromhex(line))
    if not reader.parse_request():
        print('ERROR', reader.failure)
        continue
    parts = ['REQUEST %s %s %s' % (reader.command, reader.path, reader.request_version)]
    parts += ['HEADER %s: %s' % item for item in reader.headers.items()]
    length = int(reader.headers.get('Content-Length', '0'))
    parts.append('BODY ' + reader.rfile.read(length).decode())
    rest = reader.rfile.read()
    if rest:
        parts.append('TRAILING ' + rest.hex())
    print('\x1f'.join(parts))
)",
        input);
    // Has to stop the test on a mismatch, because the loop uses one index for the output, the
    // expectations and the case table.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string got = lines[i];
        std::replace(got.begin(), got.end(), '\x1f', '\n');
        EXPECT_EQ(got, expected[i]) << requestCases()[i].name;
    }
}

TEST(ConnectionSettings, HeaderHelpers) {
    http::RequestHead head;
    setHeader(head, "Host", "a");
    setHeader(head, "host", "b");
    // Replaces the "Host" entry only. Names are compared with their case, so "host" stays a header
    // of its own with the value b.
    setHeader(head, "Host", "c");
    EXPECT_EQ(head.headers, (std::map<std::string, std::string>{{"Host", "c"}, {"host", "b"}}));

    std::multimap<std::string, std::string> headers{{"Cookie", "old=1"}};
    // An empty list adds no header at all; a list of two adds a single header with the pairs
    // joined by "; " and leaves the old one in place.
    addCookieHeader(headers, {});
    EXPECT_EQ(headers.size(), 1u);
    addCookieHeader(headers, {"a=1", "b=2"});
    EXPECT_EQ(headers.count("Cookie"), 2u);
    // A multimap keeps equal keys in the order they were inserted, so the entry just before end()
    // is the new one.
    EXPECT_EQ(std::prev(headers.end())->second, "a=1; b=2");

    EXPECT_STREQ(contentTypeName(1), "application/json");
    EXPECT_STREQ(contentTypeName(0), "");
}

}  // namespace
