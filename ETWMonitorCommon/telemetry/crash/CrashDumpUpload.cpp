/*
 * Compresses and hashes a crash dump into a temporary gzip file, builds the form that announces
 * it, and runs the exchange that decides whether the dump is deleted or kept. uploadDumps handles
 * the first dump found inline and hands the rest to one background thread; both paths go through
 * uploadDump, which prepares the temporary file afresh and removes it at the end. The form starts
 * with session id 0 and gets the service's id and the file once the service asks for them. The
 * flags stop_ and busy_ are guarded by mutex_ and announced through wake_; the mutex is not held
 * while a form is being sent.
 */
#include "ETWMonitorCommon/telemetry/crash/CrashDumpUpload.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/DebugTrace.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "legacy/platform/OsTempFile.h"
#include "libwardhook/tutils/SignalStack.h"

namespace crash {

namespace {

constexpr std::size_t kCrashChunkBytes = 16384;
constexpr int kMinutesBetweenDumps = 5;
constexpr std::uint32_t kReplySendFile = 2;
constexpr std::uint32_t kReplyComeBack = 3;
constexpr std::uint32_t kReplyAccepted = 4;
constexpr std::uint32_t kReplyAlreadySent = 5;

// unique_ptr skips the deleter for a null pointer, so a failed fopen can be held in a CrashFile
// without reaching fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using CrashFile = std::unique_ptr<std::FILE, FileCloser>;

// Compresses `in` into `out` with gzip framing while hashing the raw bytes.
bool deflateCrashDump(std::FILE* in, std::FILE* out, PreparedCrashDump& dump) {
    z_stream stream{};
    // Window bits of 31 are zlib's 15 (the largest window) plus 16, which selects the gzip header
    // and trailer instead of the zlib ones.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    sha1_context sha{};
    sha1_init(&sha);
    std::array<unsigned char, kCrashChunkBytes> input{};
    std::array<unsigned char, kCrashChunkBytes> output{};
    bool ok = true;
    bool finished = false;
    while (ok && !finished) {
        const std::size_t got = std::fread(input.data(), 1, input.size(), in);
        if (std::ferror(in)) {
            ok = false;
            break;
        }
        // End of file shows up only on a short read. A 40000-byte dump is read as 16384, 16384 and
        // 7232, and the third read finishes; one of 32768 bytes needs a third read of 0 bytes,
        // which still has to reach deflate so that Z_FINISH writes the trailer.
        finished = std::feof(in) != 0;
        sha1_update(&sha, input.data(), got);
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        // A completely filled output buffer may mean that deflate holds more, so it is called
        // again until it leaves room. By then it has consumed the whole input chunk, and the next
        // read may overwrite the buffer.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, finished ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t produced = output.size() - stream.avail_out;
            if (std::fwrite(output.data(), 1, produced, out) != produced) {
                // The break leaves just the inner loop; clearing ok ends the outer one, so
                // deflateEnd still runs.
                ok = false;
                break;
            }
            dump.compressedSize += produced;
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    if (ok) {
        sha1_final(&sha);
        const std::uint8_t* digest = sha1_digest(&sha);
        std::copy(digest, digest + dump.sha1.size(), dump.sha1.begin());
    }
    return ok;
}

// Eight digits are the minimum, not a limit: 260 becomes 0x00000104, and a value beyond 32 bits
// simply gets longer.
std::string numberAttribute(std::uint64_t value) {
    return fmt::format("0x{:08X}", value);
}

}  // namespace

std::optional<PreparedCrashDump> prepareCrashDump(const std::string& dumpPath) {
    char temporary[1024] = {};
    if (OsCreateTempFile("dmp", temporary, sizeof temporary, nullptr) != 0) {
        return std::nullopt;
    }
    PreparedCrashDump dump;
    dump.compressedPath = temporary;
    bool ok = false;
    {
        const CrashFile in(std::fopen(dumpPath.c_str(), "rb"));
        CrashFile out(std::fopen(temporary, "wb"));
        ok = in && out && deflateCrashDump(in.get(), out.get(), dump);
        // Closing flushes the buffered tail, so a full disk may show up only here; the result
        // therefore counts towards success. fclose stands before ok in the condition so that the
        // file is closed after a failed compression too, and release() keeps the deleter from
        // closing it a second time.
        ok = out && std::fclose(out.release()) == 0 && ok;
    }
    if (!ok) {
        std::remove(temporary);
        return std::nullopt;
    }
    return dump;
}

std::string crashReportAttributes(std::string_view machineId, std::uint64_t compressedSize) {
    // With a compressed size of 10485760, the size line reads ATTR_0008B03A="0x00A00000".
    const std::pair<std::uint32_t, std::string> attributes[] = {
        {0x000C4015, numberAttribute(260)},
        {0x00084008, numberAttribute(0)},
        {0x00088019, std::string(build_info::versionString())},
        {0x00088046, std::string(machineId)},
        {0x00088034, std::string(build_info::productName())},
        {0x0008200E, numberAttribute(2)},
        {0x00084030, numberAttribute(12)},
        {0x0008B03A, numberAttribute(compressedSize)},
        {0x00089001, "Norv Diagnostic file.dmp"},
    };
    std::string text;
    for (const auto& [id, value] : attributes) {
        text += fmt::format("ATTR_{:08X}=\"{}\"\r\n", id, value);
    }
    return text;
}

std::vector<CrashReportField> buildCrashReportForm(const PreparedCrashDump& dump,
                                                   const std::tm& utc, const std::tm& local,
                                                   std::string_view machineId) {
    // The key is the hash of the uncompressed dump, so it does not depend on how zlib packed the
    // file.
    const std::string key = "SHA1:" + utils::toHex(dump.sha1.data(), dump.sha1.size(), true, '\0');
    return {
        {"chc_pversion", "6", false, false, {}},
        {"chc_sversion", "64", false, false, {}},
        {"chc_gmdatetime", fmt::format("{:%Y-%m-%d %H:%M:%S}", utc), true, false, {}},
        {"chc_datetime", fmt::format("{:%Y-%m-%d %H:%M:%S}", local), false, false, {}},
        {"datatype", "1", true, false, {}},
        {"key", key, true, false, {}},
        {"priority", "19", true, false, {}},
        {"sessionid", "0", true, false, {}},
        {"clientcount", "1", true, false, {}},
        {"attributes", crashReportAttributes(machineId, dump.compressedSize), true, false, {}},
    };
}

void addCrashReportFile(std::vector<CrashReportField>& form, std::uint32_t sessionId,
                        const std::string& compressedPath) {
    // The first-stage form already carries a sessionid of "0", which is overwritten in place so
    // that the field keeps its position and is not sent twice. The value has to be set before the
    // file field is appended, because push_back may reallocate the vector and invalidate the
    // iterator.
    auto session = std::find_if(form.begin(), form.end(),
                                [](const CrashReportField& f) { return f.name == "sessionid"; });
    if (session == form.end()) {
        form.push_back({"sessionid", "", true, false, {}});
        session = form.end() - 1;
    }
    session->value = std::to_string(sessionId);
    session->scramble = true;
    form.push_back({"file", compressedPath, true, true, "Norv Diagnostic file"});
}

QuillonDumpUploader::QuillonDumpUploader(IReporting* reporting, std::string dumpsFolder,
                                         std::string machineId, FormSender sender,
                                         std::chrono::microseconds minute)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      dumpsFolder_(std::move(dumpsFolder)),
      machineId_(std::move(machineId)),
      sender_(std::move(sender)),
      minute_(minute) {}

QuillonDumpUploader::~QuillonDumpUploader() {
    {
        // Setting the flag under the mutex keeps the wake-up from slipping between a waiter's
        // check of stop_ and its going to sleep.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool QuillonDumpUploader::uploadDumps() {
    const std::vector<std::string> dumps = findCrashDumps(dumpsFolder_);
    if (dumps.empty()) {
        return false;
    }
    std::vector<Pending> pending;
    // A value comes back only for "come back later". A first dump that failed for another reason
    // is not queued; it stays in the folder.
    if (const auto comeBack = uploadDump(dumps.front(), true)) {
        pending.push_back({dumps.front(), *comeBack});
    }
    // The waits add up, as the thread works through the list in order. If the service asks for 10
    // minutes on the first of three dumps, that dump is retried after 10 minutes, the second
    // follows 5 minutes after that attempt ends, and the third another 5 minutes later.
    for (std::size_t i = 1; i < dumps.size(); ++i) {
        pending.push_back({dumps[i], kMinutesBetweenDumps * minute_});
    }
    // A started thread stays joinable until the destructor joins it, even when its list is done,
    // so an object starts at most one.
    if (!pending.empty() && !thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            // Set before the thread exists, so that waitUntilIdle called right after uploadDumps
            // cannot take a thread that has not yet run for an idle one.
            busy_ = true;
        }
        thread_ =
            std::thread(tutils::withSignalStack([this, pending = std::move(pending)]() mutable {
                uploadRemaining(std::move(pending));
            }));
    }
    return true;
}

bool QuillonDumpUploader::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [this] { return !busy_; });
}

