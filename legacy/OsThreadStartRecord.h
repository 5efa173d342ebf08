#pragma once
// The start record of the layer's threads: the routine a new thread runs, its argument and
// the thread that asked for it. The creator allocates it; the new thread frees it as it runs
// the routine.

#include <cstdint>

// A thread's routine: its pointer-sized result is what a join reads.
using OsThreadRoutine = std::uintptr_t (*)(void* argument);

struct OsThreadStartRecord {
    OsThreadRoutine routine;
    void* argument;
    std::uint32_t creatorPort;  // OsThreadGetId of the creating thread
};

// A new record for the calling thread, or null when memory runs out.
OsThreadStartRecord* OsThreadStartRecordNew(OsThreadRoutine routine, void* argument);
// Frees the record, then runs its routine: the routine's result.
std::uintptr_t OsThreadStartRecordRun(OsThreadStartRecord* record);
