// The consumer half of AuditPipe: BSM records into library events.

#include <algorithm>
#include <map>
#include <set>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/process/ProcessQueries.h"
#include "libwardhook/process/RealPath.h"
#include "platform/bsm/audit_kevents.h"

namespace macOS_hips {

namespace {

// A call in the table below maps to one or more of these. A new enumerator needs its own case in
// fileEvent, whose last line turns whatever the switch does not return for into an UnlinkEvent.
enum class FileOperation { read, modify, create, truncate, unlink };

// The file events of every open-like call, in the order they are reported.
const std::map<std::uint32_t, std::vector<FileOperation>>& fileOperations() {
    using enum FileOperation;
    // Built on the first call and kept for the life of the program, so the references and
    // iterators callers get from it stay good.
    static const std::map<std::uint32_t, std::vector<FileOperation>> table = [] {
        const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<FileOperation>>> rows{
            {{AUE_UNLINK, AUE_UNLINKAT}, {unlink}},
            {{AUE_OPEN_R, AUE_OPENAT_R, AUE_OPEN_EXTENDED_R}, {read}},
            {{AUE_OPEN_W, AUE_OPENAT_W, AUE_OPEN_EXTENDED_W}, {modify}},
            {{AUE_OPEN_RW, AUE_OPENAT_RW, AUE_OPEN_EXTENDED_RW}, {read, modify}},
            {{AUE_CREAT, AUE_OPEN_WC, AUE_OPEN_WTC, AUE_OPEN_RWTC, AUE_OPENAT_WC,
              AUE_OPEN_EXTENDED_RWC},
             {create}},
            {{AUE_OPEN_RWC, AUE_OPENAT_RWC}, {read, create}},
            {{AUE_TRUNCATE, AUE_FTRUNCATE, AUE_OPEN_WT, AUE_OPEN_RWT, AUE_OPENAT_WT, AUE_OPENAT_RWT,
              AUE_OPEN_EXTENDED_WT, AUE_OPEN_EXTENDED_WTC, AUE_OPEN_EXTENDED_RWT},
             {truncate}},
            {{AUE_OPENAT_RC}, {create, read}},
            {{AUE_OPENAT_RT}, {truncate, read}},
            {{AUE_OPENAT_RTC}, {create, truncate, read}},
            {{AUE_OPENAT_WTC}, {create, truncate}},
            {{AUE_OPENAT_RWTC}, {create, truncate, read}},
        };
        std::map<std::uint32_t, std::vector<FileOperation>> byEvent;
        for (const auto& [events, operations] : rows) {
            for (const auto event : events) {
                // emplace keeps the first entry for a key: were two rows to name the same event
                // number, the earlier row would decide its operations.
                byEvent.emplace(event, operations);
            }
        }
        return byEvent;
    }();
    return table;
}

// Calls whose failed records carry nothing worth reporting.
const std::set<std::uint64_t>& zero_fail() {
    // Consulted only when a record's return value is negative. With event 43, a return value of -1
    // drops the record, while 3, or no return value at all, lets it through to translation.
    static const std::set<std::uint64_t> events{
        2,   4,   6,   7,   23,    43,    44,    76,    77,    78,    79,   80,
        81,  82,  83,  270, 271,   272,   273,   274,   275,   276,   277,  278,
        279, 280, 281, 286, 43131, 43174, 43176, 43177, 43178, 43179, 43180};
    return events;
}

template <class Kind>
EventVariant fileEvent(pid_t pid, const HighResolutionTimestamp& timestamp,
                       const std::optional<std::string>& ssid, const std::string& path) {
    // in_place_type builds the event directly inside the variant, so Kind must be constructible
    // from exactly these four values in this order.
    return EventVariant(std::in_place_type<Kind>, pid, timestamp, ssid, path);
}

EventVariant fileEvent(FileOperation operation, pid_t pid, const HighResolutionTimestamp& timestamp,
                       const std::optional<std::string>& ssid, const std::string& path) {
    switch (operation) {
        case FileOperation::read:
            return fileEvent<FileReadEvent>(pid, timestamp, ssid, path);
        case FileOperation::modify:
            return fileEvent<FileModifyEvent>(pid, timestamp, ssid, path);
        case FileOperation::create:
            return fileEvent<FileCreateEvent>(pid, timestamp, ssid, path);
        case FileOperation::truncate:
            return fileEvent<FileTruncateEvent>(pid, timestamp, ssid, path);
        case FileOperation::unlink:
            break;
    }
    return fileEvent<UnlinkEvent>(pid, timestamp, ssid, path);
}

// A program may be started with no arguments at all, and the kernel then writes an empty
// token or none: such a start is reported all the same, with no arguments.
const std::vector<std::string>& recordedArguments(const BSMRecord& record) {
    // Static because the function returns a reference, which must outlive the call. The other
    // reference it can return points into the record and is good only as long as the record lives.
    static const std::vector<std::string> none;
    return record.exec_args ? *record.exec_args : none;
}

// Text standing in for a session id, with the colon kept even when a side is missing: uid 501 and
// gid 20 give "501:20", uid 501 alone gives "501:", and neither gives ":".
std::string ssidFallback(const std::optional<std::uint32_t>& uid,
                         const std::optional<std::uint32_t>& gid) {
    return (uid ? std::to_string(*uid) : std::string()) + ":" +
           (gid ? std::to_string(*gid) : std::string());
}

}  // namespace

std::vector<EventVariant> AuditPipe::fetch_events() {
    // The records are taken from the queue all at once and translated a few at a time: the
    // events of thousands of records in one batch took a fresh block of memory, faulted in
    // page by page, for every batch. Each batch's records are given back to the queue as
    // they go, so that what was taken and not translated yet counts against its bound.
    std::vector<EventVariant> events;
    for (;;) {
        // The queue is asked only once everything taken earlier has been translated. Order matters
        // beyond the order of events: fork, spawn, chdir and exit records update cwd_tracker, and
        // later records are expanded against what it then holds.
        if (taken.empty() && !records.pop_all(taken)) {
            return {StoppedEvent{}};
        }
        // Records taken before a stop wait, in order, for the next start.
        if (records.is_stopped()) {
            return {StoppedEvent{}};
        }
        // Counts records, not events. With 150 records taken and events in the first 64, this call
        // returns after those 64; the next call goes on with the remaining 86 without asking the
        // queue for more.
        std::size_t translated = 0;
        for (; translated < kRecordsPerBatch && !taken.empty(); ++translated) {
            for (EventVariant& event : process_record(taken.front())) {
                events.push_back(std::move(event));
            }
            // Popped only after translation, since process_record works on a reference to the
            // front element.
            taken.pop_front();
        }
        // Records that gave no events count here as well: 64 records that yield 3 events still
        // release 64 places and add 64 to fetched.
        records.release(translated);
        fetched += translated;
        // A batch can give nothing, for instance when it holds only directory changes, so the loop
        // goes on instead of handing the caller an empty vector.
        if (!events.empty()) {
            return events;
        }
    }
}

// What a missing directory means is left to the caller: those that use value() lose the whole
// record, while the rename case turns it into an empty destination.
std::optional<std::string> AuditPipe::expand_path(pid_t pid, const std::string& path) {
    const auto directory = cwd_tracker.get_cwd(pid);
    if (!directory) {
        return std::nullopt;
    }
    return get_realpath(path, *directory);
}

// A value the record's kind needs and lacks throws (std::bad_optional_access,
// std::out_of_range); the catch at the end drops the record for it.
std::vector<EventVariant> AuditPipe::process_record(const AuRecord& raw) {
    const BSMRecord record(raw);
    std::vector<EventVariant> events;
    try {
        // Tested before anything else, so that a dropped failure costs no ssid lookup and cannot
        // touch cwd_tracker. A record without a return value is not treated as failed.
        if (record.return_value && *record.return_value < 0 &&
            zero_fail().contains(record.event_type.value())) {
            return {};
        }
        std::optional<std::string> ssid;
        if (record.real_uid && record.real_gid) {
            ssid = ssid_cache.get_ssid(*record.real_uid, *record.real_gid);
        }
        // Reached with no ssid when either id is missing or the lookup left it empty. From here on
        // ssid holds a value, so each event built below carries one.
        if (!ssid) {
            ssid = ssidFallback(record.real_uid, record.real_gid);
        }
        // A missing time does not drop the record; its events carry a default timestamp instead.
        const HighResolutionTimestamp timestamp =
            record.timestamp.value_or(HighResolutionTimestamp{});
        const auto& paths = record.paths;
        const std::uint32_t event = record.event_type.value();
        // Evaluated where it is used, so a record without a subject pid is dropped only if its
        // kind asks for one.
        const auto subject = [&] { return record.subject_pid.value(); };
        // With two or more paths the second is used as it stands. A single path is expanded
        // against the subject's directory, and the record is dropped when that directory is
        // unknown; having no path at all throws from at(0).
        const auto filePath = [&]() -> std::string {
            if (paths.size() >= 2) {
                return paths[1];
            }
            return expand_path(subject(), paths.at(0)).value();
        };

        // Looked up before the switch, so an event number in the table never reaches a case below.
        // To change how such a call is reported, change its row.
        if (const auto file = fileOperations().find(event); file != fileOperations().end()) {
            const pid_t pid = subject();
            const std::string path = filePath();
            // One event for each operation, all with the same path and time: AUE_OPENAT_RWTC gives
            // create, truncate and read, in that order. Pid and path are fetched beforehand, so a
            // record lacking either gives none of them.
            for (const auto operation : file->second) {
                events.push_back(fileEvent(operation, pid, timestamp, ssid, path));
            }
            return events;
        }

        switch (event) {
            case AUE_EXIT:
                events.emplace_back(std::in_place_type<ExitEvent>, subject(), timestamp, ssid);
                // Comes after the event is built: a record without a subject pid throws there and
                // leaves the tracker alone.
                cwd_tracker.process_exit(subject());
                break;
            case AUE_FORK:
            case AUE_VFORK: {
                // For a fork the return value is the child's pid. A record without one is dropped
                // by value().
                const std::int32_t child = record.return_value.value();
                // A failed fork made no process; its return value is an error, not a pid.
                if (child < 0) {
                    break;
                }
                events.emplace_back(std::in_place_type<ForkEvent>, subject(), timestamp, ssid,
                                    child);
                // The tracker learns of the child together with its parent, before any later
                // record of the child is translated and needs a directory for its relative paths.
                cwd_tracker.add_process(child, subject());
                break;
            }
            case AUE_EXEC:
            case AUE_EXECVE:
            case AUE_MAC_EXECVE: {
                const std::vector<std::string>& argv = recordedArguments(record);
                const bool several = paths.size() >= 3;
                // With three or more paths the third is the program and the second goes into
                // second_path below. With two, the second is the program. With fewer, at(1) throws
                // and the record is dropped, unlike a spawn, which accepts a single path.
                ExecveEvent exec(subject(), timestamp, ssid, several ? paths[2] : paths.at(1), argv,
                                 cwd_tracker.get_cwd(subject()));
                exec.program_type =
                    several ? program_type::several_paths : program_type::undetermined;
                if (several) {
                    exec.second_path = paths[1];
                }
                events.emplace_back(std::move(exec));
                break;
            }
            case AUE_POSIX_SPAWN: {
                // Must precede the index below: size() - 1 on an empty list would wrap round to a
                // huge number.
                if (paths.empty()) {
                    break;
                }
                const bool several = paths.size() >= 3;
                // The third path when there are three or more, otherwise the last: one path gives
                // index 0, two give 1, and both three and five give 2.
                const std::size_t index = several ? 2 : paths.size() - 1;
                const std::vector<std::string>& argv = recordedArguments(record);
                // A first argument of "xpcproxy" overrides whatever paths the record holds, so the
                // /dev/null replacement below does not apply to it.
                std::string path =
                    !argv.empty() && argv[0] == "xpcproxy" ? "/usr/libexec/xpcproxy" : paths[index];
                if (path == "/dev/null") {
                    // The spawned child is the process to ask about when the record names it;
                    // otherwise it is the caller.
                    const pid_t of =
                        record.arg_value ? static_cast<pid_t>(*record.arg_value) : subject();
                    // Without a first argument to fall back on, the record's own path stays.
                    if (auto known = path_for_pid(of)) {
                        path = std::move(*known);
                    } else if (!argv.empty()) {
                        path = argv[0];
                    }
                }
                // The directory is the caller's, read before the child is added to the tracker,
                // and goes into whichever event is built below.
                const auto cwd = cwd_tracker.get_cwd(subject());
                const auto type =
                    several ? program_type::several_paths : program_type::undetermined;
                const std::optional<std::string> second =
                    several ? std::optional<std::string>(paths[1]) : std::nullopt;
                // The argument value is the child's pid. With it the record becomes a spawn event
                // that names the child; without it there is no child to report or track, so the
                // start is reported as an exec by the subject itself.
                if (record.arg_value) {
                    const auto child = static_cast<pid_t>(*record.arg_value);
                    cwd_tracker.add_process(child, subject());
                    PosixSpawnEvent spawn(subject(), timestamp, ssid, child, path, argv, cwd);
                    spawn.program_type = type;
                    spawn.second_path = second;
                    events.emplace_back(std::move(spawn));
                } else {
                    ExecveEvent exec(subject(), timestamp, ssid, path, argv, cwd);
                    exec.program_type = type;
                    exec.second_path = second;
                    events.emplace_back(std::move(exec));
                }
                break;
            }
            case AUE_CHDIR:
            case AUE_FCHDIR: {
                // This case adds no events. Its whole effect is on the tracker, which later calls
                // of expand_path and get_cwd depend on.
                const std::int32_t result = record.return_value.value();
                const std::string& directory = paths.size() >= 2 ? paths[1] : paths.at(0);
                // A failed change leaves the process where it was.
                if (result == 0) {
                    cwd_tracker.chdir(subject(), directory);
                }
                break;
            }
            case AUE_KILL: {
                // All three values are read before the test, so a record lacking one is dropped
                // even if the signal would not have counted.
                const std::int32_t result = record.return_value.value();
                const auto signal = static_cast<int>(record.arg_value.value());
                const int target = record.target_pid.value();
                if (result == 0 && is_kill_signal(signal)) {
                    // The arguments are turned round compared with the other events: the process
                    // that was signalled comes first, and the subject, which sent the signal,
                    // comes last.
                    events.emplace_back(std::in_place_type<KilledEvent>, target, timestamp, ssid,
                                        subject());
                }
                break;
            }
            case AUE_CONNECT:
            case AUE_ACCEPT: {
                // Missing values end the case quietly here. The status is asked for only when the
                // return value is negative: -1 with status 61 gives success false, -1 with status
                // 150 gives true, and a return value of 0 never looks at the status.
                if (!record.arg_value || !record.address || !record.return_value) {
                    break;
                }
                // A failed call is reported too; it counts as a success when its status is
                // one from 128 on (such as a non-blocking connect still in progress).
                const bool success =
                    *record.return_value >= 0 || record.return_status.value() >= 128;
                const auto fd = static_cast<std::int32_t>(*record.arg_value);
                if (event == AUE_CONNECT) {
                    events.emplace_back(std::in_place_type<ConnectEvent>, subject(), timestamp,
                                        ssid, fd, *record.address, success);
                } else {
                    events.emplace_back(std::in_place_type<AcceptEvent>, subject(), timestamp, ssid,
                                        fd, *record.address, success);
                }
                break;
            }
            case AUE_CLOSE:
                // The argument value is the descriptor that was closed; a record without it is
                // dropped.
                events.emplace_back(std::in_place_type<CloseEvent>, subject(), timestamp, ssid,
                                    static_cast<std::int32_t>(record.arg_value.value()));
                break;
            case AUE_RENAME:
            case AUE_RENAMEAT: {
                // at(2) also proves that paths[1], read without a check below, exists.
                const std::string& third = paths.at(2);
                // A fourth path is used as it stands; with only three, the third is expanded. When
                // the directory is unknown the rename is still reported, with an empty
                // destination. The event takes the destination before the source.
                const std::string destination =
                    paths.size() >= 4 ? paths[3] : expand_path(subject(), third).value_or("");
                events.emplace_back(std::in_place_type<RenameEvent>, subject(), timestamp, ssid,
                                    destination, paths[1]);
                break;
            }
            case AUE_CLONEFILEAT: {
                // Fetched first for its bounds check, which covers paths[1] on the next line too.
                const std::string& third = paths.at(2);
                // Both ends are expanded before either event is added, and both must succeed: a
                // clone is reported as a read of the source and a create of the target, or not at
                // all.
                const std::string source = expand_path(subject(), paths[1]).value();
                const std::string target = expand_path(subject(), third).value();
                events.emplace_back(std::in_place_type<FileReadEvent>, subject(), timestamp, ssid,
                                    source);
                events.emplace_back(std::in_place_type<FileCreateEvent>, subject(), timestamp, ssid,
                                    target);
                break;
            }
            case AUE_FCLONEFILEAT: {
                // The check in at(1) covers paths[0] as well.
                const std::string& second = paths.at(1);
                // The expanded first path serves only as a condition and appears in no event; the
                // create of the target is all that is reported.
                if (!expand_path(subject(), paths[0])) {
                    break;
                }
                const std::string target = expand_path(subject(), second).value();
                events.emplace_back(std::in_place_type<FileCreateEvent>, subject(), timestamp, ssid,
                                    target);
                break;
            }
            // Other event numbers give no events, yet their records still count as translated in
            // fetch_events.
            default:
                break;
        }
    } catch (...) {
        // Events already gathered from this record are discarded with it, but changes made to
        // cwd_tracker before the throw remain.
        return {};
    }
    return events;
}

}  // namespace macOS_hips
