/*
 * Forwards each call to the owned pipe; start returns its validity rather than whether this call
 * began a reader.
 */
#include "libwardhook/audit/AuditPipeEventProvider.h"

namespace macOS_hips {

bool AuditPipeEventProvider::start() {
    pipe.start();
    return pipe.is_valid();
}

void AuditPipeEventProvider::stop() {
    pipe.stop();
}

bool AuditPipeEventProvider::reset() {
    return pipe.reset();
}

std::vector<EventVariant> AuditPipeEventProvider::fetch_events() {
    return pipe.fetch_events();
}

}  // namespace macOS_hips
