/*
 * Checks the pkgid reader, the product parameters written for a request, and the connector that
 * maps plugin ids to Unix socket paths, using real files and sockets in a temporary directory.
 * Tests start from one complete member list, replace or drop members, write the result as `pkgid`
 * and load it. Failures are observed through captured standard error, the last error code and a
 * recording event log installed in a global pointer. A load marks a connector as loaded and later
 * loads are refused until `clear()`, so tests use a fresh connector or clear it. The process-wide
 * connector has to be left empty, because another test expects it to know no socket.
 */
#include "endpoint/framework/Pkgid.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ClientRozereded.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/SLoopSocket.h"
#include "endpoint/framework/SocketCreation.h"
#include "legacy/norvjson/Writer.h"
#include "legacy/platform/OsLastError.h"
#include "support/PythonOracle.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A complete product description, member by member as JSON text.
Members completePkgid() {
    // Values are raw JSON, so strings carry their own quotes. `ce_product` is the one member whose
    // whole value is `nes`, which lets a test tell where `productPair.product` comes from. The
    // connect tests rely on the `s1.sock` entry under `daemons`.
    return {
        {"product_info", R"("Norv Endpoint Security")"},
        {"product_info_short", R"("NES")"},
        {"copyright", R"("(c) Norv")"},
        {"bug_url", R"("https://bugs.example/")"},
        {"help_url", R"("https://help.example/")"},
        {"ce_product", R"("nes")"},
        {"package_format_extension", R"("pkg")"},
        {"product_name", R"("Norv Endpoint")"},
        {"andvar_identification_tag", R"("NES-MAC")"},
        {"andvar_app_type", R"("mac")"},
        {"product_website", R"("https://www.example/")"},
        {"product_domain", R"("example")"},
        {"app_id", R"("com.example.nes")"},
        {"product_category", R"("desktop")"},
        {"product_provider", R"("Norv")"},
        {"product_vendor", R"("Norv Inc")"},
        {"product_extended_codes", R"([1, 2])"},
        {"product_additional_codes", R"({"a": 1})"},
        {"daemons_group", R"("root")"},
        {"supported_features", R"(["x"])"},
        {"product_features", R"({"f": true})"},
        {"daemons", R"({"nconnd": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "s1.sock"}}}})"},
        {"agents", R"({})"},
        {"paths", R"({"varrun_dir": "/var/run/p"})"},
        {"langs", R"(["en"])"},
        {"version", R"([12, 0, 3, 45])"},
    };
}

// Works on a copy, so calls can be nested and the caller's list stays as it was. An existing
// member keeps its position; an unknown name is appended at the end.
Members with(Members members, const std::string& name, const std::string& json) {
    for (auto& [key, value] : members) {
        if (key == name) {
            value = json;
            return members;
        }
    }
    members.emplace_back(name, json);
    return members;
}

// A name that is not in the list leaves the copy unchanged, so a misspelt name would silently test
// the complete file.
Members without(Members members, const std::string& name) {
    std::erase_if(members, [&](const auto& member) { return member.first == name; });
    return members;
}

// Nothing is escaped or checked, which is what lets tests insert wrong values. Members {a, 1} and
// {b, 2} become an object with `"a": 1,` and `"b": 2` on lines of their own.
std::string documentOf(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // The text holds just the opening brace before the first member, so size 1 means no comma
        // yet.
        text += (text.size() > 1 ? ",\n\"" : "\n\"") + key + "\": " + value;
    }
    return text + "\n}\n";
}

// Records the formatted texts a framework component reports.
class RecordingEventLog final : public EventLogBase {
public:
    void log(std::uint32_t, std::uint32_t, const EventLogArgBase&, const EventLogArgBase&,
             const EventLogArgBase&, const EventLogArgBase&, const EventLogArgBase&,
             const EventLogArgBase&, const EventLogArgBase&) override {}
    // Keeps the format string as passed and leaves the variadic arguments unread, so tests compare
    // the message before any expansion. Reports made through `log` leave no trace in `texts`.
    void logFormatted(std::uint32_t, const char* format, ...) override { texts.push_back(format); }
    std::vector<std::string> texts;
};

class PkgidTest : public ::testing::Test {
protected:
    // The global points into this fixture, so TearDown has to reset it before `eventLog_` is
    // destroyed.
    void SetUp() override { frameworkEventLog = &eventLog_; }
    void TearDown() override { frameworkEventLog = nullptr; }

    void writePkgid(const Members& members) { writePkgidText(documentOf(members)); }
    void writePkgidText(const std::string& text) {
        test_support::writeFile(dir_.path() / "pkgid", text);
    }
    std::string directory() const { return dir_.path().string(); }
    std::string pkgidPath() const { return (dir_.path() / "pkgid").string(); }

    // Loads and returns what the reader wrote to the standard error stream.
    std::string loadCapturingErrors(PkgidInfoPtr& info) {
        // GoogleTest allows one stderr capture at a time, so nothing between here and the matching
        // Get call may start another or leave early.
        testing::internal::CaptureStderr();
        // Assigning replaces the record from an earlier load, so after a failed load `info` is
        // empty even if the caller passed in a filled one.
        info = loadPkgidInfo(directory().c_str());
        return testing::internal::GetCapturedStderr();
    }

    test_support::TempDir dir_;
    RecordingEventLog eventLog_;
};

TEST_F(PkgidTest, ACompleteFileFillsTheRecord) {
    writePkgid(with(with(completePkgid(), "version", "[7, 1, 2, 3]"), "product_category",
                    R"("server_file")"));
    PkgidInfoPtr info;
    EXPECT_EQ(loadCapturingErrors(info), "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->versionText, "7.1.2.3");
    EXPECT_EQ(info->version[0], 7);
    EXPECT_EQ(info->version[3], 3);
    EXPECT_EQ(info->product_category, 0x80004U);
    EXPECT_EQ(info->product_info, "Norv Endpoint Security");
    EXPECT_EQ(info->bug_url, "https://bugs.example/");
    EXPECT_EQ(info->help_url, "https://help.example/");
    EXPECT_EQ(info->app_id, "com.example.nes");
    EXPECT_EQ(info->product_vendor, "Norv Inc");
    EXPECT_EQ(info->daemons_group, 0);
    EXPECT_TRUE(info->product_extended_codes.is_array());
    // The argument is the fallback for a missing value. It differs from the expected 1, so the
    // check passes only if the member was really read.
    EXPECT_EQ(info->product_additional_codes["a"].get_int(0), 1);
    EXPECT_TRUE(info->daemons.is_object());
    EXPECT_EQ(std::string(info->paths["varrun_dir"].get_string("").c_str()), "/var/run/p");
    EXPECT_EQ(info->langs.size(), 1U);
    EXPECT_EQ(info->productPair.product, "nes");
    EXPECT_EQ(info->productPair.version, "7.1.2.3");
    EXPECT_TRUE(eventLog_.texts.empty());
}

TEST_F(PkgidTest, OptionalMembersMayBeMissingOrOfAnotherKind) {
    Members members = without(without(completePkgid(), "help_url"), "product_additional_codes");
    members = with(with(members, "langs", "{}"), "product_extended_codes", R"("none")");
    // 4294967295 has all 32 bits set and reads back as -1; 2147483648 has just the top bit set and
    // reads back as -2147483648. An unknown group name does not stop the load and yields 0, the
    // same value `root` gives.
    members = with(with(members, "daemons_group", R"("no-such-group-here")"), "version",
                   "[-1, 4294967295, 2147483648, 0]");
    writePkgid(members);
    PkgidInfoPtr info;
    EXPECT_EQ(loadCapturingErrors(info), "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->help_url, "");
    EXPECT_TRUE(info->product_additional_codes.is_undefined());
    EXPECT_TRUE(info->product_extended_codes.is_undefined());
    EXPECT_TRUE(info->langs.is_undefined());
    EXPECT_EQ(info->daemons_group, 0);
    EXPECT_EQ(info->versionText, "-1.-1.-2147483648.0");  // low 32 bits of each
    // Just the missing `product_additional_codes` is reported here. The missing `help_url`, the
    // two members of the wrong kind and the unknown group pass without a formatted message.
    EXPECT_EQ(eventLog_.texts,
              std::vector<std::string>{"Cannot parse pkgid member 'product_additional_codes'"});
}

TEST_F(PkgidTest, AWrongMemberStopsTheReaderWithItsReason) {
    struct Case {
        const char* member;
        const char* json;  // null: left out
        const char* reason;
    };
    // The version needs four whole numbers. 4294967296 is 2^32, one more than the 4294967295
    // accepted in the test above. Unlike `langs`, which is merely left undefined when its kind is
    // wrong, a wrong kind of `daemons` or `product_features` ends the load.
    const Case cases[] = {
        {"version", "[7, 1, 2]", "version"},
        {"version", R"([7, 1, 2, "3"])", "version"},
        {"version", "[7, 1, 2, 4294967296]", "version"},
        {"version", "[7, 1, 2, 3.5]", "version"},
        {"version", nullptr, "version"},
        {"product_category", R"("laptop")", "unknown product_category from pkgid"},
        {"product_category", nullptr, "unknown product_category from pkgid"},
        {"bug_url", R"("")", "bug_url"},
        {"bug_url", nullptr, "bug_url"},
        {"ce_product", nullptr, "ce_product"},
        {"daemons_group", R"("")", "daemons_group"},
        {"daemons", R"("nconnd")", "daemons"},
        {"paths", nullptr, "paths"},
        {"product_features", "[]", "product_features"},
    };
    for (const Case& c : cases) {
        writePkgid(c.json != nullptr ? with(completePkgid(), c.member, c.json)
                                     : without(completePkgid(), c.member));
        PkgidInfoPtr info;
        const std::string errors = loadCapturingErrors(info);
        EXPECT_FALSE(info) << c.member;
        // Compares the complete output, so a second message or a different first complaint fails
        // the case too.
        EXPECT_EQ(errors, "Cannot parse " + pkgidPath() + ": " + c.reason + "\n") << c.member;
    }
}

TEST_F(PkgidTest, AFileThatCannotBeReadOrIsNotJsonGivesNone) {
    PkgidInfoPtr info;
    // Nothing has been written to the directory yet, so opening the file is what fails here.
    EXPECT_EQ(loadCapturingErrors(info),
              "Cannot open file " + pkgidPath() + ": No such file or directory\n");
    EXPECT_FALSE(info);

    for (const char* text : {"", "{\"product_info\": ", "[1, 2"}) {
        writePkgidText(text);
        EXPECT_EQ(loadCapturingErrors(info), "Bad format of " + pkgidPath() + "\n") << text;
        EXPECT_FALSE(info);
    }
    writePkgidText("[1, 2]");  // JSON, but not an object
    // An array parses, so the complaint moves from the format to a member: `product_info` is the
    // first one found missing.
    EXPECT_EQ(loadCapturingErrors(info), "Cannot parse " + pkgidPath() + ": product_info\n");
    EXPECT_FALSE(loadPkgidInfo(nullptr));
}

TEST_F(PkgidTest, ProductParamsReadBackAsJson) {
    norvjson::writer<char> writer(norvjson::writer<char>::root_object, true);
    // The product name contains quotes to check escaping. The call leaves the `params` object
    // open, which is why `transaction`, written afterwards, ends up inside it and not beside
    // `method`.
    writeProductParams(ProductPair{"nes \"beta\"", "7.1.2.3"}, writer, "_CE.rpc_api.get");
    writer.writeValue("transaction", 5);
    const std::string text = writer.str();
    // An independent parser reads the text back, and keys are sorted on output, so the test does
    // not depend on member order or spacing.
    const std::string script =
        "import json, sys\n"
        "d = json.loads(sys.stdin.read())\n"
        "print(sorted(d.keys()))\n"
        "print(d['method'])\n"
        "print(json.dumps(d['params'], sort_keys=True))\n";
    const auto lines = test_support::runPython(script, text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "['method', 'params']", "_CE.rpc_api.get",
                         R"({"product": "nes \"beta\"", "transaction": 5, "version": "7.1.2.3"})"}))
        << text;
}

// ---- connectors ----

class ClientRozerededTest : public PkgidTest {
protected:
    // `base` is only the prefix for relative socket paths; the `pkgid` file itself is read from
    // the fixture's directory.
    bool load(const Members& members, const char* base, bool lenient) {
        writePkgid(members);
        return connector_.loadSocketPaths(base, directory().c_str(), lenient);
    }
    static Members withDaemons(const std::string& daemons) {
        return with(completePkgid(), "daemons", daemons);
    }

    ClientRozereded connector_;
};

TEST_F(ClientRozerededTest, SocketPathsRelativeToTheBaseOrAbsolute) {
    for (const char* base : {"/var/run/p", "/var/run/p/"}) {
        ClientRozereded fresh;
        // Each round needs an unloaded connector, since a loaded one refuses another load. Both
        // bases must give the same path, so a slash is added only when the base lacks one.
        std::swap(connector_, fresh);
        EXPECT_FALSE(connector_.getSocketPath(PLUGIN_ID_UNCONND));
        ASSERT_TRUE(load(withDaemons(R"({
            "nconnd": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "s1.sock"}}},
            "other": {"name": "no sockets"},
            "agent": {"unix_socks": {"PLUGIN_ID_UHV": {"path": "/tmp/s2", "mode": 420}}}})"),
                         base, true))
            << base;
        EXPECT_EQ(connector_.getSocketPath(PLUGIN_ID_UNCONND), "/var/run/p/s1.sock") << base;
        EXPECT_EQ(connector_.getSocketPath(PLUGIN_ID_UHV), "/tmp/s2");
        EXPECT_FALSE(connector_.getSocketPath(0x1234));
        EXPECT_EQ(connector_.getPkgidInfo(nullptr)->productPair.product, "nes");
    }
}

