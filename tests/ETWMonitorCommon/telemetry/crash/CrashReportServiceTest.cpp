// Crash dumps sent for real: the form sender and the socket transport against a python3 fake
// service on 127.0.0.1 (TLS with the test CA, or plain HTTP) that parses each request with the
// email package, undoes the scrambled fields, and gunzips and hashes the file with gzip and
// hashlib. Also the service settings, the uploader the start-up gets, and the machine GUID.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/CloudForm.h"
#include "ETWMonitorCommon/telemetry/crash/CrashDumpUpload.h"
#include "ETWMonitorCommon/telemetry/crash/CrashHandler.h"
#include "ETWMonitorCommon/telemetry/crash/CrashReportSender.h"
#include "ETWMonitorCommon/telemetry/crash/CrashReportTransport.h"
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"
#include "ETWMonitorCommon/telemetry/crash/MachineGuid.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "legacy/ScrambledFile.h"
#include "support/Eventually.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"
#include "support/TestPaths.h"

namespace {

using namespace std::chrono_literals;

// The pointer is itself volatile, so the compiler cannot assume its value and drop or replace the
// store. Without the attributes a sanitizer could report the null store before the real SIGSEGV
// reaches the crash handler.
__attribute__((noinline, no_sanitize("address", "undefined"))) void crashServiceStoreThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Two lower-case digits a byte, and "-" for no bytes, so an empty value still takes up a place in
// a space-separated line or an argument list. The cast keeps each byte in the range 0 to 255.
std::string crashServiceHex(const std::string& bytes) {
    std::string hex;
    for (const char c : bytes) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return hex.empty() ? "-" : hex;
}

// The inverse of crashServiceHex: "-" gives an empty string and "4142" gives "AB". A last digit
// without a partner is ignored, and text that is not hex makes std::stoi throw, which fails the
// test.
std::string crashServiceUnhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

struct CrashServiceField {
    std::string name;
    std::string fileName;  // empty for none
    std::string value;
};

// One request as the fake service saw it.
struct CrashServiceRequest {
    std::string target;
    std::string host;
    std::vector<CrashServiceField> fields;
    // Kept as the decimal text the service wrote; the test converts it when it compares it with
    // the size attribute.
    std::string fileSize;
    std::string fileSha1;
    // Left in hex, with "-" for an empty dump, so it compares directly with crashServiceHex of the
    // original.
    std::string fileGunzipHex;
    // What the service wrote on an "error" line; the tests print it when the field names are
    // wrong.
    std::string error;

    // Keeps the order of arrival, duplicates included, because the tests check the order of the
    // fields too.
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& field : fields) {
            names.push_back(field.name);
        }
        return names;
    }
    // Returns the first field of that name. The marker keeps an absent field apart from one that
    // was sent empty.
    std::string value(const std::string& name) const {
        for (const auto& field : fields) {
            if (field.name == name) {
                return field.value;
            }
        }
        return "<missing>";
    }
};

// Runs the python service as a child process and talks to it through a work folder: plan() writes
// the replies there, and the child's record of requests and byte counts is read back from it.
class CrashReportService {
public:
    // Members are initialised in the order of their declaration, so the folder exists before the
    // child starts, and the child has started before its first output line is read as the port.
    // That read also holds the constructor back until the service has announced itself.
    explicit CrashReportService(bool plain)
        : child_(arguments(dir_.path().string(), plain)),
          port_(static_cast<std::uint16_t>(std::stoi(child_.readLine()))) {}

