#pragma once
// Threads and processes of the platform layer.
//
// A joinable thread's record lives from OsThreadCreate to OsThreadJoin, which frees it; the
// record already holds the new thread's id when OsThreadCreate returns. Threads start with
// stacks of at least 2 MiB. A join that the system refuses ends the process.

#include <sys/types.h>

#include <cstdint>

#include "legacy/OsThreadStartRecord.h"

struct OsThread;

// Starts the routine on a new joinable thread: its record, or null with the system error as
// the last error.
OsThread* OsThreadCreate(OsThreadRoutine routine, void* argument);
// Starts the routine on a new detached thread: 0, or -1 with the system error.
int OsThreadCreateDetached(OsThreadRoutine routine, void* argument);

// The thread's system id, or the calling thread's for null.
std::uint32_t OsThreadGetId(const OsThread* thread);

// Sends the signal to the thread: 0, or -1 with the system error.
int OsThreadKill(OsThread* thread, int signalNumber);

// Waits for the thread to end, stores the low 32 bits of its routine's result (when `result`
// is not null) and frees the record.
void OsThreadJoin(OsThread* thread, std::uint32_t* result);

// Starts the program with the arguments (a null-ended vector, the program's name first) as
// the leader of a process group of its own, outside this process's family: it is nobody's
// child that anyone waits for. First makes the file executable by everybody and writable by
// its owner (mode 0755). 0 once the program was handed over to the system; whether it then
// started is not reported. -1 when that failed (system error 12 as the last error) or a fork
// or wait failed (the system error).
int OsRunDetached(const char* program, char* const arguments[]);

// kill(2): its result, with the system error as the last error on failure.
int OsKill(pid_t processId, int signalNumber);
