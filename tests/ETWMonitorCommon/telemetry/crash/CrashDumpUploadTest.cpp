// One dump through the two-stage exchange with scripted replies: the form's fields, the key
// and the compressed file checked by python3's hashlib and gzip, what each reply does to the
// dump, the pacing of the others, and that no temporary file stays behind.

#include "ETWMonitorCommon/telemetry/crash/CrashDumpUpload.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace {

using namespace std::chrono_literals;
using crash::CrashReportField;
using crash::CrashReportReply;

// One form as the fake service received it. The fields are copies, and a file field's value is a
// path, so the content has to be captured separately while that file still exists.
struct SentForm {
    std::vector<CrashReportField> fields;
    std::string fileBytes;  // the compressed file as it was when the form went
    std::chrono::steady_clock::time_point when;
};

// Answers the scripted replies in turn (the last repeats); none stands for a failed request.
class ScriptedCrashService {
public:
    // The list must hold at least one reply, because the sender computes size() - 1 on it.
    explicit ScriptedCrashService(std::vector<std::optional<CrashReportReply>> replies)
        : replies_(std::move(replies)) {}

    // The returned function keeps a pointer to this object, so the service must outlive the
    // uploader that holds it. The tests declare the service first for that reason.
    crash::QuillonDumpUploader::FormSender sender() {
        return [this](const std::vector<CrashReportField>& form) {
            // Forms come from the uploader's background thread as well as from the test's thread,
            // so the recording and the choice of reply happen under one lock.
            std::lock_guard lock(mutex_);
            SentForm sent{form, {}, std::chrono::steady_clock::now()};
            for (const CrashReportField& field : form) {
                if (field.file) {
                    // The file is read during the request because the tests expect the temporary
                    // folder to be empty afterwards.
                    sent.fileBytes = test_support::readFile(field.value);
                }
            }
            // Taken before the form is stored, so the count of earlier forms is the index. With
            // replies {2, 4} the first form gets index 0, the second 1, and a third would get
            // min(2, 1) = 1 again.
            const std::size_t index = std::min(forms_.size(), replies_.size() - 1);
            forms_.push_back(std::move(sent));
            return replies_[index];
        };
    }
    // Returns a copy made under the lock, so a test can inspect it while the background thread may
    // still be sending.
    std::vector<SentForm> forms() {
        std::lock_guard lock(mutex_);
        return forms_;
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<CrashReportReply>> replies_;
    std::vector<SentForm> forms_;
};

// The reply's second member stays 0 in each scripted reply; these tests vary the code, the wait
// and the session.
CrashReportReply replyOf(std::uint32_t code, std::uint32_t waitMinutes = 0,
                         std::uint32_t session = 0) {
    return {code, 0, waitMinutes, session};
}

// Gives the script's first output line. No output and an empty first line both yield an empty
// string, which lets the hex of an empty dump compare equal on both sides.
std::string pythonOf(const std::string& script, const std::string& input) {
    const auto lines = test_support::runPython(script, input);
    return lines.empty() ? std::string() : lines[0];
}

class CrashDumpUploadTest : public ::testing::Test {
protected:
    CrashDumpUploadTest() {
        std::filesystem::create_directories(dumps());
        std::filesystem::create_directories(temporary());
        // The uploader's compressed files land in this folder, so temporaryFolderEmpty() can tell
        // whether one was left behind. The folder must exist before an uploader runs.
        environment_.set("TMPDIR", temporary().string() + "/");
    }
    std::filesystem::path dumps() const { return dir_.path() / "Diagnostics"; }
    std::filesystem::path temporary() const { return dir_.path() / "tmp"; }
    std::filesystem::path writeDump(const std::string& name, const std::string& bytes,
                                    const char* when = "2025-01-01 00:00:00") {
        const auto path = dumps() / name;
        test_support::writeFile(path, bytes);
        // The time is set after the write, since writing would move the modification time to now
        // and spoil the newest-first order.
        test_support::touch(path, when);
        return path;
    }
    bool temporaryFolderEmpty() const { return std::filesystem::is_empty(temporary()); }
    // `minute` is the length of one of the service's minutes, so waits shrink to milliseconds. The
    // uploader keeps using reporting_ and the service and must be destroyed before both.
    std::unique_ptr<crash::QuillonDumpUploader> uploader(ScriptedCrashService& service,
                                                         std::chrono::microseconds minute = 1ms) {
        return std::make_unique<crash::QuillonDumpUploader>(&reporting_, dumps().string(),
                                                            "0100ABCDEF", service.sender(), minute);
    }

