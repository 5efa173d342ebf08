#pragma once
// Sending crash dumps to the crash-report service: each dump is compressed (gzip) into a
// temporary file and fingerprinted (SHA-1 of the dump), then offered in a two-stage form
// exchange. The service answers 2 (send the file), 3 (come back after its wait), 4 (file
// accepted) or 5 (already received); a dump leaves the folder only after 4 or 5. The
// temporary file never outlives the call.
//
// The uploader sends the newest dump during `uploadDumps`, on the caller's thread, and the
// others from a thread of its own, one every five minutes. A "come back later" on the
// caller's thread is not waited out there: the dump joins the background thread, which
// waits as the service asked. Destruction stops the waits at once and joins the thread; a
// request in progress finishes first.
//
// How a form travels is the FormSender's business; it answers the parsed reply, or none
// when the request or the reply failed.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"

class IReporting;

namespace crash {

// A compressed size above this is logged as possibly too big for the service.
inline constexpr std::uint64_t kCrashDumpSizeWarning = 10485760;
inline bool crashDumpMayBeTooBig(std::uint64_t compressedSize) {
    return compressedSize > kCrashDumpSizeWarning;
}

struct PreparedCrashDump {
    std::string compressedPath;  // gzip of the dump, in the temporary folder
    std::array<std::uint8_t, 20> sha1{};
    std::uint64_t compressedSize = 0;
};

// Streams the dump through SHA-1 and gzip into a new temporary file ("dmp" in TMPDIR, else
// /tmp); none, and no file left, when the dump cannot be read or the file not made or written.
std::optional<PreparedCrashDump> prepareCrashDump(const std::string& dumpPath);

struct CrashReportField {
    std::string name;
    std::string value;  // the text, or for the file field the path of the file to send
    bool scramble = false;
    bool file = false;
    std::string fileName;
};

// The ATTR_<id>="<value>" lines (CR LF each) that describe the dump to the service.
std::string crashReportAttributes(std::string_view machineId, std::uint64_t compressedSize);
// The first-stage form: the ten fields in the service's order.
std::vector<CrashReportField> buildCrashReportForm(const PreparedCrashDump& dump,
                                                   const std::tm& utc, const std::tm& local,
                                                   std::string_view machineId);
// The second stage: the service's session id and the compressed file.
void addCrashReportFile(std::vector<CrashReportField>& form, std::uint32_t sessionId,
                        const std::string& compressedPath);

struct CrashReportReply {
    std::uint32_t reply = 0;
    std::uint32_t exitCode = 0;
    std::uint32_t waitMinutes = 0;
    std::uint32_t sessionId = 0;
};

class QuillonDumpUploader final : public IDumpUploader {
public:
    using FormSender =
        std::function<std::optional<CrashReportReply>(const std::vector<CrashReportField>&)>;

    // `minute` is how long the uploader takes a minute to be (tests shorten it).
    QuillonDumpUploader(IReporting* reporting, std::string dumpsFolder, std::string machineId,
                        FormSender sender,
                        std::chrono::microseconds minute = std::chrono::minutes(1));
    ~QuillonDumpUploader() override;
    QuillonDumpUploader(const QuillonDumpUploader&) = delete;
    QuillonDumpUploader& operator=(const QuillonDumpUploader&) = delete;

    bool uploadDumps() override;
    // Waits for the background thread's list to be worked off (for tests and shutdown
    // ordering); true unless `limit` passed first.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    struct Pending {
        std::string path;
        std::chrono::microseconds wait;
    };
    // The wait the service asked for when it said "come back later" on the caller's thread.
    std::optional<std::chrono::microseconds> uploadDump(const std::string& path,
                                                        bool callersThread);
    // True when stopped.
    bool waitForStop(std::chrono::microseconds timeout);
    void uploadRemaining(std::vector<Pending> pending);

    IReporting* reporting_;
    std::string dumpsFolder_;
    std::string machineId_;
    FormSender sender_;
    std::chrono::microseconds minute_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace crash
