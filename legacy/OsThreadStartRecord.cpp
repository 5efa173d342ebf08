/*
 * Carries a routine and its argument to a new thread in a heap record good for one run.
 */
#include "legacy/OsThreadStartRecord.h"

#include <new>

#include "legacy/platform/OsThread.h"

OsThreadStartRecord* OsThreadStartRecordNew(OsThreadRoutine routine, void* argument) {
    return new (std::nothrow) OsThreadStartRecord{routine, argument, OsThreadGetId(nullptr)};
}

std::uintptr_t OsThreadStartRecordRun(OsThreadStartRecord* record) {
    const OsThreadRoutine routine = record->routine;
    void* argument = record->argument;
    // Freed before the call, so a routine that never returns leaks nothing.
    delete record;
    return routine(argument);
}