    std::uint16_t port() const { return port_; }
    // Sets the replies for the next exchange and drops the records of the last one, so later reads
    // cover this plan alone. Call it while no request is under way, or that request's record may
    // be lost.
    void plan(const std::string& json) {
        test_support::writeFile(dir_.path() / "reply.json", json);
        // The overload with an error code does not throw, and a file that was never written is no
        // failure here.
        std::error_code ignored;
        std::filesystem::remove(dir_.path() / "requests.txt", ignored);
        std::filesystem::remove(dir_.path() / "sent.txt", ignored);
    }
    // Per ended connection of a raw reply, the bytes of the reply it took.
    std::vector<std::uint64_t> sentCounts() const {
        return test_support::readCounts(dir_.path() / "sent.txt");
    }
    std::vector<CrashServiceRequest> requests() const {
        std::vector<CrashServiceRequest> requests;
        const auto path = dir_.path() / "requests.txt";
        // The record file is absent until a request arrives, so a missing file means an empty
        // list.
        if (!std::filesystem::exists(path)) {
            return requests;
        }
        for (const std::string& line : test_support::splitLines(test_support::readFile(path))) {
            const std::size_t space = line.find(' ');
            const std::string word = line.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            // Opens a new record. The lines after it are added to the last one, so each request's
            // block must begin with this word.
            if (word == "request") {
                requests.emplace_back();
                continue;
            }
            CrashServiceRequest& request = requests.back();
            if (word == "target") {
                request.target = rest;
            } else if (word == "host") {
                request.host = rest;
            } else if (word == "field") {
                // Split from the right, because hex and "-" contain no space while a name might.
                // "key - 41" has its last spaces at 5 and 3, which gives the name "key", no file
                // name and the value "A".
                const std::size_t last = rest.rfind(' ');
                const std::size_t before = rest.rfind(' ', last - 1);
                request.fields.push_back(
                    {rest.substr(0, before),
                     crashServiceUnhex(rest.substr(before + 1, last - before - 1)),
                     crashServiceUnhex(rest.substr(last + 1))});
            } else if (word == "file_size") {
                request.fileSize = rest;
            } else if (word == "file_sha1") {
                request.fileSha1 = rest;
            } else if (word == "file_gunzip") {
                request.fileGunzipHex = rest;
            } else if (word == "error") {
                request.error = rest;
            }
        }
        return requests;
    }

private:
    // Static, because it runs in the initialiser list before child_ and port_ exist.
    static std::vector<std::string> arguments(const std::string& work, bool plain) {
        // The child gets the key, mask and addend the library itself uses, so it can undo the
        // scrambling without a copy of these values that could drift apart.
        const ScrambleConstants constants = GetScrambleConstants();
        std::vector<std::string> list = {test_support::kPython,
                                         test_support::dataPath("crash/crash_report_service.py"),
                                         work,
                                         test_support::tlsFixturesDir(),
                                         crashServiceHex(cloudFormScrambleKey()),
                                         std::to_string(constants.mask),
                                         std::to_string(constants.addend)};
        // An optional last argument: without it the service speaks TLS.
        if (plain) {
            list.emplace_back("plain");
        }
        return list;
    }

    // Must stay ahead of child_: the child works in this folder from its start, and the reverse
    // order of destruction keeps the folder until the child is gone.
    test_support::TempDir dir_;
    transport_test::LoopbackChild child_;
    std::uint16_t port_;
};

// Trusts the test CA and nothing else, since the system's roots are not loaded. A missing CA file
// throws here instead of surfacing later as a failed handshake.
std::shared_ptr<boost::asio::ssl::context> crashServiceTrust() {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->load_verify_file(test_support::tlsFixturesDir() + "/ca.pem");
    return context;
}

class CrashReportServiceTest : public ::testing::Test {
protected:
    // The two services start once for the suite, since each is a separate process. They keep their
    // state between tests, so a test has to call plan() before it relies on replies or records.
    static void SetUpTestSuite() {
        tlsService_ = new CrashReportService(false);
        plainService_ = new CrashReportService(true);
    }
    static void TearDownTestSuite() {
        delete tlsService_;
        delete plainService_;
        tlsService_ = plainService_ = nullptr;
    }

    CrashReportServiceTest() {
        std::filesystem::create_directories(dumps());
        std::filesystem::create_directories(temporary());
        // Sends the uploader's compressed files to a folder of this test, which the tests then
        // expect to be empty.
        environment_.set("TMPDIR", temporary().string() + "/");
    }
    std::filesystem::path dumps() const { return dir_.path() / "Diagnostics"; }
    std::filesystem::path temporary() const { return dir_.path() / "tmp"; }
    // The name is fixed, so a dump kept by one case is overwritten by the next instead of adding a
    // second one to the folder.
    std::filesystem::path writeDump(const std::string& bytes) {
        const auto path = dumps() / "f00d.dmp";
        test_support::writeFile(path, bytes);
        return path;
    }
    // Builds the real sender over the given transport with no configuration, so no settings, such
    // as a proxy, come into play. One of the uploader's minutes lasts 1 ms.
    std::unique_ptr<crash::QuillonDumpUploader> uploaderFor(
        std::shared_ptr<ILegacyTransport> transport, std::uint16_t port) {
        return std::make_unique<crash::QuillonDumpUploader>(
            &reporting_, dumps().string(), kMachine,
            crash::makeCrashReportSender(std::move(transport), {"localhost", port}, nullptr), 1ms);
    }
    std::unique_ptr<crash::QuillonDumpUploader> tlsUploader() {
        return uploaderFor(std::make_shared<crash::CrashReportTransport>(&reporting_, true, nullptr,
                                                                         crashServiceTrust()),
                           tlsService_->port());
    }

