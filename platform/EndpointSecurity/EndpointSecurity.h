#pragma once
// The EndpointSecurity client interface: a client receives the kernel's messages about
// process and file operations for the event types it subscribed.
//
// Contract:
// - es_new_client opens a client with its own delivery thread; the handler runs on that
//   thread, one message at a time, and only for messages of subscribed types. The
//   message and everything it points to live for the call only.
// - es_delete_client stops delivery: once it returns, no handler of that client runs or
//   will run. It must not be called from the client's own handler.
// - Messages do not come from a kernel here: a test delivers them through
//   EndpointSecurity_control.h, which can also make client creation and subscription
//   fail and shows what was subscribed and answered.
// Every call may be made from any thread.
//
// The structures carry only the members this system reads. A pointer member is null when
// the kernel did not give that part; a text is a token of length and NUL-terminated data.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

#include "platform/EndpointSecurity/AuditToken.h"

enum es_event_type_t : std::uint32_t {
    ES_EVENT_TYPE_NOTIFY_EXEC = 9,
    ES_EVENT_TYPE_NOTIFY_OPEN = 10,
    ES_EVENT_TYPE_NOTIFY_FORK = 11,
    ES_EVENT_TYPE_NOTIFY_CREATE = 13,
    ES_EVENT_TYPE_NOTIFY_EXIT = 15,
    ES_EVENT_TYPE_NOTIFY_RENAME = 25,
    ES_EVENT_TYPE_NOTIFY_SIGNAL = 31,
    ES_EVENT_TYPE_NOTIFY_UNLINK = 32,
    ES_EVENT_TYPE_NOTIFY_TRUNCATE = 41,
    ES_EVENT_TYPE_NOTIFY_CHDIR = 51,
    ES_EVENT_TYPE_NOTIFY_CLONE = 61,
    ES_EVENT_TYPE_NOTIFY_COPYFILE = 110,
};

enum es_auth_result_t : std::uint32_t {
    ES_AUTH_RESULT_ALLOW = 0,
};

// Where a create or rename puts its file: over an existing file, or at a new name in a
// directory.
enum es_destination_type_t : std::uint32_t {
    ES_DESTINATION_TYPE_EXISTING_FILE = 0,
    ES_DESTINATION_TYPE_NEW_PATH = 1,
};

// Any value but success is a failure.
enum es_new_client_result_t : std::uint32_t {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
};

enum es_return_t : std::uint32_t {
    ES_RETURN_SUCCESS = 0,
    ES_RETURN_ERROR = 1,
};

enum es_respond_result_t : std::uint32_t {
    ES_RESPOND_RESULT_SUCCESS = 0,
    ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT = 1,
};

// The open flags of an open message (the kernel's file flags, not open(2)'s).
inline constexpr std::int32_t FREAD = 0x1;
inline constexpr std::int32_t FWRITE = 0x2;

struct es_string_token_t {
    std::size_t length;
    const char* data;  // NUL-terminated; null when the text is absent
};

struct es_file_t {
    es_string_token_t path;
    // The file as the kernel saw it when the message was made; all zero when not given.
    struct stat stat;
};

struct es_process_t {
    audit_token_t audit_token;
    es_file_t* executable;
};

struct es_event_exec_t {
    es_process_t* target;
    // The argument vector, read through es_exec_arg_count and es_exec_arg only.
    const es_string_token_t* args;
    std::uint32_t arg_count;
};

struct es_event_open_t {
    std::int32_t fflag;
    es_file_t* file;
};

struct es_event_fork_t {
    es_process_t* child;
};

// The member of destination_type.
union es_destination_t {
    es_file_t* existing_file;
    struct {
        es_file_t* dir;
        es_string_token_t filename;
    } new_path;
};

struct es_event_create_t {
    es_destination_type_t destination_type;
    es_destination_t destination;
};

struct es_event_rename_t {
    es_file_t* source;
    es_destination_type_t destination_type;
    es_destination_t destination;
};

struct es_event_signal_t {
    int sig;
    es_process_t* target;
};

struct es_event_unlink_t {
    es_file_t* target;
};

struct es_event_truncate_t {
    es_file_t* target;
};

struct es_event_chdir_t {
    es_file_t* target;
};

struct es_event_clone_t {
    es_file_t* source;
    es_file_t* target_dir;
    es_string_token_t target_name;
};

struct es_event_copyfile_t {
    es_file_t* source;
    es_file_t* target_file;  // the file the copy replaces; null when there is none
    es_file_t* target_dir;
    es_string_token_t target_name;
};

// An exit message carries nothing this system reads beyond the message itself.
union es_events_t {
    es_event_exec_t exec;
    es_event_open_t open;
    es_event_fork_t fork;
    es_event_create_t create;
    es_event_rename_t rename;
    es_event_signal_t signal;
    es_event_unlink_t unlink;
    es_event_truncate_t truncate;
    es_event_chdir_t chdir;
    es_event_clone_t clone;
    es_event_copyfile_t copyfile;
};

struct es_message_t {
    timespec time;                 // when it happened, wall clock
    es_process_t* process;         // the process that acted
    std::uint64_t seq_num;         // per client and event type
    std::uint64_t global_seq_num;  // per client
    es_event_type_t event_type;
    es_events_t event;  // the member of event_type
};

struct es_client_s;
using es_client_t = es_client_s;

// g++ has no blocks; the handler is a function object, copied into the client.
using es_handler_block_t = std::function<void(es_client_t*, const es_message_t*)>;

extern "C" {
es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler);
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events,
                         std::uint32_t event_count);
es_return_t es_delete_client(es_client_t* client);
es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache);
std::uint32_t es_exec_arg_count(const es_event_exec_t* event);
// An empty token (length 0, no data) for an index past the last argument.
es_string_token_t es_exec_arg(const es_event_exec_t* event, std::uint32_t index);
}