    // Declared first and so destroyed last, after the members that were set up with paths inside
    // it.
    test_support::TempDir dir_;
    test_support::ScopedEnvironment environment_;
    RecordingReporting reporting_;
};

// Reply 2 then 4: ten fields in order with their scramble flags, nine attributes, the key and
// the file as python3 reads them; the dump is removed. An empty dump goes the same way.
TEST_F(CrashDumpUploadTest, TwoStageFormCarriesTheFingerprintAndTheCompressedDump) {
    // The explicit length 18 keeps the NUL after MDMP; built from the bare literal, the string
    // would end after 4 bytes. The empty dump checks that zero bytes still make a valid key and a
    // valid gzip file.
    for (const std::string& content : {std::string("MDMP\0\x01 crash bytes", 18), std::string()}) {
        SCOPED_TRACE(content.size());
        ScriptedCrashService service({replyOf(2, 0, 4242), replyOf(4)});
        const auto path = writeDump("a.dmp", content);
        // The uploader is a temporary and is gone at the end of this statement, so both forms must
        // have been sent within the call itself.
        EXPECT_TRUE(uploader(service)->uploadDumps());
        const auto forms = service.forms();
        ASSERT_EQ(forms.size(), 2U);

        std::vector<std::string> names;
        std::vector<bool> scrambled;
        for (const auto& field : forms[0].fields) {
            names.push_back(field.name);
            scrambled.push_back(field.scramble);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"chc_pversion", "chc_sversion", "chc_gmdatetime",
                                                   "chc_datetime", "datatype", "key", "priority",
                                                   "sessionid", "clientcount", "attributes"}));
        // The fields at positions 0, 1 and 3 travel in clear: the two versions and chc_datetime.
        // The rest are scrambled.
        EXPECT_EQ(scrambled, (std::vector<bool>{false, false, true, false, true, true, true, true,
                                                true, true}));
        EXPECT_EQ(forms[0].fields[0].value, "6");
        EXPECT_EQ(forms[0].fields[1].value, "64");
        // The value depends on the moment of the run, so the test checks its shape alone.
        EXPECT_THAT(
            forms[0].fields[2].value,
            ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
        // The key is the hash of the dump as it lies on disk, not of the compressed file, so it
        // can be computed without knowing how the file was packed.
        EXPECT_EQ(forms[0].fields[5].value,
                  "SHA1:" + pythonOf("import hashlib, sys\n"
                                     "print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())\n",
                                     content));
        // No session exists before the first reply, so the first form carries 0.
        EXPECT_EQ(forms[0].fields[7].value, "0");
        const std::string attributes = forms[0].fields[9].value;
        // Each attribute line, the last included, must end in CR LF. Splitting then leaves one
        // empty piece at the end, which [:-1] drops.
        const auto lines = test_support::runPython(
            "import sys\n"
            "text = sys.stdin.buffer.read().decode()\n"
            "assert text.endswith('\\r\\n')\n"
            "for line in text.split('\\r\\n')[:-1]: print(line)\n",
            attributes);
        ASSERT_EQ(lines.size(), 9U);
        EXPECT_EQ(lines[0], "ATTR_000C4015=\"0x00000104\"");
        EXPECT_EQ(lines[3], "ATTR_00088046=\"0100ABCDEF\"");
        EXPECT_EQ(lines[8], "ATTR_00089001=\"Norv Diagnostic file.dmp\"");

        const auto& second = forms[1].fields;
        ASSERT_EQ(second.size(), 11U);
        // The session number of the first reply comes back in the second form; this ties the two
        // stages together.
        EXPECT_EQ(second[7].value, "4242");
        EXPECT_TRUE(second[10].file && second[10].scramble);
        EXPECT_EQ(second[10].name, "file");
        EXPECT_EQ(second[10].fileName, "Norv Diagnostic file");
        // The attribute belongs to the first form but gives the size of the file sent with the
        // second, so compression has to happen before anything is sent. A file of 38 bytes would
        // read 0x00000026.
        EXPECT_EQ(lines[7], fmt::format("ATTR_0008B03A=\"0x{:08X}\"", forms[1].fileBytes.size()));
        // Both sides are printed as hex, since the dump holds bytes that would not survive a
        // comparison by text lines.
        EXPECT_EQ(pythonOf("import gzip, sys\n"
                           "print(gzip.decompress(sys.stdin.buffer.read()).hex())\n",
                           forms[1].fileBytes),
                  pythonOf("import sys\nprint(sys.stdin.buffer.read().hex())\n", content));

        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(temporaryFolderEmpty());
        EXPECT_THAT(reporting_.messagesAt(ReportingLevelInfo).back(),
                    ::testing::EndsWith("successfully processed"));
    }
}

