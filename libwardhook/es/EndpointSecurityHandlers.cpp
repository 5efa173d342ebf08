// The translation of each EndpointSecurity message into library events. A handler first
// checks that the parts it needs are there; a message that lacks one leaves no record, no
// event and no trace in the working-directory table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libwardhook/es/EndpointSecurity.h"
#include "libwardhook/files/FileIdentity.h"

namespace macOS_hips {

namespace {

using nlohmann::json;

// The marker a create record carries when the kernel named no file.
constexpr const char* kFileUnknown = "<file_unknown>";

// Texts are read up to their NUL; the token's length is not trusted for that.
std::optional<std::string> text_of(const es_string_token_t& token) {
    if (token.data == nullptr) {
        return std::nullopt;
    }
    return std::string(token.data);
}

std::optional<std::string> path_of(const es_file_t* file) {
    if (file == nullptr) {
        return std::nullopt;
    }
    return text_of(file->path);
}

// A name of a new directory entry: present only with text of non-zero length.
std::optional<std::string> name_of(const es_string_token_t& token) {
    if (token.length == 0) {
        return std::nullopt;
    }
    auto name = text_of(token);
    if (name && name->empty()) {
        return std::nullopt;
    }
    return name;
}

std::string compose(const std::string& directory, const std::string& name) {
    return directory + "/" + name;
}

std::int32_t acting_pid(const es_message_t* message) {
    return audit_token_to_pid(message->process->audit_token);
}

HighResolutionTimestamp timestamp_of(const es_message_t* message) {
    return to_timestamp_hires(message->time);
}

// Builds the message's record only while a recording runs: the handlers are on the
// framework's delivery thread for every message.
template <class Fill>
void record(DataSourceSerializer& serializer, const char* type, const es_message_t* message,
            Fill&& fill) {
    if (!serializer.is_active()) {
        return;
    }
    json entry{{"type", type},
               {"timestamp", static_cast<std::int64_t>(message->time.tv_sec)},
               {"global_seq_num", message->global_seq_num},
               {"seq_num", message->seq_num}};
    std::forward<Fill>(fill)(entry);
    serializer.add_event(std::move(entry));
}

// A message about one file: the acting pid and the file's path, recorded with the path
// under `member`; nothing, not even a record, when the file or its path is absent.
std::optional<std::pair<std::int32_t, std::string>> one_file(DataSourceSerializer& serializer,
                                                             const es_message_t* message,
                                                             const es_file_t* file,
                                                             const char* type, const char* member) {
    auto path = path_of(file);
    if (!path) {
        return std::nullopt;
    }
    const std::int32_t pid = acting_pid(message);
    record(serializer, type, message, [&](json& r) {
        r["pid"] = pid;
        r[member] = *path;
    });
    return std::make_pair(pid, std::move(*path));
}

// The file a create names when it is not a new path: the existing file, or, for a new
// path without a name, its directory.
const es_file_t* created_over(const es_event_create_t& create) {
    return create.destination_type == ES_DESTINATION_TYPE_NEW_PATH
               ? create.destination.new_path.dir
               : create.destination.existing_file;
}

}  // namespace

void EndpointSecurity::handle_execve(es_client_t*, const es_message_t* message) {
    const es_event_exec_t& exec = message->event.exec;
    const es_process_t* target = exec.target;
    if (target == nullptr) {
        return;
    }
    auto path = path_of(target->executable);
    if (!path) {
        return;
    }
    const std::int32_t pid = audit_token_to_pid(target->audit_token);
    const uid_t ruid = audit_token_to_ruid(target->audit_token);
    const gid_t rgid = audit_token_to_rgid(target->audit_token);
    auto ssid = ssid_cache.get_ssid(ruid, rgid);

    std::vector<std::string> argv;
    const std::uint32_t count = es_exec_arg_count(&exec);
    argv.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        argv.push_back(text_of(es_exec_arg(&exec, index)).value_or(std::string()));
    }

