#include "ETWMonitorCommon/modinfo/CloudForm.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/ScrambledFile.h"
#include "legacy/http/LegacyHttpTransport.h"
#include "support/LegacyHttpPeer.h"
#include "support/PythonOracle.h"

namespace {

namespace fs = std::filesystem;

// Stands in for the HTTP client: keeps what the form sends and answers from a script.
class RecordingTransport : public ILegacyTransport {
public:
    int TransportConnect(int method, const TransportConnectionSettings& settings,
                         const TransportBodyDescription& description, TransportHandle** handle,
                         const void*, int timeout, std::uint64_t, std::uint64_t, int) override {
        ++connects;
        this->method = method;
        host = settings.host;
        path = settings.path;
        contentLength = description.contentLength;
        contentType = description.contentType;
        this->timeout = timeout;
        if (onConnect) {
            onConnect();
        }
        *handle = reinterpret_cast<TransportHandle*>(this);
        return connectResult;
    }
    int TransportSend(TransportHandle*, const void* data, std::size_t length) override {
        body.append(static_cast<const char*>(data), length);
        return 0;
    }
    int TransportReceive(TransportHandle*, void* buffer, std::size_t capacity, std::size_t* count,
                         int, void*) override {
        if (replies.empty()) {
            *count = 0;
            return finalCode;
        }
        const std::string piece = replies.front().substr(0, capacity);
        replies.erase(replies.begin());
        std::memcpy(buffer, piece.data(), piece.size());
        *count = piece.size();
        return 0;
    }
    int TransportClose(TransportHandle*) override {
        ++closes;
        return 0;
    }

    int connects = 0;
    int closes = 0;
    int method = 0;
    int timeout = 0;
    std::string host;
    std::string path;
    std::int64_t contentLength = -1;
    std::string contentType;
    std::string body;
    int connectResult = 0;
    std::vector<std::string> replies;
    int finalCode = legacy_transport::kEndOfData;
    std::function<void()> onConnect;
};

std::u16string formPathOf(const fs::path& path) {
    return utils::utf8ToUtf16(path.string());
}

std::uint64_t formValue(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

CloudFormPart textPart(const char* name, const char* text, int scramble = 0) {
    return {sizeof(CloudFormPart), 0, name, scramble, formValue(text), 0, 0, 0};
}

int submitForm(RecordingTransport& transport, std::vector<CloudFormPart>& parts, char* reply,
               std::size_t capacity, std::size_t* received, bool validity = true) {
    return submitCloudForm(transport, "crash.example", 443, "HTTPS://crash.example/submit?x=1",
                           parts.data(), static_cast<std::uint32_t>(parts.size()), reply, capacity,
                           received, validity, nullptr, 0, nullptr, nullptr, 0, 0, 0, 0);
}

// The full scramble undone: ((b ^ key) - A) ^ X.
std::string unscrambleFormContent(const std::string& content, const std::string& key) {
    std::string plain = content;
    const ScrambleConstants constants = GetScrambleConstants();
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(plain[i] ^ key[i % key.size()]);
        plain[i] =
            static_cast<char>(static_cast<std::uint8_t>(b - constants.addend) ^ constants.mask);
    }
    return plain;
}

class CloudFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetScrambleConstants({0x21, 0x7B});
        key_ = std::string("test key \x01\xfe", 11);
        ASSERT_TRUE(setCloudFormScrambleKey(key_));
    }
    std::string key_;
    test_support::TempDir dir_;
};