TEST_F(CrashDumpUploadTest, RepliesDecideWhetherTheDumpStays) {
    struct Case {
        const char* name;
        std::vector<std::optional<CrashReportReply>> replies;
        bool removed;
        std::vector<std::string> logged;  // the fragments of the lines, in order
    };
    // Code 5 removes the dump after one form. Code 4 removes it only as the answer to the form
    // with the file, which is why "4 first" keeps it. A second 2 is an error and not a request to
    // send again.
    const Case cases[] = {
        {"5", {replyOf(5)}, true, {"was already sent before", "successfully processed"}},
        {"2 then 2", {replyOf(2), replyOf(2)}, false, {"Error while sending file"}},
        {"0", {replyOf(0)}, false, {"Error while sending file"}},
        {"4 first", {replyOf(4)}, false, {"Error while sending file"}},
        {"6", {replyOf(6)}, false, {"Error while sending file"}},
        {"failed request", {std::nullopt}, false, {"Error while sending file"}},
        {"2 then failed", {replyOf(2), std::nullopt}, false, {"Error while sending file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's log spans the whole loop; clearing it makes the count below belong to this
        // case alone.
        reporting_.lines.clear();
        ScriptedCrashService service(c.replies);
        const auto path = writeDump("b.mdmp", "dump");
        // True means that a dump was found, not that it was delivered, so the failing cases expect
        // it as well.
        EXPECT_TRUE(uploader(service)->uploadDumps());
        EXPECT_EQ(std::filesystem::exists(path), !c.removed);
        const auto messages = reporting_.messages();
        // Must stop the test on a mismatch, because the loop below indexes c.logged by the
        // message's position.
        ASSERT_EQ(messages.size(), c.logged.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_THAT(messages[i], ::testing::HasSubstr(c.logged[i]));
            EXPECT_THAT(messages[i], ::testing::HasSubstr(path.string()));
        }
        EXPECT_TRUE(temporaryFolderEmpty());
        // A dump kept by this case must not be there for the next. Removing a file that is already
        // gone is no error.
        std::filesystem::remove(path);
    }
}

// "Come back later" during the start-up hands the dump to the background thread, which waits
// as asked (3 → 2 → 4); the call itself returns without waiting.
TEST_F(CrashDumpUploadTest, ComeBackLaterIsWaitedOutInTheBackground) {
    ScriptedCrashService service({replyOf(3, 2), replyOf(2), replyOf(4)});
    const auto path = writeDump("c.dmp", "dump");
    // Held in a variable, since a temporary uploader would be destroyed after uploadDumps() and
    // take its pending wait with it.
    auto upload = uploader(service, 5ms);
    EXPECT_TRUE(upload->uploadDumps());
    // The 20 s only bound a hang; the call is expected to return as soon as the background work
    // ends.
    EXPECT_TRUE(upload->waitUntilIdle(20s));
    const auto forms = service.forms();
    ASSERT_EQ(forms.size(), 3U);
    // Just a lower bound is checked, as a busy machine can lengthen the wait but must not shorten
    // it.
    EXPECT_GE(forms[1].when - forms[0].when, 10ms);  // two minutes of 5 ms
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(CrashDumpUploadTest, StopDuringAWaitKeepsTheDumpAndNoTemporaryFile) {
    ScriptedCrashService service({replyOf(3)});
    const auto path = writeDump("d.dmp", "dump");
    // With a minute of one hour, a wait that is really sat out would far exceed the 5 s limits
    // below.
    auto upload = uploader(service, std::chrono::hours(1));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(upload->uploadDumps());  // the start-up does not wait five hours
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    started = std::chrono::steady_clock::now();
    // Destroying the uploader has to wake the waiting thread and join it promptly, not let the
    // wait run to its end.
    upload.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Stopping gives up the retry: no last form goes out on the way down.
    EXPECT_EQ(service.forms().size(), 1U);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(temporaryFolderEmpty());
}

// The newest dump goes during the call, the others one per five "minutes" after it; only
// .dmp and .mdmp files count.
TEST_F(CrashDumpUploadTest, ThreeDumpsNewestFirstThenPaced) {
    ScriptedCrashService service({replyOf(5)});
    // Neither the order of writing (old, new, mid) nor that of the names (mid, new, old) is the
    // expected one, so only sorting by time passes. The capital extension must count as well.
    writeDump("old.DMP", "old", "2023-01-01 00:00:00");
    writeDump("new.mdmp", "new", "2025-01-01 00:00:00");
    writeDump("mid.dmp", "mid", "2024-01-01 00:00:00");
    // Newest of the four, so it would go first if its extension were not ruled out.
    writeDump("notes.txt", "not a dump", "2026-01-01 00:00:00");
    auto upload = uploader(service, 20ms);
    EXPECT_TRUE(upload->uploadDumps());
    // The first wait lasts five minutes of 20 ms, that is 100 ms, and this line runs well within
    // it on a normal machine.
    EXPECT_EQ(service.forms().size(), 1U);  // before the background thread's first wait ends
    EXPECT_TRUE(upload->waitUntilIdle(20s));
    const auto forms = service.forms();
    ASSERT_EQ(forms.size(), 3U);
    const std::string order[] = {"new", "mid", "old"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The key is a hash of the content, so it tells which dump each form was about.
        EXPECT_EQ(forms[i].fields[5].value,
                  "SHA1:" + pythonOf("import hashlib, sys\n"
                                     "print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())\n",
                                     order[i]));
        if (i > 0) {
            EXPECT_GE(forms[i].when - forms[i - 1].when, 100ms);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(dumps() / "notes.txt"));
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(CrashDumpUploadTest, DumpThatCannotBePreparedStaysAndNothingIsSent) {
    ScriptedCrashService service({replyOf(5)});
    const auto path = writeDump("e.dmp", "dump");
    // Points the temporary folder at a path that does not exist, so the compressed copy cannot be
    // created and the upload fails before its first form.
    environment_.set("TMPDIR", (dir_.path() / "no-such-folder").string() + "/");
    EXPECT_TRUE(uploader(service)->uploadDumps());
    EXPECT_TRUE(service.forms().empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              std::vector<std::string>{"Failed to prepare dump " + path.string() + " for upload"});

    std::filesystem::remove(path);
    // With the dump gone the result turns to false, which separates "no dump" from "a dump that
    // could not be sent".
    EXPECT_FALSE(uploader(service)->uploadDumps());  // nothing found, nothing logged
    // Still the one error line of the first call.
    EXPECT_EQ(reporting_.lines.size(), 1U);
}

TEST(CrashDumpSize, WarnsOnlyAboveTenMebibytes) {
    // 10 * 1024 * 1024 = 10485760, so the limit itself raises no warning and one byte more does.
    EXPECT_FALSE(crash::crashDumpMayBeTooBig(10485760));
    EXPECT_TRUE(crash::crashDumpMayBeTooBig(10485761));
}

}  // namespace