TEST_F(ClientRozerededTest, UnknownPluginsAreSkippedWhenLenientAndFailWhenStrict) {
    // The unknown plugin stands before the known one. A lenient load has to go past it to find
    // `s1.sock`, while a strict load fails with no path stored.
    const Members members = withDaemons(R"({"d": {"unix_socks": {
        "PLUGIN_ID_UNOSUCH": {"path": "x.sock"},
        "PLUGIN_ID_UNCONND": {"path": "s1.sock"}}}})");
    EXPECT_TRUE(load(members, "/b", true));
    EXPECT_EQ(connector_.getSocketPath(PLUGIN_ID_UNCONND), "/b/s1.sock");

    ClientRozereded strict;
    writePkgid(members);
    EXPECT_FALSE(strict.loadSocketPaths("/b", directory().c_str(), false));
    // `loaded()` says that the file was read, not that every socket entry was accepted.
    EXPECT_TRUE(strict.loaded());
    EXPECT_FALSE(strict.getSocketPath(PLUGIN_ID_UNCONND));

    // The process-wide connector has no lenient load; it is left empty again for the others.
    struct Emptied {
        // Running in a destructor, this also covers an early return from the test. The connect
        // test below expects the shared connector to have no path for `PLUGIN_ID_UHV`.
        ~Emptied() { clientRozereded.clear(); }
    } emptied;
    EXPECT_FALSE(clientRozereded.loadSocketPaths("/b", directory().c_str()));
    EXPECT_TRUE(clientRozereded.loaded());
    EXPECT_FALSE(clientRozereded.getSocketPath(PLUGIN_ID_UNCONND));
    EXPECT_FALSE(clientRozereded.getSocketPath(PLUGIN_ID_UHV));

    // The same connector takes a table whose every entry is known.
    clientRozereded.clear();
    // The `clear()` before this is required: the failed load left the connector loaded, and it
    // would refuse this one.
    writePkgid(withDaemons(R"({"d": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "s1.sock"}}}})"));
    EXPECT_TRUE(clientRozereded.loadSocketPaths("/b", directory().c_str()));
    EXPECT_EQ(clientRozereded.getSocketPath(PLUGIN_ID_UNCONND), "/b/s1.sock");
}

