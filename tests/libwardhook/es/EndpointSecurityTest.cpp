/*
 * Checks how an EndpointSecurity source turns kernel messages into events and JSON records, with
 * the platform replaced by a controllable fake. Builder functions make messages, deliver hands
 * them to the subscribed client, and fetch_events returns the results, which describe flattens to
 * one line of text for exact comparison. A table of cases drives both the translation test and the
 * test of messages with missing parts, so a new row is exercised in both. The remaining tests
 * cover the client's life: start, stop, reset, failures, blocked consumers and recording. A source
 * has to be started before a message reaches it, and recording is switched on separately.
 */
#include "libwardhook/es/EndpointSecurity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libwardhook/util/Overloaded.h"
#include "platform/EndpointSecurity/EndpointSecurity_control.h"
#include "platform/libproc/libproc_control.h"
#include "support/EsMessageBuilder.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::deliver;
using test_support::esMessage;
using test_support::EsMessage;

using Built = std::shared_ptr<EsMessage>;

// The expected texts spell this pid out as 100. Builders that call esMessage without a pid rely on
// its default actor being the same process, so changing the number here alone breaks the case
// table.
constexpr pid_t kActor = 100;
// Must differ from every pid a test uses: drain stops at this process's exit, and the record
// comparison drops entries that carry it.
constexpr pid_t kSentinel = 424242;

// An absent value prints as "-", so a missing ssid or cwd shows up in a comparison instead of
// vanishing from the line.
std::string optionalText(const std::optional<std::string>& text) {
    return text ? *text : "-";
}

// One line per event with every field the translation sets.
std::string describe(const EventVariant& event) {
    std::ostringstream out;
    out << event2string(event);
    // Overload resolution picks the nearest base class, so the Event lambda catches types without
    // a closer match. ExitEvent lands there and prints just its pid, while FileReadEvent reaches a
    // lambda that also prints the path.
    std::visit(
        Overloaded{
            [&](const ExecveEvent& e) {
                out << " pid=" << e.pid << " ssid=" << optionalText(e.ssid) << " path=" << e.path
                    << " argv=[";
                for (std::size_t i = 0; i < e.argv.size(); ++i) {
                    out << (i ? "," : "") << e.argv[i];
                }
                // The word "extra" appears if a digest or second path is set. No expected line
                // contains it, so a source that starts filling those fields fails the exact
                // comparison.
                out << "] cwd=" << optionalText(e.cwd)
                    << " type=" << static_cast<int>(e.program_type)
                    << (e.sha1 || e.sha256 || e.second_path ? " extra" : "");
                // Every exec of this source reports an identity: all zero (left out here)
                // when the message lacked the file's status.
                if (!e.file_identity) {
                    out << " no-identity";
                } else if (*e.file_identity != FileIdentity{}) {
                    out << " identity=" << e.file_identity->inode << ":" << e.file_identity->size;
                }
            },
            [&](const OpenEvent& e) { out << " pid=" << e.pid << " path=" << e.path; },
            [&](const UnlinkEvent& e) { out << " pid=" << e.pid << " path=" << e.path; },
            [&](const ForkEvent& e) { out << " pid=" << e.pid << " child=" << e.child_pid; },
            [&](const KilledEvent& e) { out << " pid=" << e.pid << " sender=" << e.sender_pid; },
            [&](const RenameEvent& e) {
                // As with an exec, a digest on a rename adds "extra" and makes the expected line
                // differ.
                out << " pid=" << e.pid << " source=" << e.source
                    << " destination=" << e.destination << (e.sha1 || e.sha256 ? " extra" : "");
            },
            [&](const Event& e) { out << " pid=" << e.pid; },
            [](const InvalidEvent&) {},
            [](const StoppedEvent&) {},
            [](const ErrorEvent&) {},
        },
        event);
    return out.str();
}

// Gives each test a fresh source, temporary directory and process table. The source is built but
// not started, so a test chooses when the client opens and can arrange a failure first.
class EndpointSecuritySource : public ::testing::Test {
protected:
    void SetUp() override {
        platform_control::resetEndpointSecurity();
        // The callback captures the fixture and copies the table on every call, so it must be
        // removed before the fixture is destroyed; TearDown does that.
        platform_control::setFakeProcessTable([this] { return table; });
    }
    void TearDown() override {
        // The source goes first, while the fake platform still holds its client. Resetting the
        // platform first would leave the source closing a client the fake has already forgotten.
        source.reset();
        platform_control::clearFakeProcesses();
        platform_control::resetEndpointSecurity();
    }

