#pragma once
// Event sets: N numbered events (0 to N-1) that threads signal and wait for, any one of a
// list or all of it. A set clears automatically (a satisfied wait clears what it waited for)
// unless it was created for manual clearing (only OsEventSetClear clears). An index outside
// 0 to N-1 ends the process. Any thread may use a set; its flags are kept under its own lock.
// Time-outs count on the monotonic clock.

struct OsEventSet;

// A set of `count` clear events, or null with the system error as the last error (EINVAL
// for a negative count).
OsEventSet* OsEventSetCreate(int count, int manualClearing);
void OsEventSetFree(OsEventSet* set);

// Sets the event and wakes every waiter.
void OsEventSetSignal(OsEventSet* set, int index);
// Clears the event; nobody is woken.
void OsEventSetClear(OsEventSet* set, int index);

// Waits until one event of the list is set (wait-any) or all of them are (wait-all), at most
// that many milliseconds (negative: without limit; 0: only a look). Wait-any answers the
// position in the list of the first set event and wait-all 0; -1 when the time-out ended the
// wait. An empty list satisfies wait-all at once and never satisfies wait-any.
int OsEventSetWait(OsEventSet* set, int count, const int* indexes, int waitAll, int timeoutMs);
// OsEventSetWait over every event of the set, in order.
int OsEventSetWaitAllOf(OsEventSet* set, int waitAll, int timeoutMs);