TEST_F(ClientRozerededTest, BadEntriesFailTheLoadKeepingWhatCameBefore) {
    // A value that is not an object, an empty path and an empty plugin name. All three fail
    // although the load is lenient: leniency covers unknown plugin names, not malformed entries.
    for (const char* entry : {R"("PLUGIN_ID_UHV": "x.sock")", R"("PLUGIN_ID_UHV": {"path": ""})",
                              R"("": {"path": "x.sock"})"}) {
        ClientRozereded connector;
        writePkgid(withDaemons(
            std::string(R"({"d": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "s1.sock"}, )") +
            entry + "}}}"));
        EXPECT_FALSE(connector.loadSocketPaths("/b", directory().c_str(), true)) << entry;
        EXPECT_EQ(connector.getSocketPath(PLUGIN_ID_UNCONND), "/b/s1.sock") << entry;
    }
}

TEST_F(ClientRozerededTest, TheLaterDaemonWinsAndASecondLoadChangesNothing) {
    ASSERT_TRUE(load(withDaemons(R"({
        "first": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "one.sock"}}},
        "second": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "two.sock"}}}})"),
                     "/b", true));
    EXPECT_EQ(connector_.getSocketPath(PLUGIN_ID_UNCONND), "/b/two.sock");

    // The file is still valid; the load is refused because one has already been done, and the new
    // base has no effect until `clear()`.
    EXPECT_FALSE(connector_.loadSocketPaths("/other", directory().c_str(), true));
    EXPECT_EQ(connector_.getSocketPath(PLUGIN_ID_UNCONND), "/b/two.sock");

    connector_.clear();
    EXPECT_FALSE(connector_.loaded());
    EXPECT_FALSE(connector_.getSocketPath(PLUGIN_ID_UNCONND));
    EXPECT_TRUE(connector_.loadSocketPaths("/other", directory().c_str(), true));
    EXPECT_EQ(connector_.getSocketPath(PLUGIN_ID_UNCONND), "/other/two.sock");
}