    // Every event the delivered messages produced, in order: an exit of a process no
    // message uses marks the end, so nothing that waits is missed or waited for.
    std::vector<std::string> drain() {
        // The result of deliver is the number of clients that took the message. One is expected,
        // so calling drain on a source that is not started is reported here.
        EXPECT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, kSentinel)), 1u);
        std::vector<std::string> seen;
        for (;;) {
            // fetch_events blocks while nothing is queued. The sentinel's exit queued above
            // guarantees that a started source has something to return, which lets this loop end
            // without a timeout.
            const auto batch = source->fetch_events();
            EXPECT_EQ(batch.size(), 1u);
            const EventVariant& event = batch.front();
            // A StoppedEvent also ends the loop; a stopped source never hands out the sentinel,
            // and waiting for it would spin forever. Neither end marker is added to the result.
            if (std::holds_alternative<StoppedEvent>(event) ||
                (std::holds_alternative<ExitEvent>(event) && get_pid(event) == kSentinel)) {
                return seen;
            }
            seen.push_back(describe(event));
        }
    }

    // fetch_events on another thread, given at most ten seconds.
    std::vector<EventVariant> fetchBounded() {
        // The fetch needs its own thread because a blocked call cannot be given a limit from
        // outside.
        auto pending = std::async(std::launch::async, [this] { return source->fetch_events(); });
        if (pending.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "fetch_events did not return";
            // Stopping wakes the blocked fetch. Without it, get below would wait forever, and so
            // would the destructor of a future made by std::async.
            source->stop();
        }
        return pending.get();
    }

    // Delivers and collects what it produced.
    std::vector<std::string> translate(const Built& built) {
        // Each call also delivers a sentinel exit through drain, so while recording is on it
        // leaves one more record than the message itself does.
        EXPECT_EQ(deliver(built), 1u);
        return drain();
    }

    // Processes the fake kernel knows. Pids such as 200 and 777 are left out on purpose: a working
    // directory reported for 200 must then have been learned from messages, and 777 has none.
    std::vector<platform_control::FakeProcess> table{
        {.pid = 1, .cwd = "/"}, {.pid = kActor, .ppid = 1, .cwd = "/home/ann"}};
    // Members are built in this order and destroyed in reverse. The paths below need the
    // directory, and the source needs the recording path, so the source has to stay last.
    test_support::TempDir dir;
    std::string recording = (dir.path() / "hips_data_es").string();
    // The source adds an underscore and its own process id to the path it is given: with process
    // id 4321, hips_data_es becomes hips_data_es_4321. Tests read this file, not the bare path.
    std::string recorded = recording + "_" + std::to_string(getpid());
    std::unique_ptr<EndpointSecurity> source = std::make_unique<EndpointSecurity>(recording);
};

// --- Messages: which ones make which events --------------------------------------------

Built exec(pid_t target, std::optional<std::string> path, std::vector<std::string> argv,
           uid_t ruid = 0, gid_t rgid = 0) {
    // The acting process is 1, not the target. Events and records are expected to carry the
    // target's pid, so a translation that took the actor's pid by mistake would show pid=1.
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_EXEC, 1);
    // A path of nullopt still produces a file, but one without a path. A null executable is a
    // different case, which tests create by clearing the pointer afterwards.
    m->message.event.exec.target = m->process(target, ruid, rgid, m->file(std::move(path)));
    m->arguments(argv);
    return m;
}

Built open(std::optional<std::string> path, std::int32_t flags) {
    // The actor is esMessage's default process, and the flags go in unchanged: FREAD | FWRITE is
    // recorded as 3.
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_OPEN);
    m->message.event.open.file = m->file(std::move(path));
    m->message.event.open.fflag = flags;
    return m;
}

Built fork(pid_t parent, pid_t child) {
    // The parent is the acting process; the child is attached separately and may be a pid the
    // process table does not hold.
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_FORK, parent);
    m->message.event.fork.child = m->process(child);
    return m;
}

Built createNew(std::optional<std::string> directory, std::optional<std::string> name) {
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_CREATE);
    auto& create = m->message.event.create;
    create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    // A missing directory becomes a null pointer, whereas a missing name becomes an empty token,
    // since the token is a plain struct and cannot be null itself.
    create.destination.new_path.dir = directory ? m->file(std::move(directory)) : nullptr;
    create.destination.new_path.filename =
        name ? m->text(std::move(*name)) : es_string_token_t{0, nullptr};
    return m;
}

Built createExisting(std::optional<std::string> path, bool withFile = true) {
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_CREATE);
    auto& create = m->message.event.create;
    create.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    // Two kinds of absence are possible: withFile = false gives a null file, while a nullopt path
    // gives a file that has no path. Both are expected to be recorded as "<file_unknown>".
    create.destination.existing_file = withFile ? m->file(std::move(path)) : nullptr;
    return m;
}