    // Handed to the uploader as the machine's name and expected unchanged in the attributes the
    // service reads.
    static constexpr const char* kMachine = "0100A1B2-C3D4-E5F6-0718-293A4B5C6D7E";
    static inline CrashReportService* tlsService_ = nullptr;
    static inline CrashReportService* plainService_ = nullptr;
    test_support::TempDir dir_;
    test_support::ScopedEnvironment environment_;
    RecordingReporting reporting_;
};

// Reply 2 then 4 over TLS: the service reads ten fields in order and the validity field, the
// scrambled ones undone, the key is python's SHA-1 of the gunzipped file, which is the dump
// (binary bytes, line ends and NULs included; and an empty dump), and the dump is removed.
TEST_F(CrashReportServiceTest, DumpCrossesTheServiceAndIsRemovedAfterAcceptance) {
    std::string binary;
    for (int i = 0; i < 70000; ++i) {
        // The first term alone would repeat after 256 bytes; i / 13 shifts the pattern so that the
        // data does not simply cycle. The bytes start 0x00, 0xEF, and the largest product, about
        // 554 million, fits an int.
        binary += static_cast<char>((i * 7919 + i / 13) & 0xFF);
    }
    // Line ends and dashes like those around a multipart boundary, which a careless reader of the
    // form could take for its end.
    binary += "\r\n--\r\n";
    for (const std::string& dump : {binary, std::string()}) {
        SCOPED_TRACE(dump.size());
        tlsService_->plan(R"({"replies": [{"body": "chs_reply=2\r\nchs_sessionid=77\r\n"},)"
                          R"( {"body": "chs_reply=4\r\n"}]})");
        const auto path = writeDump(dump);
        EXPECT_TRUE(tlsUploader()->uploadDumps());
        const auto requests = tlsService_->requests();
        ASSERT_EQ(requests.size(), 2u);
        // These are the uploader's ten fields and chc_valid, which the sender adds behind them.
        const std::vector<std::string> first = {
            "chc_pversion", "chc_sversion", "chc_gmdatetime", "chc_datetime", "datatype", "key",
            "priority",     "sessionid",    "clientcount",    "attributes",   "chc_valid"};
        std::vector<std::string> second = first;
        // Inserted before the last element, so the file comes after the attributes and before
        // chc_valid. That makes it field 10, the index used below.
        second.insert(second.end() - 1, "file");
        EXPECT_EQ(requests[0].names(), first) << requests[0].error;
        EXPECT_EQ(requests[1].names(), second) << requests[1].error;
        for (const auto& request : requests) {
            EXPECT_EQ(request.target, crash::kCrashReportPath);
            // The port is part of the header because the service does not listen on the scheme's
            // default port.
            EXPECT_EQ(request.host, fmt::format("localhost:{}", tlsService_->port()));
            EXPECT_EQ(request.value("chc_pversion"), "6");
            EXPECT_EQ(request.value("chc_sversion"), "64");
            EXPECT_TRUE(std::regex_match(request.value("chc_gmdatetime"),
                                         std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
                << request.value("chc_gmdatetime");
            EXPECT_EQ(request.value("datatype"), "1");
            EXPECT_EQ(request.value("priority"), "19");
            EXPECT_EQ(request.value("clientcount"), "1");
            EXPECT_EQ(request.value("chc_valid"), "1");
        }
        // The first form has no session yet; the second must return the 77 from the first reply.
        EXPECT_EQ(requests[0].value("sessionid"), "0");
        EXPECT_EQ(requests[1].value("sessionid"), "77");
        EXPECT_EQ(requests[1].fields[10].fileName, "Norv Diagnostic file");
        // Both sides are hex, so the empty dump compares as "-" on each.
        EXPECT_EQ(requests[1].fileGunzipHex, crashServiceHex(dump));
        // The key went out with the first form, while the hash was computed by the service from
        // the file in the second. Equality shows that the file delivered is the one announced.
        EXPECT_EQ(requests[0].value("key"), "SHA1:" + requests[1].fileSha1);
        const std::string attributes = requests[0].value("attributes");
        EXPECT_EQ(test_support::splitLines(attributes).size(), 9u) << attributes;
        EXPECT_THAT(attributes,
                    ::testing::HasSubstr(fmt::format("ATTR_00088046=\"{}\"\r\n", kMachine)));
        // The size in the first form's attributes must match the bytes the service counted in the
        // second, which holds only if the file was compressed before the first form went out.
        EXPECT_THAT(attributes,
                    ::testing::HasSubstr(fmt::format("ATTR_0008B03A=\"0x{:08X}\"\r\n",
                                                     std::stoull(requests[1].fileSize))));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::is_empty(temporary()));
    }
}

// What the service answers, and a connection it drops, decide whether the dump stays.
TEST_F(CrashReportServiceTest, RepliesThatKeepOrRemoveTheDump) {
    struct Case {
        const char* name;
        const char* plan;
        bool removed;
        std::size_t requests;
    };
    // Only code 5 removes the dump here. The status 500 case carries that same code and still
    // keeps the dump, so the HTTP status is judged before the body. "2 then 2" scripts one reply
    // and expects two requests, because the service repeats its last one.
    const Case cases[] = {
        {"already sent", R"({"replies": [{"body": "chs_reply=5\r\n"}]})", true, 1},
        {"code 0", R"({"replies": [{"body": "chs_reply=0\r\n"}]})", false, 1},
        {"code 6", R"({"replies": [{"body": "chs_reply=6\r\n"}]})", false, 1},
        {"no code", R"({"replies": [{"body": "chs_exitcode=1\r\n"}]})", false, 1},
        {"status 500", R"({"replies": [{"status": 500, "body": "chs_reply=5\r\n"}]})", false, 1},
        {"2 then 2", R"({"replies": [{"body": "chs_reply=2\r\nchs_sessionid=3\r\n"}]})", false, 2},
        {"dropped", R"({"replies": [{"close": true}]})", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tlsService_->plan(c.plan);
        const auto path = writeDump("MDMP");
        EXPECT_TRUE(tlsUploader()->uploadDumps());
        // The count also shows that a refused or dropped form is not sent again within the call.
        EXPECT_EQ(tlsService_->requests().size(), c.requests);
        EXPECT_EQ(std::filesystem::exists(path), !c.removed);
        EXPECT_TRUE(std::filesystem::is_empty(temporary()));
    }
}

// Nothing listening, or a service whose certificate the roots do not vouch for: the dump
// stays, and the untrusted service never sees the form.
TEST_F(CrashReportServiceTest, TransportFailuresKeepTheDump) {
    // The plan would remove the dump if a form got through, so a dump that stays proves that none
    // did.
    tlsService_->plan(R"({"replies": [{"body": "chs_reply=5\r\n"}]})");
    const auto path = writeDump("MDMP");
    // This context holds no root certificates at all, so the service's chain cannot be verified
    // and the handshake fails before any of the form is sent.
    auto untrusted = std::make_shared<crash::CrashReportTransport>(
        &reporting_, true, nullptr,
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client));
    EXPECT_TRUE(uploaderFor(untrusted, tlsService_->port())->uploadDumps());
    auto trusted = std::make_shared<crash::CrashReportTransport>(&reporting_, true, nullptr,
                                                                 crashServiceTrust());
    // Here the trust is right and the port has no listener, so the failure comes from the
    // connection itself.
    EXPECT_TRUE(uploaderFor(trusted, transport_test::closedLoopbackPort())->uploadDumps());
    EXPECT_TRUE(tlsService_->requests().empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(temporary()));
    EXPECT_THAT(reporting_.messages(),
                ::testing::Contains(::testing::HasSubstr("Error while sending file")));
}

// Plain HTTP only when the settings ask for it; the exchange is the same.
TEST_F(CrashReportServiceTest, PlainSchemeSendsWithoutTls) {
    plainService_->plan(R"({"replies": [{"body": "chs_reply=2\r\nchs_sessionid=9\r\n"},)"
                        R"( {"body": "chs_reply=4\r\n"}]})");
    const auto path = writeDump("plain");
    // False selects plain HTTP, so no TLS context is passed.
    auto transport = std::make_shared<crash::CrashReportTransport>(&reporting_, false, nullptr);
    EXPECT_TRUE(uploaderFor(transport, plainService_->port())->uploadDumps());
    const auto requests = plainService_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].fileGunzipHex, crashServiceHex("plain"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A reply as the transport reads it and hands its body on: the result of the receives (0 once
// the body ended), and the body's bytes in the order they came.
struct CrashReplyTaken {
    int result;
    std::string body;
};

// Sends a POST without a body and collects the reply through a buffer of `piece` bytes. A failed
// connect leaves its code in the result, which skips the loop.
CrashReplyTaken takeCrashReply(crash::CrashReportTransport& transport, std::uint16_t port,
                               std::size_t piece) {
    TransportConnectionSettings target;
    target.host = "localhost";
    target.port = port;
    target.path = crash::kCrashReportPath;
    TransportBodyDescription body;
    body.contentLength = 0;
    TransportHandle* handle = nullptr;
    CrashReplyTaken taken{transport.TransportConnect(legacy_transport::kMethodPost, target, body,
                                                     &handle, nullptr, 10, 0, 0, 0),
                          ""};
    std::vector<char> buffer(piece);
    while (taken.result == 0) {
        // Reset before each call, so a receive that fails without setting it appends nothing.
        std::size_t count = 0;
        taken.result =
            transport.TransportReceive(handle, buffer.data(), buffer.size(), &count, 1, nullptr);
        // Appended before the result is looked at, so bytes delivered together with the end of the
        // body are kept.
        taken.body.append(buffer.data(), count);
    }
    transport.TransportClose(handle);
    // The end of the data is the normal way out of the loop and is reported as 0; other codes pass
    // through unchanged.
    if (taken.result == legacy_transport::kEndOfData) {
        taken.result = 0;
    }
    return taken;
}

// What a reply's bytes make of the body handed on, over TLS and plain HTTP, read whole (the
// service writes it at once, the caller takes up to 4,096 bytes a call) and in small pieces
// (the service writes 5 bytes at a time, the caller takes 7). The body is at most 64 KiB, framed
// by the parser, starting where the parser ended a head whose every line ends in CR LF; over
// TLS one that runs to the end of the connection is whole only with the close notification. A
// length past the limit fails at once, not when the time-out (10 s) ends a wait for the body.
// The service counts what each connection took: what the client read, and what the service's
// send buffer and the client's receive buffer held (a few hundred KiB at most here).
TEST_F(CrashReportServiceTest, TheReplyBodyIsFramedByTheParserAndBounded) {
    // One MiB lies well above what the socket buffers hold and far below the 60,000,000 bytes some
    // cases offer, so it separates a client that stopped early from one that read everything.
    constexpr std::uint64_t kTakenBound = 1024 * 1024;
    // The one result that each malformed, cut short or oversized reply in the table must give.
    constexpr int kBad = 20007;
    // How the service ends the connection after the reply.
    enum class End { Close, CloseNotify, Hold };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // 33 bytes: 11 + 2 for the first line and 18 + 2 for the second. The cases depend on it as
    // Content-Length 33 and as chunk size 21 in hex, so a change here must be carried into them.
    const std::string reply = "chs_reply=2\r\nchs_waitminutes=30\r\n";
    // A named empty string, so that the choice of the expected body below can bind a reference to
    // either operand without copying a body of up to 65,536 bytes.
    const std::string kNoBody;
    // The two results are separate because the same bytes can mean different things with and
    // without TLS.
    struct Case {
        const char* name;
        std::string raw;
        long long fill;  // bytes "a" after raw; -1 until the client closes
        End end;
        int tlsResult;
        int plainResult;
        std::string body;  // when the result is 0
    };
    // The results differ in one case: a body that ends with the connection and has no close
    // notification. Over TLS it may have been cut off and is refused; plain HTTP has no other sign
    // of the end and accepts it. The limit is inclusive: 65,536 bytes pass and 70,000 do not. The
    // chunked case splits the 33 bytes into 14 hex (20) and d hex (13), the second with an
    // extension that must be skipped.
    const Case cases[] = {
        {"well-formed", ok + "Content-Length: 33\r\n\r\n" + reply, 0, End::Close, 0, 0, reply},
        {"ended by the close notification", ok + "Connection: close\r\n\r\n" + reply, 0,
         End::CloseNotify, 0, 0, reply},
        {"ended without the close notification", ok + "Connection: close\r\n\r\n" + reply, 0,
         End::Close, kBad, 0, reply},
        {"a body at the limit", ok + "Content-Length: 65536\r\n\r\n", 65536, End::Close, 0, 0,
         std::string(65536, 'a')},
        {"a 70,000-byte body", ok + "Content-Length: 70000\r\n\r\n", 70000, End::Close, kBad, kBad,
         ""},
        {"60,000,000 announced and sent", ok + "Content-Length: 60000000\r\n\r\n", 60000000,
         End::Close, kBad, kBad, ""},
        {"60,000,000 announced, then nothing", ok + "Content-Length: 60000000\r\n\r\n", 0,
         End::Hold, kBad, kBad, ""},
        {"no length and no end", ok + "\r\n", -1, End::Close, kBad, kBad, ""},
        {"a length cut short", ok + "Content-Length: 40\r\n\r\n" + reply, 0, End::CloseNotify, kBad,
         kBad, ""},
        {"head ended by a bare LF", ok + "Content-Length: 4\r\n\nAAAA\r\n\r\nBBBB", 0, End::Close,
         kBad, kBad, ""},
        {"head ended by a bare CR", ok + "Content-Length: 4\r\rAAAA\r\n\r\nBBBB", 0, End::Close,
         kBad, kBad, ""},
        {"status line ended by a bare LF", "HTTP/1.1 200 OK\nContent-Length: 4\r\n\r\nBODY", 0,
         End::Close, kBad, kBad, ""},
        {"empty lines before the status line", "\r\n\r\n" + ok + "Content-Length: 4\r\n\r\nBODY", 0,
         End::Close, 0, 0, "BODY"},
        {"chunked",
         ok + "Transfer-Encoding: chunked\r\n\r\n14\r\nchs_reply=2\r\nchs_wai\r\nd;x=y\r\n"
              "tminutes=30\r\n\r\n0\r\n\r\n",
         0, End::Close, 0, 0, reply},
        {"chunked, cut short",
         ok + "Transfer-Encoding: chunked\r\n\r\n14\r\nchs_reply=2\r\nchs_wai\r\n", 0,
         End::CloseNotify, kBad, kBad, ""},
        {"chunked past the limit", ok + "Transfer-Encoding: chunked\r\n\r\nffffff\r\n", -1,
         End::Close, kBad, kBad, ""},
        // Codings the reader does not decode: the parser frames these by the end of the
        // connection, and the chunk lines would pass for the body.
        {"chunked and a tab",
         ok + "Transfer-Encoding: chunked\t\r\n\r\n21\r\n" + reply + "\r\n0\r\n\r\n", 0,
         End::CloseNotify, kBad, kBad, ""},
        {"chunked with a parameter",
         ok + "Transfer-Encoding: chunked;x=1\r\n\r\n21\r\n" + reply + "\r\n0\r\n\r\n", 0,
         End::CloseNotify, kBad, kBad, ""},
        {"gzip, chunked",
         ok + "Transfer-Encoding: gzip, chunked\r\n\r\n21\r\n" + reply + "\r\n0\r\n\r\n", 0,
         End::CloseNotify, kBad, kBad, ""},
        {"chunked, spelt in capitals and spaced",
         ok + "Transfer-Encoding:  CHUNKED \r\n\r\n21\r\n" + reply + "\r\n0\r\n\r\n", 0, End::Close,
         0, 0, reply},
    };
    // A service piece of 0 means one write. In the other reading 5 and 7 share no factor, so
    // writes and reads seldom end at the same byte and the reader has to carry its state from call
    // to call.
    const struct {
        const char* name;
        int servicePiece;
        std::size_t callerPiece;
    } readings[] = {{"whole", 0, 4096}, {"in pieces", 5, 7}};
    for (const bool tls : {true, false}) {
        CrashReportService& service = tls ? *tlsService_ : *plainService_;
        // One transport serves all the cases of a scheme, so a refused reply must leave nothing
        // behind that disturbs the next connection.
        crash::CrashReportTransport transport(&reporting_, tls, nullptr,
                                              tls ? crashServiceTrust() : nullptr);
        for (const auto& reading : readings) {
            for (const Case& c : cases) {
                SCOPED_TRACE(
                    fmt::format("{}, {}, {}", tls ? "TLS" : "plain", reading.name, c.name));
                // The raw reply travels as hex because it holds CR and LF, which JSON strings do
                // not allow unescaped. Doubled braces are fmt's way to write a single one, and the
                // booleans come out as true and false, as JSON wants them.
                service.plan(fmt::format(
                    R"({{"replies": [{{"raw": "{}", "fill": {}, "piece": {}, "close_notify": {},)"
                    R"( "hold": {}}}]}})",
                    crashServiceHex(c.raw), c.fill, reading.servicePiece, c.end == End::CloseNotify,
                    c.end == End::Hold));
                const auto start = std::chrono::steady_clock::now();
                const CrashReplyTaken taken =
                    takeCrashReply(transport, service.port(), reading.callerPiece);
                // Half of the 10 s time-out given to the connect, so a reply that was refused only
                // because the wait ran out would fail here.
                EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
                const int expected = tls ? c.tlsResult : c.plainResult;
                // A refused reply must hand on no bytes at all, not even the part that had arrived
                // in good order.
                const std::string& body = expected == 0 ? c.body : kNoBody;
                EXPECT_EQ(taken.result, expected);
                // Compared whole, shown in part: a failing body may be 60 MB long.
                EXPECT_EQ(taken.body.size(), body.size());
                EXPECT_TRUE(taken.body == body) << taken.body.substr(0, 80);
                // The service writes its count after its side of the connection has ended, which
                // can be later than the client's return. The assertion also guards the index 0
                // below.
                ASSERT_TRUE(
                    test_support::eventually([&] { return !service.sentCounts().empty(); }));
                // plan() removed the older counts, so the first entry belongs to this case.
                EXPECT_LT(service.sentCounts()[0], kTakenBound);
            }
        }
    }
}

// A child that faults leaves its dump; the next start offers it, sends it after reply 2 and
// removes it after reply 4.
TEST_F(CrashReportServiceTest, DumpOfACrashedChildIsSentAtTheNextStart) {
    upload_test::UploadSettings settings;
    // Made before the fork, so the child inherits it and the parent can use the same settings for
    // the upload.
    const auto configuration = settings.make();
    const auto folder = settings.folder() / "data" / "Diagnostics";
    const pid_t child = fork();
    if (child == 0) {
        // The crash handler passes the signal on to whatever was installed before it. With the
        // default action restored, the child dies by SIGSEGV itself, as the parent checks.
        signal(SIGSEGV, SIG_DFL);
        crash::installCrashHandler(nullptr, configuration.get());
        crashServiceStoreThroughNull();
        // Reached only if the store did not fault. _exit skips the exit handlers inherited from
        // the parent, and the normal exit then fails the WIFSIGNALED check.
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto found = crash::findCrashDumps(folder.string());
    ASSERT_EQ(found.size(), 1u);
    // Read before the upload, since an accepted dump is removed and could not be compared
    // afterwards.
    const std::string dump = test_support::readFile(found[0]);

    tlsService_->plan(R"({"replies": [{"body": "chs_reply=2\r\nchs_sessionid=5\r\n"},)"
                      R"( {"body": "chs_reply=4\r\n"}]})");
    // The dump comes from the real handler this time, and the uploader looks in the folder the
    // handler chose from the same settings.
    crash::QuillonDumpUploader uploader(
        &reporting_, folder.string(), kMachine,
        crash::makeCrashReportSender(std::make_shared<crash::CrashReportTransport>(
                                         &reporting_, true, nullptr, crashServiceTrust()),
                                     {"localhost", tlsService_->port()}, configuration.get()),
        1ms);
    EXPECT_TRUE(uploader.uploadDumps());
    const auto requests = tlsService_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].fileGunzipHex, crashServiceHex(dump));
    // Code 4 removed the dump, so another start would find nothing to send.
    EXPECT_TRUE(crash::findCrashDumps(folder.string()).empty());
    EXPECT_THAT(reporting_.messages(),
                ::testing::Contains(::testing::HasSubstr("successfully processed")));
}

// The services proxy of the settings, read for each form: TLS goes through its CONNECT tunnel.
TEST_F(CrashReportServiceTest, ConfiguredProxyCarriesTheTunnel) {
    transport_test::LoopbackHttpsServer proxy;
    // The proxy answers the CONNECT request with 200 and then carries the bytes.
    proxy.plan(R"({"proxy": 200})");
    upload_test::UploadSettings settings;
    settings.set("Proxy.GlobalEnabled", "true");
    settings.set("Proxy.GlobalAddress", "127.0.0.1");
    settings.set("Proxy.GlobalPort", std::to_string(proxy.port()));
    const auto configuration = settings.make();
    tlsService_->plan(R"({"replies": [{"body": "chs_reply=5\r\n"}]})");
    const auto path = writeDump("proxied");
    // The sender gets the configuration here, unlike in uploaderFor; that is how the proxy
    // settings reach the connection.
    crash::QuillonDumpUploader uploader(
        &reporting_, dumps().string(), kMachine,
        crash::makeCrashReportSender(std::make_shared<crash::CrashReportTransport>(
                                         &reporting_, true, nullptr, crashServiceTrust()),
                                     {"localhost", tlsService_->port()}, configuration.get()),
        1ms);
    EXPECT_TRUE(uploader.uploadDumps());
    const auto tunnels = proxy.requests();
    // Reply 5 ends the exchange after one form, so exactly one tunnel is expected.
    ASSERT_EQ(tunnels.size(), 1u);
    // The CONNECT request must name the service by host and port, not by the proxy's own address.
    EXPECT_THAT(tunnels[0],
                ::testing::HasSubstr(fmt::format("\"localhost:{}\"", tlsService_->port())));
    // The form arrived over TLS checked against the test CA, so the proxy passed the encrypted
    // bytes on unchanged.
    EXPECT_EQ(tlsService_->requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The security level of the settings governs the dumps' TLS as it does the server
// connection's: a chain with an intermediate signed with SHA-1 passes only with the allowance.
TEST(CrashReportTransportTls, TheConfiguredSecurityLevelTakesEffect) {
    transport_test::LoopbackHttpsServer server;
    // The first level must refuse the chain and the second must accept it; using both shows that
    // the setting, and not the certificate alone, decides.
    for (const char* level : {"1", "Level1WithSha1"}) {
        SCOPED_TRACE(level);
        upload_test::UploadSettings settings;
        settings.set("Common.OpenSslSecurityLevel", level);
        const auto configuration = settings.make();
        server.plan(R"({"cert": "sha1-leaf"})");
        RecordingReporting reporting;
        // The security level reaches the TLS setup through the configuration passed here, while
        // the trusted roots stay the same for both levels.
        crash::CrashReportTransport transport(&reporting, true, configuration.get(),
                                              crashServiceTrust());
        TransportConnectionSettings target;
        target.host = "localhost";
        target.port = server.port();
        target.path = crash::kCrashReportPath;
        TransportBodyDescription body;
        body.contentLength = 0;
        TransportHandle* handle = nullptr;
        // The connect includes the handshake, so its result is enough and no reply is read.
        const int result = transport.TransportConnect(legacy_transport::kMethodPost, target, body,
                                                      &handle, nullptr, 5, 0, 0, 0);
        transport.TransportClose(handle);
        // Compares two truths: success is expected exactly when the level is not "1". The
        // std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        EXPECT_EQ(result == 0, std::string(level) != "1") << result;
    }
}

TEST(CrashReportEndpoint, TlsOn443UnlessTheSettingsSayOtherwise) {
    {
        // Nothing is set in this block, so the values checked are the defaults. Its own settings
        // object keeps them apart from the second half.
        upload_test::UploadSettings settings;
        const crash::CrashReportEndpoint endpoint =
            crash::readCrashReportEndpoint(*settings.make());
        EXPECT_EQ(endpoint.host, crash::kDefaultCrashReportHost);
        EXPECT_EQ(endpoint.testingHost, crash::kDefaultCrashReportTestingHost);
        EXPECT_EQ(endpoint.port, 443);
        EXPECT_TRUE(endpoint.tls);
    }
    upload_test::UploadSettings settings;
    settings.set("Common.CrashReportHost", "crash.example.org");
    settings.set("Common.CrashReportTestingHost", "test.example.org");
    settings.set("Common.CrashReportPort", "8080");
    // Written in capitals to show that the scheme is matched without regard to case.
    settings.set("Common.CrashReportScheme", "HTTP");
    const crash::CrashReportEndpoint endpoint = crash::readCrashReportEndpoint(*settings.make());
    EXPECT_EQ(endpoint.host, "crash.example.org");
    EXPECT_EQ(endpoint.testingHost, "test.example.org");
    EXPECT_EQ(endpoint.port, 8080);
    EXPECT_FALSE(endpoint.tls);
}

// The dumps folder is decided once per process, so each choice is made in a child.
TEST(CrashDumpUploaderChoice, ByModeAndListing) {
    struct Case {
        const char* mode;
        bool listOnly;
        int expected;  // 0 none, 1 lister, 2 sender
    };
    // A mode that means no wins over the listing flag, as "No" with true still expects 0. An
    // unknown word such as "maybe" counts as yes, and with the flag off both it and "debug" give
    // the real sender.
    const Case cases[] = {{"0", false, 0},
                          {"No", true, 0},
                          {"Yes", true, 1},
                          {"maybe", false, 2},
                          {"debug", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        upload_test::UploadSettings settings;
        settings.set("Common.DumpUpload", c.mode);
        const auto configuration = settings.make();
        // The child exits with 0 only if the uploader is of the expected kind and also finds no
        // dump in the fresh data folder. An unknown kind becomes 3, which matches no case. The
        // empty pattern accepts whatever the child prints.
        EXPECT_EXIT(
            {
                const auto uploader =
                    crash::createDumpUploader(nullptr, configuration.get(), c.listOnly);
                const int kind =
                    dynamic_cast<crash::DummyUploader*>(uploader.get()) != nullptr         ? 0
                    : dynamic_cast<crash::DummyAgentUploader*>(uploader.get()) != nullptr  ? 1
                    : dynamic_cast<crash::QuillonDumpUploader*>(uploader.get()) != nullptr ? 2
                                                                                           : 3;
                _exit(kind == c.expected && !uploader->uploadDumps() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The crash reports name the machine by the base library's hardware GUID.
TEST(MachineGuid, IsTheHardwareGuidOfThisMachine) {
    char machine[48] = {};
    char hardware[48] = {};
    ASSERT_EQ(OsGetMachineGuid(machine, sizeof machine), 0);
    ASSERT_EQ(OsHardwareGuid(hardware, sizeof hardware, 0, nullptr, nullptr), 0);
    EXPECT_STREQ(machine, hardware);
    // A buffer of exactly kGuidTextLength bytes is too small and is refused with -1, so callers
    // have to provide more than that.
    EXPECT_EQ(OsGetMachineGuid(machine, kGuidTextLength), -1);
}

}  // namespace