    record(serializer, "execve", message, [&](json& r) {
        r["pid"] = pid;
        r["path"] = *path;
        r["argv"] = argv;
        r["uid"] = static_cast<std::uint32_t>(ruid);
        r["guid"] = static_cast<std::uint32_t>(rgid);
    });

    auto cwd = cwd_tracker.get_cwd(pid);
    ExecveEvent event(pid, timestamp_of(message), std::move(ssid), std::move(*path),
                      std::move(argv), std::move(cwd));
    // What ran, even when the file is gone by the time the exec is handled. A message
    // without the file's status gives the all-zero identity, which no file has: what the
    // cache remembers for the path then counts for nothing, where an identity left out
    // would let the path alone vouch for it, as it does for the audit pipe's execs.
    event.file_identity = file_identity_of(target->executable->stat);
    push(std::move(event));
}

void EndpointSecurity::handle_open(es_client_t*, const es_message_t* message) {
    const es_event_open_t& open = message->event.open;
    auto path = path_of(open.file);
    if (!path) {
        return;
    }
    const std::int32_t pid = acting_pid(message);
    record(serializer, "open", message, [&](json& r) {
        r["pid"] = pid;
        r["target"] = *path;
        r["flags"] = open.fflag;
    });
    const auto timestamp = timestamp_of(message);
    if ((open.fflag & FREAD) != 0) {
        push(FileReadEvent(pid, timestamp, std::nullopt, *path));
    }
    if ((open.fflag & FWRITE) != 0) {
        push(FileModifyEvent(pid, timestamp, std::nullopt, *path));
    }
}

void EndpointSecurity::handle_fork(es_client_t*, const es_message_t* message) {
    const es_process_t* child = message->event.fork.child;
    if (child == nullptr) {
        return;
    }
    const std::int32_t parent_pid = acting_pid(message);
    const std::int32_t child_pid = audit_token_to_pid(child->audit_token);
    cwd_tracker.add_process(child_pid, parent_pid);
    record(serializer, "fork", message, [&](json& r) {
        r["pid"] = parent_pid;
        r["child_pid"] = child_pid;
    });
    push(ForkEvent(parent_pid, timestamp_of(message), std::nullopt, child_pid));
}

void EndpointSecurity::handle_create(es_client_t* from, const es_message_t* message) {
    // Answered whatever follows; a notification needs no answer, so the result is moot.
    es_respond_auth_result(from, message, ES_AUTH_RESULT_ALLOW, false);

    const es_event_create_t& create = message->event.create;
    const std::int32_t pid = acting_pid(message);
    if (create.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        auto directory = path_of(create.destination.new_path.dir);
        auto name = text_of(create.destination.new_path.filename);
        if (directory && name) {
            std::string path = compose(*directory, *name);
            record(serializer, "create", message, [&](json& r) {
                r["pid"] = pid;
                r["new_path"] = path;
            });
            push(FileCreateEvent(pid, timestamp_of(message), std::nullopt, std::move(path)));
            return;
        }
    }
    auto existing = path_of(created_over(create));
    record(serializer, "create", message, [&](json& r) {
        r["pid"] = pid;
        r["existing_file"] = existing.value_or(kFileUnknown);
    });
    if (existing) {
        push(FileTruncateEvent(pid, timestamp_of(message), std::nullopt, std::move(*existing)));
    }
}

void EndpointSecurity::handle_exit(es_client_t*, const es_message_t* message) {
    const std::int32_t pid = acting_pid(message);
    record(serializer, "exit", message, [&](json& r) { r["pid"] = pid; });
    // Pids are reused, and a table that only grows would keep every process ever seen.
    cwd_tracker.process_exit(pid);
    push(ExitEvent(pid, timestamp_of(message), std::nullopt));
}