Built renameTo(std::optional<std::string> source, es_destination_type_t type,
               std::optional<std::string> directoryOrFile, std::optional<std::string> name) {
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_RENAME);
    auto& rename = m->message.event.rename;
    // Unlike in createExisting, nullopt here means no file at all. A source file that exists but
    // lacks its path has to be made by clearing the path on the finished message.
    rename.source = source ? m->file(std::move(source)) : nullptr;
    rename.destination_type = type;
    es_file_t* target = directoryOrFile ? m->file(std::move(directoryOrFile)) : nullptr;
    // The destination is a union, so just the member that matches the type may be written. For an
    // existing file the name argument is ignored.
    if (type == ES_DESTINATION_TYPE_NEW_PATH) {
        rename.destination.new_path.dir = target;
        rename.destination.new_path.filename =
            name ? m->text(std::move(*name)) : es_string_token_t{0, nullptr};
    } else {
        rename.destination.existing_file = target;
    }
    return m;
}

Built signal(pid_t sender, int number, std::optional<pid_t> target) {
    // The sender is the acting process. KilledEvent reverses the view: its pid is the target, and
    // the sender goes into sender_pid.
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_SIGNAL, sender);
    m->message.event.signal.sig = number;
    m->message.event.signal.target = target ? m->process(*target) : nullptr;
    return m;
}

// Unlink, truncate and chdir: one target file.
Built onFile(es_event_type_t type, std::optional<std::string> path, bool withFile = true) {
    auto m = esMessage(type);
    es_file_t* file = withFile ? m->file(std::move(path)) : nullptr;
    // The event is a union as well, so the file must go into the member for this type. Types
    // without a case of their own fall to the chdir member; a new single-file type needs its own
    // case.
    switch (type) {
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            m->message.event.unlink.target = file;
            break;
        case ES_EVENT_TYPE_NOTIFY_TRUNCATE:
            m->message.event.truncate.target = file;
            break;
        default:
            m->message.event.chdir.target = file;
            break;
    }
    return m;
}

Built chdir(pid_t pid, std::string path) {
    auto m = onFile(ES_EVENT_TYPE_NOTIFY_CHDIR, std::move(path));
    // onFile has no pid parameter, so the default actor is replaced here by the process that
    // changes directory.
    m->message.process = m->process(pid);
    return m;
}

Built clone(std::optional<std::string> source, std::optional<std::string> directory,
            std::optional<std::string> name) {
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_CLONE);
    auto& clone = m->message.event.clone;
    // Source and directory are always present as files; nullopt removes just the path inside. The
    // name is an empty token when absent.
    clone.source = m->file(std::move(source));
    clone.target_dir = m->file(std::move(directory));
    clone.target_name = name ? m->text(std::move(*name)) : es_string_token_t{0, nullptr};
    return m;
}

Built copyfile(std::optional<std::string> source, std::optional<std::string> directory,
               std::optional<std::string> name, std::optional<std::string> replaced) {
    auto m = esMessage(ES_EVENT_TYPE_NOTIFY_COPYFILE);
    auto& copy = m->message.event.copyfile;
    copy.source = m->file(std::move(source));
    copy.target_dir = m->file(std::move(directory));
    copy.target_name = name ? m->text(std::move(*name)) : es_string_token_t{0, nullptr};
    // A null target_file means the copy makes a new name. The expected events are the same with
    // and without it: a create followed by a modify.
    copy.target_file = replaced ? m->file(std::move(replaced)) : nullptr;
    return m;
}

// One row of the translation table: a message, the events expected in order, and the record
// expected in the file.
struct Case {
    const char* what;
    // A factory and not a finished message, so every use gets its own copy. The missing-parts test
    // depends on this, because it clears the acting process of the messages it makes.
    std::function<Built()> message;
    std::vector<std::string> events;
    json record;  // null: none
};

