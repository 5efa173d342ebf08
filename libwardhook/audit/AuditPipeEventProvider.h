#pragma once
// The audit pipe as the engine's event source: BSM audit records in, library events out.
//
// start reports whether the pipe could be opened and configured; reset discards the
// records the device holds; the source records no raw data. The provider owns its pipe
// and stops it when destroyed. Threads as AuditPipe says.

#include <cstdint>
#include <vector>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/events/EventProvider.h"

namespace macOS_hips {

class AuditPipeEventProvider : public EventProvider {
public:
    bool start() override;
    void stop() override;
    bool reset() override;
    std::vector<EventVariant> fetch_events() override;
    bool serialize_start() override { return false; }
    bool serialize_stop() override { return false; }
    std::uint64_t dropped_events() const override { return pipe.dropped_records(); }
    std::uint64_t records_read() const override { return pipe.records_read(); }
    std::uint64_t records_fetched() const override { return pipe.records_fetched(); }

private:
    AuditPipe pipe;
};

}  // namespace macOS_hips