TEST_F(CloudFormTest, TwoTextFieldsMakeTheFourHundredTwentyEightByteForm) {
    RecordingTransport transport;
    transport.replies = {"chs_reply=0"};
    std::vector<CloudFormPart> parts = {textPart("a", "x"), textPart("bb", "yz")};
    char reply[64] = {};
    std::size_t received = 99;
    ASSERT_EQ(submitForm(transport, parts, reply, sizeof(reply), &received), 0);
    EXPECT_EQ(transport.contentLength, 428);
    EXPECT_EQ(transport.body.size(), 428u);
    EXPECT_EQ(transport.method, legacy_transport::kMethodPost);
    EXPECT_EQ(transport.path, "/submit?x=1");
    EXPECT_EQ(transport.timeout, 60);
    EXPECT_EQ(parts[1].valueB, 2u);
    const std::string boundary = transport.contentType.substr(transport.contentType.find('=') + 1);
    EXPECT_EQ(transport.contentType, "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(boundary.size(), 40u);
    EXPECT_EQ(boundary.substr(0, 32), std::string(24, '-') + "9fFZswDr");
    const std::string tail = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"chc_valid\"\r\n"
                             "Content-Transfer-Encoding: 8bit\r\n\r\n1\r\n--" +
                             boundary + "--\r\n";
    EXPECT_EQ(transport.body.substr(transport.body.size() - tail.size()), tail);
    EXPECT_EQ(received, 11u);
    EXPECT_EQ(std::string(reply), "chs_reply=0");
    EXPECT_EQ(transport.closes, 1);

    // A record too small to be a part is skipped and its successor found after it.
    struct Packed {
        CloudFormPart a;
        std::uint64_t small[2];
        CloudFormPart bb;
    } packed{textPart("a", "x"), {16, 0}, textPart("bb", "yz")};
    std::uint64_t length = 0;
    ASSERT_EQ(computeCloudFormLength(40, &packed.a, 3, true, &length), 0);
    EXPECT_EQ(length, 428u);
}

TEST_F(CloudFormTest, PythonReadsTheFormAndScramblingRoundTrips) {
    const std::string fileContent = std::string("dump\0bytes", 10) + std::string(40000, 'd');
    const fs::path dump = dir_.path() / "dump.bin";
    test_support::writeFile(dump, fileContent);
    const std::u16string dumpPath = formPathOf(dump);
    const std::string memory = "in memory \x80\xff";
    // The same bytes kept in the local scrambled form.
    std::string stored = fileContent.substr(0, 300);
    ScrambleBuffer(stored.data(), stored.size());
    const fs::path local = dir_.path() / "local.bin";
    test_support::writeFile(local, stored);
    const std::u16string localPath = formPathOf(local);

    std::vector<CloudFormPart> parts = {
        textPart("plain", "visible"),
        textPart("hidden", "secret text", 1),
        {sizeof(CloudFormPart), 1, "memory", 1, formValue(memory.data()), memory.size(),
         formValue("mem.bin"), 0},
        {sizeof(CloudFormPart), 7, "file", 1, formValue(dumpPath.c_str()),
         formValue("Norv Diagnostic file"), 0, 0},
        {sizeof(CloudFormPart), 5, "range", 0, 100, 200, formValue(localPath.c_str()),
         formValue("range.bin")},
    };
    RecordingTransport transport;
    ASSERT_EQ(submitForm(transport, parts, nullptr, 0, nullptr), 0);
    EXPECT_EQ(transport.contentLength, static_cast<std::int64_t>(transport.body.size()));
    EXPECT_EQ(parts[3].valueC, fileContent.size());

    const fs::path bodyFile = dir_.path() / "body";
    test_support::writeFile(bodyFile, transport.body);
    const std::string script = fmt::format(
        "import email.parser, email.policy\n"
        "raw = open('{}', 'rb').read()\n"
        "msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(\n"
        "    b'Content-Type: {}\\r\\n\\r\\n' + raw)\n"
        "out = open('{}', 'wb')\n"
        "for part in msg.iter_parts():\n"
        "    payload = part.get_payload(decode=True)\n"
        "    out.write(('%s|%s|%d\\n' % (part.get_param('name', header='content-disposition'),\n"
        "               part.get_filename(), len(payload))).encode())\n"
        "    open('{}/' + part.get_param('name', header='content-disposition'), "
        "'wb').write(payload)\n",
        bodyFile.string(), transport.contentType, (dir_.path() / "parts").string(),
        dir_.path().string());
    test_support::runPython(script);
    EXPECT_EQ(test_support::readFile(dir_.path() / "parts"),
              fmt::format("plain|None|7\nhidden|None|11\nmemory|mem.bin|{}\n"
                          "file|Norv Diagnostic file|{}\nrange|range.bin|200\nchc_valid|None|1\n",
                          memory.size(), fileContent.size()));
    EXPECT_EQ(test_support::readFile(dir_.path() / "plain"), "visible");
    EXPECT_EQ(unscrambleFormContent(test_support::readFile(dir_.path() / "memory"), key_), memory);
    EXPECT_EQ(unscrambleFormContent(test_support::readFile(dir_.path() / "file"), key_),
              fileContent);
    EXPECT_EQ(test_support::readFile(dir_.path() / "range"), fileContent.substr(100, 200));
    // Byte-wise: each byte XOR its key byte, unless the two are equal.
    const std::string hidden = test_support::readFile(dir_.path() / "hidden");
    std::string back = hidden;
    for (std::size_t i = 0; i < back.size(); ++i) {
        const char k = key_[i % key_.size()];
        back[i] = back[i] == k ? back[i] : static_cast<char>(back[i] ^ k);
    }
    EXPECT_EQ(back, "secret text");
    EXPECT_NE(hidden, "secret text");
    EXPECT_EQ(test_support::readFile(dir_.path() / "chc_valid"), "1");
}

// The legacy HTTP client under the form: the streamed body reaches a server that parses it
// with Python's email package, and its reply comes back.
TEST_F(CloudFormTest, ReachesAFormParserThroughTheLegacyClient) {
    test_support::LegacyHttpPeer peer("http_peer.py");
    ASSERT_NE(peer.port(), 0u) << "the HTTP peer did not start";
    // Larger than the client's write block.
    const std::string file(9000, 'f');
    test_support::writeFile(dir_.path() / "f.bin", file);
    const std::u16string filePath = formPathOf(dir_.path() / "f.bin");
    std::vector<CloudFormPart> parts = {
        textPart("a", "x"),
        textPart("bb", "yz"),
        {sizeof(CloudFormPart), 7, "file", 0, formValue(filePath.c_str()), formValue("f.bin"), 0,
         0},
    };
    LegacyHttpTransport transport;
    char reply[64] = {};
    std::size_t received = 0;
    ASSERT_EQ(submitCloudForm(transport, "127.0.0.1", static_cast<std::uint16_t>(peer.port()),
                              "http://127.0.0.1/form", parts.data(),
                              static_cast<std::uint32_t>(parts.size()), reply, sizeof reply,
                              &received, true, nullptr, 0, nullptr, nullptr, 0, 0, 0, 0),
              0);
    EXPECT_EQ(std::string(reply, received), "chs_reply=0");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& line : peer.takeLines()) {
        if (line.rfind("FIELD ", 0) == 0) {
            const std::size_t space = line.find(' ', 6);
            fields.emplace_back(test_support::bytesOfHex(line.substr(6, space - 6)),
                                test_support::bytesOfHex(line.substr(space + 1)));
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "x"}, {"bb", "yz"}, {"file", file}, {"chc_valid", "1"}};
    EXPECT_EQ(fields, expected);
}