json base(const char* type) {
    // These values must agree with what esMessage puts into a message by default; the records are
    // compared whole, so one differing field fails every row.
    return {{"type", type}, {"timestamp", 1'700'000'000}, {"global_seq_num", 41}, {"seq_num", 3}};
}

json with(json record, const json& members) {
    // The record is taken by value, so the caller's object stays untouched; a key present in both
    // takes the value from members.
    record.update(members);
    return record;
}

std::vector<Case> translations() {
    // The ssid for user 0 and group 0 is computed on the running machine and not written out, as
    // the text need not be the same everywhere.
    const std::string root = optionalText(create_ssid(0, 0));
    // Events and records are independent. An open with neither flag gives a record but no event,
    // while signal 2 gives neither. FREAD | FWRITE gives two events, read before modify, but one
    // record. A create at a new path without a name is treated as one over the directory itself,
    // in both the event and the record. Unknown ids are still recorded as numbers, though the
    // event's ssid is absent.
    return {
        {"exec with arguments, cwd from the process table",
         [] {
             return exec(kActor, "/bin/ls", {"ls", "-l"});
         },
         {"ExecveEvent pid=100 ssid=" + root + " path=/bin/ls argv=[ls,-l] cwd=/home/ann type=2"},
         with(
             base("execve"),
             {{"pid", 100}, {"path", "/bin/ls"}, {"argv", {"ls", "-l"}}, {"uid", 0}, {"guid", 0}})},
        {"exec without arguments, user unknown, process unknown",
         [] { return exec(777, "/opt/x", {}, 3999999, 3999999); },
         {"ExecveEvent pid=777 ssid=- path=/opt/x argv=[] cwd=- type=2"},
         with(base("execve"), {{"pid", 777},
                               {"path", "/opt/x"},
                               {"argv", json::array()},
                               {"uid", 3999999},
                               {"guid", 3999999}})},
        {"open for reading and writing",
         [] { return open("/etc/hosts", FREAD | FWRITE); },
         {"FileReadEvent pid=100 path=/etc/hosts", "FileModifyEvent pid=100 path=/etc/hosts"},
         with(base("open"), {{"pid", 100}, {"target", "/etc/hosts"}, {"flags", 3}})},
        {"open for writing only",
         [] { return open("/tmp/w", FWRITE | 0x200); },
         {"FileModifyEvent pid=100 path=/tmp/w"},
         with(base("open"), {{"pid", 100}, {"target", "/tmp/w"}, {"flags", 0x202}})},
        {"open with neither flag",
         [] { return open("/tmp/n", 0); },
         {},
         with(base("open"), {{"pid", 100}, {"target", "/tmp/n"}, {"flags", 0}})},
        {"fork",
         [] { return fork(kActor, 200); },
         {"ForkEvent pid=100 child=200"},
         with(base("fork"), {{"pid", 100}, {"child_pid", 200}})},
        {"create at a new path",
         [] { return createNew("/tmp", "a.txt"); },
         {"FileCreateEvent pid=100 path=/tmp/a.txt"},
         with(base("create"), {{"pid", 100}, {"new_path", "/tmp/a.txt"}})},
        {"create over an existing file",
         [] { return createExisting("/tmp/b"); },
         {"FileTruncateEvent pid=100 path=/tmp/b"},
         with(base("create"), {{"pid", 100}, {"existing_file", "/tmp/b"}})},
        {"create at a new path without a name names the directory",
         [] { return createNew("/tmp", std::nullopt); },
         {"FileTruncateEvent pid=100 path=/tmp"},
         with(base("create"), {{"pid", 100}, {"existing_file", "/tmp"}})},
        {"create of an unknown file: record only",
         [] { return createExisting(std::nullopt); },
         {},
         with(base("create"), {{"pid", 100}, {"existing_file", "<file_unknown>"}})},
        {"create without any file: record only",
         [] { return createExisting(std::nullopt, false); },
         {},
         with(base("create"), {{"pid", 100}, {"existing_file", "<file_unknown>"}})},
        {"exit",
         [] { return esMessage(ES_EVENT_TYPE_NOTIFY_EXIT); },
         {"ExitEvent pid=100"},
         with(base("exit"), {{"pid", 100}})},
        {"rename to a new path",
         [] { return renameTo("/a/x", ES_DESTINATION_TYPE_NEW_PATH, "/b", "y"); },
         {"RenameEvent pid=100 source=/a/x destination=/b/y"},
         with(base("rename"), {{"pid", 100}, {"source", "/a/x"}, {"target", "/b/y"}})},
        {"rename to a new path without a name",
         [] { return renameTo("/a/x", ES_DESTINATION_TYPE_NEW_PATH, "/b", std::nullopt); },
         {"RenameEvent pid=100 source=/a/x destination=/b"},
         with(base("rename"), {{"pid", 100}, {"source", "/a/x"}, {"target", "/b"}})},
        {"rename over an existing file",
         [] { return renameTo("/a/x", ES_DESTINATION_TYPE_EXISTING_FILE, "/c/z", std::nullopt); },
         {"RenameEvent pid=100 source=/a/x destination=/c/z"},
         with(base("rename"), {{"pid", 100}, {"source", "/a/x"}, {"target", "/c/z"}})},
        {"SIGKILL",
         [] { return signal(100, 9, 200); },
         {"KilledEvent pid=200 sender=100"},
         with(base("signal"), {{"source_pid", 100}, {"target_pid", 200}})},
        {"SIGTERM",
         [] { return signal(100, 15, 201); },
         {"KilledEvent pid=201 sender=100"},
         with(base("signal"), {{"source_pid", 100}, {"target_pid", 201}})},
        {"SIGSEGV",
         [] { return signal(202, 11, 202); },
         {"KilledEvent pid=202 sender=202"},
         with(base("signal"), {{"source_pid", 202}, {"target_pid", 202}})},
        {"SIGINT is no kill", [] { return signal(100, 2, 200); }, {}, nullptr},
        {"unlink",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_UNLINK, "/tmp/gone"); },
         {"UnlinkEvent pid=100 path=/tmp/gone"},
         with(base("unlink"), {{"pid", 100}, {"target", "/tmp/gone"}})},
        {"truncate",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_TRUNCATE, "/tmp/t"); },
         {"FileTruncateEvent pid=100 path=/tmp/t"},
         with(base("truncate"), {{"pid", 100}, {"filename", "/tmp/t"}})},
        {"chdir: record only",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_CHDIR, "/srv"); },
         {},
         with(base("chdir"), {{"pid", 100}, {"path", "/srv"}})},
        {"clone",
         [] { return clone("/a/src", "/b", "dst"); },
         {"FileModifyEvent pid=100 path=/b/dst"},
         with(base("clone"), {{"pid", 100}, {"target", "/b/dst"}})},
        {"copy to a new name",
         [] { return copyfile("/a/src", "/b", "new", std::nullopt); },
         {"FileCreateEvent pid=100 path=/b/new", "FileModifyEvent pid=100 path=/b/new"},
         with(base("copyfile"), {{"pid", 100}, {"source", "/a/src"}, {"target", "/b/new"}})},
        {"copy over an existing file",
         [] { return copyfile("/a/src", "/b", "old", "/b/old"); },
         {"FileCreateEvent pid=100 path=/b/old", "FileModifyEvent pid=100 path=/b/old"},
         with(base("copyfile"), {{"pid", 100}, {"source", "/a/src"}, {"target", "/b/old"}})},
    };
}

