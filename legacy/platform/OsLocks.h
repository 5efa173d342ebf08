#pragma once
// Mutexes, conditions, read-write locks and counting semaphores of the platform layer, as
// plain handles that their creator frees. Any thread may use them.
//
// Mutexes are recursive: the owning thread may lock again and unlocks as often as it locked.
// A lock, unlock, wait or destroy call that the system refuses ends the process, as does
// misuse the layer can see (a negative semaphore count, destroying a null read-write lock);
// creation failures answer null with the system error as the last error. Timed waits count
// on the monotonic clock.

#include <cstdint>

struct OsMutex;
struct OsCond;
struct OsRWLock;
struct OsSemaphore;

// A new recursive mutex, or null.
OsMutex* OsMutexCreate();
// Null is ignored.
void OsMutexDestroy(OsMutex* mutex);
int OsMutexLock(OsMutex* mutex);    // 0
int OsMutexUnlock(OsMutex* mutex);  // 0
// 0 when taken, 1 when another thread holds the mutex.
int OsMutexTryLock(OsMutex* mutex);

// A new condition variable, or null.
OsCond* OsCondCreate();
// Null is ignored.
void OsCondDestroy(OsCond* cond);
// Wakes one waiter, or all of them with the broadcast flag.
void OsCondSignal(OsCond* cond, int broadcast);
// Waits on the condition with the caller's mutex, at most that many milliseconds (negative:
// without limit). A wake-up, an interruption and a time-out all simply return; the caller
// checks what it waits for.
void OsCondWait(OsCond* cond, OsMutex* mutex, int timeoutMs);

// A new read-write lock, or null.
OsRWLock* OsRWLockCreate();
void OsRWLockDestroy(OsRWLock* lock);
int OsRWLockReadLock(OsRWLock* lock);   // 0
int OsRWLockWriteLock(OsRWLock* lock);  // 0
int OsRWLockUnlock(OsRWLock* lock);     // 0
// 0 when taken, 16 (busy) when not.
int OsRWLockTryReadLock(OsRWLock* lock);
int OsRWLockTryWriteLock(OsRWLock* lock);

// A new semaphore with the count, or null.
OsSemaphore* OsSemaphoreCreate(int initialCount);
// Null is ignored.
void OsSemaphoreFree(OsSemaphore* semaphore);
// Takes the semaphore, waiting at most that many milliseconds (negative: as long as needed,
// 0: only when it is free at once): 0 when taken, -1 when not.
int OsSemaphoreWait(OsSemaphore* semaphore, int timeoutMs);
int OsSemaphoreWaitForever(OsSemaphore* semaphore);  // 0
int OsSemaphoreTryWait(OsSemaphore* semaphore);      // 0 when taken at once, else -1
int OsSemaphoreSignal(OsSemaphore* semaphore);       // 0