TEST_F(ClientRozerededTest, AMissingFileIsReportedAndTriedAgainLater) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(connector_.loadSocketPaths("/b", directory().c_str(), true));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Installation damaged: Cannot open file " + directory() + "/pkgid\n"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(connector_.loaded());
    // No `clear()` is needed here, because a file that could not be opened leaves the connector
    // unloaded.
    EXPECT_TRUE(load(completePkgid(), "/b", true));
}

TEST_F(ClientRozerededTest, ConnectWithoutASocketPathIsCode51) {
    // Resets the code so that 51 can only come from the connect that follows.
    OsSetLastErrorCode(0);
    EXPECT_EQ(connector_.connect(PLUGIN_ID_UNCONND, 100), nullptr);
    EXPECT_EQ(OsGetLastError(), 51U);
    EXPECT_EQ(clientRozereded.connect(PLUGIN_ID_UHV, 100), nullptr);
    EXPECT_EQ(OsGetLastError(), 51U);
}

TEST_F(ClientRozerededTest, ConnectReachesAListeningPlugin) {
    const std::string socketPath = (dir_.path() / "s1.sock").string();
    const int listening = create_unix_socket(socketPath.c_str(), 0600, kSocketReportLevel);
    ASSERT_NE(listening, -1);
    // The fixture's directory serves as base, so the relative `s1.sock` of the complete file
    // resolves to the socket created above.
    ASSERT_TRUE(load(completePkgid(), directory().c_str(), true));

    const auto socket = Ref<SLoopSocket>::adopt(connector_.connect(PLUGIN_ID_UNCONND, 1000));
    ASSERT_TRUE(socket);
    // A Unix stream connect completes once it is queued in the backlog, so one thread can connect
    // first and accept afterwards.
    const int accepted = accept(listening, nullptr, nullptr);
    ASSERT_NE(accepted, -1);
    ASSERT_EQ(write(accepted, "pong", 4), 4);
    socket->descriptor()->queueOutput("ping", 4);  // leaves during the wait
    EXPECT_EQ(socket->waitForData(2000), 1);
    char request[4];
    // This read blocks, so it depends on the wait above having sent the queued `ping`.
    ASSERT_EQ(read(accepted, request, sizeof request), 4);
    EXPECT_EQ(std::string(request, 4), "ping");
    close(accepted);
    close(listening);

    // Nobody listens any more: the path is there, the connect is refused.
    OsSetLastErrorCode(0);
    // Closing a listening Unix socket does not remove its path, so the error is a refusal and not
    // a missing file.
    EXPECT_EQ(connector_.connect(PLUGIN_ID_UNCONND, 100), nullptr);
    EXPECT_EQ(OsGetLastError(), OsErrnoToErrorCode(ECONNREFUSED));
}

