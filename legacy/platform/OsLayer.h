#pragma once
// Start and stop of the platform layer, and its once-only initialisations.
//
// A once record holds a start function, run once before first use of what it prepares, and
// an optional stop function that undoes it. The layer keeps every record it started in a
// registry of at most ten (a further one ends the process) and, when its last user calls
// OsLayerShutdown, stops them in the order they started and forgets them, so that the next
// use starts them again. The registry and the user count share one process-wide lock; a
// started record is recognised without it.

#include <atomic>
#include <cstdint>

struct OsOnceRecord {
    std::atomic<std::uint32_t> initialised;
    int (*start)();  // 0 on success
    void (*stop)();  // may be null
};

// One more user of the layer: 0.
int OsLayerInit();

// 0 when the record was started before or its start function succeeds now; 1 when it fails,
// which leaves the record to be tried again next time.
int OsOnceInit(OsOnceRecord* record);

// One user less; the last one stops every started record. More calls than OsLayerInit had
// end the process.
void OsLayerShutdown();