// Each message gives the events and the record its type's translation calls for.
TEST_F(EndpointSecuritySource, TranslatesEveryTypeIntoEventsAndRecords) {
    ASSERT_TRUE(source->start());
    // Recording starts before the first message, since messages delivered earlier leave no record.
    ASSERT_TRUE(source->serialize_start());
    json expectedRecords = json::array();
    for (const auto& row : translations()) {
        // Draining after every row ties a surplus or missing event to its own row, instead of
        // shifting all later comparisons.
        EXPECT_EQ(translate(row.message()), row.events) << row.what;
        if (!row.record.is_null()) {
            expectedRecords.push_back(row.record);
        }
    }
    // The recording is closed before the file is read back.
    ASSERT_TRUE(source->serialize_stop());

    // Every drain ends with the sentinel's exit, whose records are left out here.
    const json document = json::parse(test_support::readFile(recorded));
    EXPECT_EQ(document["pid"], getpid());
    json records = json::array();
    for (const auto& entry : document["events"]) {
        // Signal records have source_pid and target_pid but no pid. The default of 0 keeps them in
        // the list, where a plain lookup would not work.
        if (entry.value("pid", 0) != kSentinel) {
            records.push_back(entry);
        }
    }
    // Has to be an ASSERT: the loop below indexes both lists by the length of one.
    ASSERT_EQ(records.size(), expectedRecords.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i], expectedRecords[i]) << i;
    }
}

