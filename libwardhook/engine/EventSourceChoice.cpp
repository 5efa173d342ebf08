#include "libwardhook/engine/EventSourceChoice.h"

#include "libwardhook/audit/AuditPipeEventProvider.h"
#include "libwardhook/es/EndpointSecurity.h"
#include "libwardhook/util/SystemInfo.h"
#include "platform/EndpointSecurity/AuditToken.h"
#include "platform/EndpointSecurity/EndpointSecurity.h"

// Weak so that a system without them still loads the library; their address tells
// whether the system offers them.
extern "C" {
__attribute__((weak)) es_new_client_result_t es_new_client(es_client_t** client,
                                                           es_handler_block_t handler);
__attribute__((weak)) pid_t audit_token_to_pid(audit_token_t token);
}

namespace macOS_hips {

namespace {

constexpr std::int32_t kEndpointSecurityMinimum = 19;
constexpr std::int32_t kEndpointSecurityByDefault = 26;

}  // namespace

SystemFacts probe_system() {
    return SystemFacts{query_macos_version(), &es_new_client != nullptr,
                       &audit_token_to_pid != nullptr};
}

SourceKind choose_event_source(const SystemFacts& facts, bool use_endpoint_security,
                               bool use_audit_pipe) {
    if (!facts.version) {
        return SourceKind::None;
    }
    const std::int32_t major = facts.version->first;
    if (use_endpoint_security) {
        return major >= kEndpointSecurityMinimum && facts.endpoint_security_present
                   ? SourceKind::EndpointSecurity
                   : SourceKind::None;
    }
    if (use_audit_pipe) {
        return facts.audit_pipe_present ? SourceKind::AuditPipe : SourceKind::None;
    }
    if (major >= kEndpointSecurityByDefault && facts.endpoint_security_present) {
        return SourceKind::EndpointSecurity;
    }
    return facts.audit_pipe_present ? SourceKind::AuditPipe : SourceKind::None;
}

std::unique_ptr<EventProvider> make_event_source(SourceKind kind) {
    switch (kind) {
        case SourceKind::EndpointSecurity:
            // The recording goes to the agent's own data folder, never the working directory.
            return std::make_unique<EndpointSecurity>(EndpointSecurity::default_recording_name());
        case SourceKind::AuditPipe:
            return std::make_unique<AuditPipeEventProvider>();
        case SourceKind::None:
            break;
    }
    return nullptr;
}

std::unique_ptr<EventProvider> EventProvider::create(bool use_endpoint_security,
                                                     bool use_audit_pipe) {
    return make_event_source(
        choose_event_source(probe_system(), use_endpoint_security, use_audit_pipe));
}

}  // namespace macOS_hips
