#pragma once
// The kernel's identity of a process as EndpointSecurity hands it over, and the libbsm
// calls that read it. Only the three values this system reads are carried; a token is a
// plain value, and every call may be made from any thread.

#include <sys/types.h>

struct audit_token_t {
    pid_t pid;
    uid_t ruid;  // real user id
    gid_t rgid;  // real group id
};

extern "C" {
pid_t audit_token_to_pid(audit_token_t token);
uid_t audit_token_to_ruid(audit_token_t token);
gid_t audit_token_to_rgid(audit_token_t token);
}