// An exec reports the file it ran as the kernel saw it, so that a digest remembered for that
// file still applies once the file is gone; a message without the file's status reports the
// all-zero identity, which matches no file.
TEST_F(EndpointSecuritySource, AnExecReportsTheIdentityOfItsExecutable) {
    ASSERT_TRUE(source->start());
    const std::string path = (dir.path() / "tool").string();
    // The content is ten bytes long, so the expected identity ends in ":10", after the inode
    // number the file system chose.
    test_support::writeFile(path, "#!/bin/sh\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const auto withStatus = exec(kActor, path, {"tool"});
    // The status is copied into the message by hand, as the builder leaves it unset.
    withStatus->message.event.exec.target->executable->stat = status;
    const std::string described = "ExecveEvent pid=100 ssid=" + optionalText(create_ssid(0, 0)) +
                                  " path=" + path + " argv=[tool] cwd=/home/ann type=2";
    EXPECT_EQ(translate(withStatus),
              std::vector<std::string>{described + " identity=" + std::to_string(status.st_ino) +
                                       ":" + std::to_string(status.st_size)});
    // The file still exists with the same path, yet no identity is expected. This shows that the
    // identity comes from the message and is not looked up on disk.
    EXPECT_EQ(translate(exec(kActor, path, {"tool"})), std::vector<std::string>{described});
}

// A message that lacks a part its handler needs leaves nothing: no event, no record.
TEST_F(EndpointSecuritySource, MessagesMissingWhatTheyNeedLeaveNothing) {
    std::vector<std::pair<const char*, std::function<Built()>>> incomplete{
        {"exec without target",
         [] {
             auto m = exec(kActor, "/bin/ls", {"ls"});
             m->message.event.exec.target = nullptr;
             return m;
         }},
        {"exec without executable",
         [] {
             auto m = exec(kActor, "/bin/ls", {"ls"});
             m->message.event.exec.target->executable = nullptr;
             return m;
         }},
        {"exec without executable path", [] { return exec(kActor, std::nullopt, {"ls"}); }},
        {"open without file",
         [] {
             auto m = open("/x", FREAD);
             m->message.event.open.file = nullptr;
             return m;
         }},
        {"open without path", [] { return open(std::nullopt, FREAD | FWRITE); }},
        {"fork without child",
         [] {
             auto m = fork(kActor, 200);
             m->message.event.fork.child = nullptr;
             return m;
         }},
        {"rename without source",
         [] { return renameTo(std::nullopt, ES_DESTINATION_TYPE_NEW_PATH, "/b", "y"); }},
        {"rename without source path",
         [] {
             auto m = renameTo("/a/x", ES_DESTINATION_TYPE_NEW_PATH, "/b", "y");
             // Clears the path and keeps the file, which renameTo cannot express: its nullopt
             // source gives a null file, covered by the row above.
             m->message.event.rename.source->path = {0, nullptr};
             return m;
         }},
        {"rename to a new path without directory",
         [] { return renameTo("/a/x", ES_DESTINATION_TYPE_NEW_PATH, std::nullopt, "y"); }},
        {"rename over an unknown file",
         [] {
             return renameTo("/a/x", ES_DESTINATION_TYPE_EXISTING_FILE, std::nullopt, std::nullopt);
         }},
        {"signal without target", [] { return signal(100, 9, std::nullopt); }},
        {"unlink without file",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_UNLINK, std::nullopt, false); }},
        {"unlink without path", [] { return onFile(ES_EVENT_TYPE_NOTIFY_UNLINK, std::nullopt); }},
        {"truncate without file",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_TRUNCATE, std::nullopt, false); }},
        {"truncate without path",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_TRUNCATE, std::nullopt); }},
        {"chdir without directory",
         [] { return onFile(ES_EVENT_TYPE_NOTIFY_CHDIR, std::nullopt, false); }},
        {"chdir without path", [] { return onFile(ES_EVENT_TYPE_NOTIFY_CHDIR, std::nullopt); }},
        {"clone without source path", [] { return clone(std::nullopt, "/b", "dst"); }},
        {"clone without directory path", [] { return clone("/a", std::nullopt, "dst"); }},
        {"clone without name", [] { return clone("/a", "/b", std::nullopt); }},
        {"clone with a name of length 0",
         [] {
             auto m = clone("/a", "/b", "dst");
             // The text pointer stays valid here; the length alone has to mark the name as
             // missing.
             m->message.event.clone.target_name.length = 0;
             return m;
         }},
        {"copy without source path", [] { return copyfile(std::nullopt, "/b", "n", "/b/n"); }},
        {"copy without directory path", [] { return copyfile("/a", std::nullopt, "n", "/b/n"); }},
        {"copy without name", [] { return copyfile("/a", "/b", std::nullopt, "/b/n"); }},
    };
    // Any message without an acting process, whatever its type.
    for (const auto& row : translations()) {
        // The factory is captured by copy because the table is a temporary that ends with this
        // loop, while the lambda runs later. The label is a string literal and outlives both.
        incomplete.emplace_back(row.what, [make = row.message] {
            auto m = make();
            m->message.process = nullptr;
            return m;
        });
    }

    ASSERT_TRUE(source->start());
    ASSERT_TRUE(source->serialize_start());
    for (const auto& [what, make] : incomplete) {
        // A count of 1 proves that the message reached the handler, so the silence checked below
        // is the handler's decision and not a failed delivery.
        EXPECT_EQ(deliver(make()), 1u) << what;
    }
    // The chdir messages above changed no directory.
    EXPECT_EQ(
        translate(exec(kActor, "/bin/true", {})),
        (std::vector<std::string>{"ExecveEvent pid=100 ssid=" + optionalText(create_ssid(0, 0)) +
                                  " path=/bin/true argv=[] cwd=/home/ann type=2"}));
    // The incomplete messages include creates without an acting process. These are not answered
    // either, although a create that merely lacks its file is.
    EXPECT_TRUE(platform_control::endpointSecurityAuthAnswers().empty());
    ASSERT_TRUE(source->serialize_stop());
    const json document = json::parse(test_support::readFile(recorded));
    ASSERT_EQ(document["events"].size(), 2u);  // the exec and the sentinel only
    EXPECT_EQ(document["events"][0]["type"], "execve");
}

