#pragma once
// Which event source the engine runs on this system with these options.
//
// EndpointSecurity needs its framework (es_new_client) and a Darwin major version of 19
// or more when asked for, 26 or more when nothing was asked for; the audit pipe needs
// audit_token_to_pid. Both functions are bound weakly, so the library loads where they
// are missing, and are probed at run time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libwardhook/events/EventProvider.h"

namespace macOS_hips {

enum class SourceKind { None, EndpointSecurity, AuditPipe };

struct SystemFacts {
    // Darwin major and minor version; absent when the release cannot be read.
    std::optional<std::pair<std::int32_t, std::int32_t>> version;
    bool endpoint_security_present;
    bool audit_pipe_present;
};

// What this system offers, read now.
SystemFacts probe_system();

SourceKind choose_event_source(const SystemFacts& facts, bool use_endpoint_security,
                               bool use_audit_pipe);

// Builds the source of `kind`; empty for None.
std::unique_ptr<EventProvider> make_event_source(SourceKind kind);

}  // namespace macOS_hips