TEST_F(CloudFormTest, ShrunkenFileIsPaddedAndMarkedNotValid) {
    const fs::path dump = dir_.path() / "dump.bin";
    test_support::writeFile(dump, std::string(20000, 'a'));
    const std::u16string dumpPath = formPathOf(dump);
    std::vector<CloudFormPart> parts = {
        {sizeof(CloudFormPart), 7, "file", 0, formValue(dumpPath.c_str()), formValue("f"), 0, 0}};
    RecordingTransport transport;
    transport.replies = {"chs_reply=0"};
    transport.onConnect = [&] { test_support::writeFile(dump, std::string(5000, 'b')); };
    char reply[32] = {};
    std::size_t received = 7;
    EXPECT_EQ(submitForm(transport, parts, reply, sizeof(reply), &received), cloud_form::kNotValid);
    EXPECT_EQ(received, 0u);  // no reply is read
    EXPECT_EQ(transport.replies.size(), 1u);
    EXPECT_EQ(transport.closes, 1);
    EXPECT_EQ(transport.body.size(), static_cast<std::size_t>(transport.contentLength));
    const std::string content = std::string(5000, 'b') + std::string(15000, '\0');
    EXPECT_NE(transport.body.find("\r\n\r\n" + content + "\r\n--"), std::string::npos);
    EXPECT_NE(
        transport.body.find("name=\"chc_valid\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n0\r\n"),
        std::string::npos);
}