TEST_F(EndpointSecuritySource, EventsCarryTheMessageTimeAndNothingElse) {
    ASSERT_TRUE(source->start());
    // Read-only access yields one event; opening for writing as well would queue a second one.
    ASSERT_EQ(deliver(open("/etc/hosts", FREAD)), 1u);
    const auto batch = fetchBounded();
    ASSERT_EQ(batch.size(), 1u);
    const auto& event = std::get<FileReadEvent>(batch.front());
    EXPECT_EQ(event.timestamp.seconds, 1'700'000'000u);
    // Ticks run at ten million per second: 1,700,000,000 seconds make 17,000,000,000,000,000, and
    // the remaining 1,234,567 ticks are the fraction, about 0.123 seconds.
    EXPECT_EQ(event.timestamp.ticks, 17'000'000'001'234'567u);
    EXPECT_EQ(event.ssid, std::nullopt);
    EXPECT_EQ(event.connection_id, 0u);
    EXPECT_TRUE(event.success);
    EXPECT_EQ(event.suspected_pid, std::nullopt);
}

// The working directory follows forks and chdirs; an exit forgets it.
TEST_F(EndpointSecuritySource, WorkingDirectoryFollowsForkChdirAndExit) {
    ASSERT_TRUE(source->start());
    const std::string ssid = optionalText(create_ssid(0, 0));
    auto execIn = [&](pid_t pid) {
        // Demanding exactly one event also checks the chdir delivered before it: had that produced
        // an event, it would turn up in this drain.
        const auto events = translate(exec(pid, "/bin/sh", {"sh"}));
        return events.size() == 1 ? events.front() : "?";
    };
    // Returns everything after " cwd=" up to the end of the line, which is why the expected values
    // include " type=2".
    auto cwdOf = [](const std::string& line) { return line.substr(line.find(" cwd=") + 5); };

    EXPECT_EQ(translate(fork(kActor, 200)),
              (std::vector<std::string>{"ForkEvent pid=100 child=200"}));
    // Process 200 is not in the table, so its directory can come from nowhere but the parent, by
    // way of the fork.
    EXPECT_EQ(cwdOf(execIn(200)), "/home/ann type=2");
    EXPECT_EQ(deliver(chdir(200, "/srv")), 1u);
    EXPECT_EQ(cwdOf(execIn(200)), "/srv type=2");
    EXPECT_EQ(cwdOf(execIn(kActor)), "/home/ann type=2");  // the parent stays where it was

    EXPECT_EQ(translate(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, 200)),
              (std::vector<std::string>{"ExitEvent pid=200"}));
    EXPECT_EQ(cwdOf(execIn(200)), "- type=2");  // a new process 200 the kernel knows nothing of
    // Guards the expected texts of the other tests: if root had no ssid here, they would compare
    // "-" with "-" and prove little.
    EXPECT_NE(ssid, "-");
}

// Only the create handler answers, at once: allow, not cached.
TEST_F(EndpointSecuritySource, CreateIsAnsweredAllowWithoutCaching) {
    ASSERT_TRUE(source->start());
    auto message = createNew("/tmp", "a.txt");
    // Sets this message apart from the default number, so the check on the first answer shows that
    // it belongs to this very message.
    message->message.global_seq_num = 55;
    EXPECT_EQ(deliver(message), 1u);
    // A create without a file yields no event but must still be answered, so answering cannot
    // depend on the translation succeeding.
    EXPECT_EQ(deliver(createExisting(std::nullopt, false)), 1u);
    EXPECT_EQ(deliver(open("/tmp/a.txt", FREAD)), 1u);
    const auto answers = platform_control::endpointSecurityAuthAnswers();
    // Three messages, two answers: the open gets none.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].event_type, ES_EVENT_TYPE_NOTIFY_CREATE);
    EXPECT_EQ(answers[0].global_seq_num, 55u);
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_FALSE(answers[0].cache);
    EXPECT_EQ(answers[1].event_type, ES_EVENT_TYPE_NOTIFY_CREATE);
}

// --- Client lifecycle --------------------------------------------------------------------

TEST_F(EndpointSecuritySource, SubscribesTwelveTypesInAscendingOrderOnce) {
    ASSERT_TRUE(source->start());
    EXPECT_FALSE(source->start());  // a client is open already
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 1u);
    const auto calls = platform_control::endpointSecuritySubscriptions();
    ASSERT_EQ(calls.size(), 1u);
    // Copied into plain integers so that the list can be compared with literals. The order counts
    // too, not just the set.
    std::vector<std::uint32_t> types(calls[0].events.begin(), calls[0].events.end());
    EXPECT_EQ(types, (std::vector<std::uint32_t>{9, 10, 11, 13, 15, 25, 31, 32, 41, 51, 61, 110}));
    // Nothing else reaches the handler.
    EXPECT_EQ(deliver(esMessage(static_cast<es_event_type_t>(12))), 0u);

    // reset: the old client goes, a new one takes its place.
    ASSERT_TRUE(source->reset());
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 1u);
    // The fake keeps counting calls across clients, so the second subscription belongs to the new
    // client.
    EXPECT_EQ(platform_control::endpointSecuritySubscriptions().size(), 2u);
    // Destroying a started source must close its client without a call to stop.
    source.reset();
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
}