bool QuillonDumpUploader::waitForStop(std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    // Both flags share one condition variable, so the predicate filters out wake-ups meant for
    // waitUntilIdle as well as spurious ones. After a timeout the answer is false and the caller
    // carries on.
    return wake_.wait_for(lock, timeout, [this] { return stop_; });
}

void QuillonDumpUploader::uploadRemaining(std::vector<Pending> pending) {
    utils::debugTrace("Quillon Dump Upload");
    for (const Pending& dump : pending) {
        if (waitForStop(dump.wait)) {
            break;
        }
        uploadDump(dump.path, false);
    }
    {
        // Reached after a stop too, so that a waiter is released whether or not the list was
        // finished.
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    wake_.notify_all();
}

std::optional<std::chrono::microseconds> QuillonDumpUploader::uploadDump(const std::string& path,
                                                                         bool callersThread) {
    const std::optional<PreparedCrashDump> dump = prepareCrashDump(path);
    if (!dump) {
        logFormatted(reporting_, ReportingLevelError, "Failed to prepare dump {} for upload", path);
        return std::nullopt;
    }
    if (crashDumpMayBeTooBig(dump->compressedSize)) {
        logFormatted(reporting_, ReportingLevelDebug, "File {} could be too big for remote", path);
    }
    const std::string digest = utils::toHex(dump->sha1.data(), dump->sha1.size(), false, '\0');
    const utils::TimePoint now = utils::systemNow();
    const auto utc = utils::toTm(now, false);
    const auto local = utils::toTm(now, true);
    std::optional<std::chrono::microseconds> comeBack;
    bool delivered = false;
    if (utc && local) {
        std::vector<CrashReportField> form = buildCrashReportForm(*dump, *utc, *local, machineId_);
        // Repeats the first stage while the service asks to come back; the other outcomes leave
        // the loop. The form is reused as it is, so its times remain those of the first attempt.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Checked before the first stage of each round, so that a stopped uploader does
                // not start another exchange. The dump then stays in the folder and no error is
                // logged.
                if (stop_) {
                    break;
                }
            }
            const std::optional<CrashReportReply> reply = sender_(form);
            if (reply && reply->reply == kReplyComeBack) {
                // A wait of 0 minutes means that the service named none, and the usual five apply;
                // without that the loop would ask again at once.
                const auto wait = reply->waitMinutes != 0
                                      ? static_cast<std::int64_t>(reply->waitMinutes) * minute_
                                      : kMinutesBetweenDumps * minute_;
                if (callersThread) {
                    comeBack = wait;  // the start-up does not wait for the service
                    break;
                }
                if (waitForStop(wait)) {
                    break;
                }
                continue;
            }
            if (reply && reply->reply == kReplyAlreadySent) {
                logFormatted(reporting_, ReportingLevelDebug,
                             "File {} ({}) was already sent before", path, digest);
                delivered = true;
            } else if (reply && reply->reply == kReplySendFile) {
                addCrashReportFile(form, reply->sessionId, dump->compressedPath);
                const std::optional<CrashReportReply> second = sender_(form);
                // In the second stage just "accepted" counts. A missing reply, or another "come
                // back later", is logged as an error and leaves the dump in place.
                delivered = second && second->reply == kReplyAccepted;
            }
            if (!delivered) {
                logFormatted(reporting_, ReportingLevelError, "Error while sending file {} ({})",
                             path, digest);
            }
            break;
        }
    }
    if (delivered) {
        logFormatted(reporting_, ReportingLevelInfo, "File {} ({}) successfully processed", path,
                     digest);
        std::remove(path.c_str());
    }
    // Runs for a postponed dump too; the background thread compresses it again from the original
    // path.
    std::remove(dump->compressedPath.c_str());
    return comeBack;
}

}  // namespace crash
