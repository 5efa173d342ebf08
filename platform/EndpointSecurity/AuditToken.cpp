#include "platform/EndpointSecurity/AuditToken.h"

extern "C" pid_t audit_token_to_pid(audit_token_t token) {
    return token.pid;
}

extern "C" uid_t audit_token_to_ruid(audit_token_t token) {
    return token.ruid;
}

extern "C" gid_t audit_token_to_rgid(audit_token_t token) {
    return token.rgid;
}