void EndpointSecurity::handle_rename(es_client_t*, const es_message_t* message) {
    const es_event_rename_t& rename = message->event.rename;
    auto source = path_of(rename.source);
    if (!source) {
        return;
    }
    std::string destination;
    if (rename.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        auto directory = path_of(rename.destination.new_path.dir);
        auto name = text_of(rename.destination.new_path.filename);
        if (directory) {
            destination = name ? compose(*directory, *name) : *directory;
        }
    } else {
        destination = path_of(rename.destination.existing_file).value_or(std::string());
    }
    if (destination.empty()) {
        return;
    }
    const std::int32_t pid = acting_pid(message);
    record(serializer, "rename", message, [&](json& r) {
        r["pid"] = pid;
        r["source"] = *source;
        r["target"] = destination;
    });
    push(RenameEvent(pid, timestamp_of(message), std::nullopt, std::move(destination),
                     std::move(*source)));
}

void EndpointSecurity::handle_signal(es_client_t*, const es_message_t* message) {
    const es_event_signal_t& signal = message->event.signal;
    if (!is_kill_signal(signal.sig) || signal.target == nullptr) {
        return;
    }
    const std::int32_t target_pid = audit_token_to_pid(signal.target->audit_token);
    const std::int32_t sender_pid = acting_pid(message);
    record(serializer, "signal", message, [&](json& r) {
        r["source_pid"] = sender_pid;
        r["target_pid"] = target_pid;
    });
    push(KilledEvent(target_pid, timestamp_of(message), std::nullopt, sender_pid));
}

void EndpointSecurity::handle_unlink(es_client_t*, const es_message_t* message) {
    if (auto target =
            one_file(serializer, message, message->event.unlink.target, "unlink", "target")) {
        push(UnlinkEvent(target->first, timestamp_of(message), std::nullopt,
                         std::move(target->second)));
    }
}

void EndpointSecurity::handle_truncate(es_client_t*, const es_message_t* message) {
    if (auto target =
            one_file(serializer, message, message->event.truncate.target, "truncate", "filename")) {
        push(FileTruncateEvent(target->first, timestamp_of(message), std::nullopt,
                               std::move(target->second)));
    }
}

void EndpointSecurity::handle_chdir(es_client_t*, const es_message_t* message) {
    if (auto target = one_file(serializer, message, message->event.chdir.target, "chdir", "path")) {
        cwd_tracker.chdir(target->first, target->second);
    }
}

void EndpointSecurity::handle_clone(es_client_t*, const es_message_t* message) {
    const es_event_clone_t& clone = message->event.clone;
    auto source = path_of(clone.source);
    auto directory = path_of(clone.target_dir);
    auto name = name_of(clone.target_name);
    if (!source || !directory || !name) {
        return;
    }
    std::string target = compose(*directory, *name);
    const std::int32_t pid = acting_pid(message);
    record(serializer, "clone", message, [&](json& r) {
        r["pid"] = pid;
        r["target"] = target;
    });
    push(FileModifyEvent(pid, timestamp_of(message), std::nullopt, std::move(target)));
}

void EndpointSecurity::handle_copyfile(es_client_t*, const es_message_t* message) {
    const es_event_copyfile_t& copy = message->event.copyfile;
    auto source = path_of(copy.source);
    auto directory = path_of(copy.target_dir);
    auto name = name_of(copy.target_name);
    if (!source || !directory || !name) {
        return;
    }
    // The file a copy replaces names the target whole; a copy to a new name lands in the
    // target directory under that name.
    std::string target = path_of(copy.target_file).value_or(compose(*directory, *name));
    const std::int32_t pid = acting_pid(message);
    const auto timestamp = timestamp_of(message);
    push(FileCreateEvent(pid, timestamp, std::nullopt, target));
    record(serializer, "copyfile", message, [&](json& r) {
        r["pid"] = pid;
        r["source"] = *source;
        r["target"] = target;
    });
    push(FileModifyEvent(pid, timestamp, std::nullopt, std::move(target)));
}

}  // namespace macOS_hips