TEST_F(CloudFormTest, InvalidFormsAndTransportFailures) {
    RecordingTransport transport;
    std::vector<CloudFormPart> kindFour = {textPart("a", "x"), textPart("b", "y")};
    kindFour[1].partKind = 4;
    EXPECT_EQ(submitForm(transport, kindFour, nullptr, 0, nullptr), cloud_form::kInvalid);
    std::vector<CloudFormPart> noText = {textPart("a", nullptr)};
    EXPECT_EQ(submitForm(transport, noText, nullptr, 0, nullptr), cloud_form::kInvalid);
    std::vector<CloudFormPart> ok = {textPart("a", "x")};
    EXPECT_EQ(submitForm(transport, ok, nullptr, 16, nullptr), cloud_form::kInvalid);
    EXPECT_EQ(transport.connects, 0);
    EXPECT_EQ(transport.body, "");

    const struct {
        int connect;
        int expected;
    } codes[] = {{20000, 1},  {20004, 5},  {20005, 6},  {20006, 9},  {20007, 10},
                 {20008, 12}, {20019, 23}, {20021, 24}, {20028, 31}, {20099, 11}};
    for (const auto& c : codes) {
        RecordingTransport failing;
        failing.connectResult = c.connect;
        EXPECT_EQ(submitForm(failing, ok, nullptr, 0, nullptr), c.expected) << c.connect;
        EXPECT_EQ(failing.closes, 1);
    }

    // A receive error after some bytes; a reply longer than the buffer is cut there.
    RecordingTransport erring;
    erring.replies = {"chs_"};
    erring.finalCode = 20010;
    char reply[8] = {};
    std::size_t received = 0;
    EXPECT_EQ(submitForm(erring, ok, reply, sizeof(reply), &received), 14);
    EXPECT_EQ(received, 4u);
    RecordingTransport chatty;
    chatty.replies = {"chs_reply=1&chs_exitcode=2"};
    EXPECT_EQ(submitForm(chatty, ok, reply, sizeof(reply), &received), 0);
    EXPECT_EQ(received, sizeof(reply));
    EXPECT_EQ(std::string(reply, sizeof(reply)), "chs_repl");
}

TEST(CloudReplyTest, ParsesKeysInEveryBase) {
    struct Case {
        const char* text;
        std::size_t capacity;
        int result;
        CloudReplyStatus status;
    };
    const Case cases[] = {
        {"chs_reply=0x3&chs_exitcode=12", 100, 0, {3, 12, 111, 222}},
        {"chs_reply=7", 100, 10, {7, 100, 111, 222}},
        {"chs_reply=012 chs_waitminutes=0x1F chs_sessionid=4294967295",
         100,
         10,
         {10, 100, 111, 222}},
        {"chs_reply=06 chs_waitminutes=0x1F chs_sessionid=4294967295",
         100,
         0,
         {6, 100, 31, 4294967295u}},
        {"chs_reply=2 chs_sessionid=4294967296 chs_exitcode=08", 100, 0, {2, 0, 111, 222}},
        {"chs_reply=", 100, 10, {99, 100, 111, 222}},
        {"no reply here", 100, 10, {99, 100, 111, 222}},
        {"chs_reply=4 chs_exitcode=5", 15, 0, {4, 100, 111, 222}},  // cut before the exit code
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        CloudReplyStatus status{99, 100, 111, 222};
        EXPECT_EQ(parseCloudReply(text.data(), std::min(c.capacity, text.size() + 1), text.size(),
                                  &status.reply, &status.exitCode, &status.waitMinutes,
                                  &status.sessionId),
                  c.result)
            << c.text;
        EXPECT_EQ(status.reply, c.status.reply) << c.text;
        EXPECT_EQ(status.exitCode, c.status.exitCode) << c.text;
        EXPECT_EQ(status.waitMinutes, c.status.waitMinutes) << c.text;
        EXPECT_EQ(status.sessionId, c.status.sessionId) << c.text;
    }
    std::uint32_t reply = 0;
    EXPECT_EQ(parseCloudReply(nullptr, 10, 5, &reply, nullptr, nullptr, nullptr), 10);
    char text[] = "chs_reply=1";
    EXPECT_EQ(parseCloudReply(text, 0, 11, &reply, nullptr, nullptr, nullptr), 10);
    EXPECT_EQ(parseCloudReply(text, 20, 11, nullptr, nullptr, nullptr, nullptr), 10);
}

}  // namespace