TEST_F(ClientRozerededTest, AFullBacklogIsAFailedConnectNotOneInProgress) {
    const std::string socketPath = (dir_.path() / "s1.sock").string();
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Nobody accepts, so waiting connections pile up. How many fit with a backlog of 0 is up to
    // the kernel, hence a loop that tries until one fails, bounded at 16 attempts.
    ASSERT_EQ(listen(listening, 0), 0);
    ASSERT_TRUE(load(completePkgid(), directory().c_str(), true));

    std::vector<Ref<SLoopSocket>> connected;
    bool refused = false;
    for (int attempt = 0; attempt < 16 && !refused; ++attempt) {
        auto socket = Ref<SLoopSocket>::adopt(connector_.connect(PLUGIN_ID_UNCONND, 200));
        if (!socket) {
            refused = true;
            EXPECT_EQ(OsGetLastError(), 16U);
            break;
        }
        // Whatever connect hands out must really be connected.
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        // `getpeername` fails on a socket that is not connected, so this catches a connect that
        // returned a socket too early.
        EXPECT_EQ(
            getpeername(socket->descriptor()->fd(), reinterpret_cast<sockaddr*>(&peer), &length),
            0);
        // Holding the references keeps the earlier connections open while further attempts fill
        // the backlog.
        connected.push_back(std::move(socket));
    }
    EXPECT_TRUE(refused);
    connected.clear();
    close(listening);
}

}  // namespace