TEST_F(EndpointSecuritySource, ClientFailureStopsTheQueue) {
    // Has to be set before start; it affects one client creation, which is why the start at the
    // end of this test can succeed.
    platform_control::failNextEndpointSecurityClient(ES_NEW_CLIENT_RESULT_ERR_INTERNAL);
    EXPECT_FALSE(source->start());
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
    // Without a client there is nothing to subscribe, so that step must not be attempted.
    EXPECT_TRUE(platform_control::endpointSecuritySubscriptions().empty());
    // A consumer must get a StoppedEvent after a failed start and not wait for events that cannot
    // come. The bounded fetch turns such a hang into a failure.
    const auto batch = fetchBounded();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<StoppedEvent>(batch.front()));
    // Nothing was left open, so the next start may succeed.
    EXPECT_TRUE(source->start());
}

TEST_F(EndpointSecuritySource, SubscriptionFailureLeavesTheClientOpenUntilStop) {
    platform_control::failNextEndpointSecuritySubscription(ES_RETURN_ERROR);
    EXPECT_FALSE(source->start());
    // Here the client was created before the failure, so it stays counted as open, unlike after a
    // failed creation.
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 1u);
    EXPECT_TRUE(std::holds_alternative<StoppedEvent>(fetchBounded().front()));
    EXPECT_FALSE(source->start());  // half open: only stop leaves this state
    source->stop();
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
    EXPECT_TRUE(source->start());
    // Goes beyond the return value of start: the reopened client delivers messages, and no
    // leftover event precedes this one.
    EXPECT_EQ(translate(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT)),
              (std::vector<std::string>{"ExitEvent pid=100"}));
}

// Stopping holds waiting events back; the next start delivers them first, in order.
TEST_F(EndpointSecuritySource, StopHoldsWaitingEventsForTheNextStart) {
    ASSERT_TRUE(source->start());
    ASSERT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, 7)), 1u);
    ASSERT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, 8)), 1u);
    source->stop();
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
    EXPECT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, 9)), 0u);  // no client any more
    // Exits 7 and 8 are still queued, yet a stopped source reports StoppedEvent first.
    EXPECT_TRUE(std::holds_alternative<StoppedEvent>(fetchBounded().front()));
    ASSERT_TRUE(source->start());
    // The absence of 9 confirms that a message sent while stopped is lost, not held back.
    EXPECT_EQ(drain(), (std::vector<std::string>{"ExitEvent pid=7", "ExitEvent pid=8"}));
}

TEST_F(EndpointSecuritySource, WaitingConsumerWakesForEventsAndForStop) {
    ASSERT_TRUE(source->start());
    auto fetch = [this] { return source->fetch_events(); };
    auto first = std::async(std::launch::async, fetch);
    // The timeout shows that the fetch is blocked on an empty queue and has not returned early
    // with an empty batch.
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    ASSERT_EQ(deliver(fork(kActor, 300)), 1u);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(describe(first.get().front()), "ForkEvent pid=100 child=300");

    auto second = std::async(std::launch::async, fetch);
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
    // This time the wake-up comes from stop alone, with no event queued.
    source->stop();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<StoppedEvent>(second.get().front()));
}

TEST_F(EndpointSecuritySource, RecordingOnlyWhileStarted) {
    ASSERT_TRUE(source->start());
    EXPECT_FALSE(source->serialize_stop());  // nothing recorded
    // Delivered while started but before recording, so it must not appear in the file; the exit of
    // 6 below checks the other end.
    ASSERT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT)), 1u);
    ASSERT_TRUE(source->serialize_start());
    ASSERT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, 5)), 1u);
    ASSERT_TRUE(source->serialize_stop());
    ASSERT_EQ(deliver(esMessage(ES_EVENT_TYPE_NOTIFY_EXIT, 6)), 1u);
    const json document = json::parse(test_support::readFile(recorded));
    // No event is fetched in this test, so the record of process 5 shows that recording does not
    // depend on a consumer emptying the queue.
    ASSERT_EQ(document["events"].size(), 1u);
    EXPECT_EQ(document["events"][0]["pid"], 5);
}

}  // namespace
}  // namespace macOS_hips
