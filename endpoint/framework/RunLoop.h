#pragma once
// The run loop: the event engine of the IPC framework. One loop waits on a kernel queue for
// readiness of its registered descriptors (LoopDescriptor.h), polls its timers and applies
// the interest changes that any thread posts to it.
//
// Threads: the loop runs on whichever thread calls run(); that thread alone touches the
// kernel queue, the registered descriptors, the timers and the changes being applied, and
// it alone calls descriptor and timer handlers. Any thread may postChange() and stop();
// both wake the loop through a self-pipe. A change posted during an iteration is applied in
// the next one, after a wait that does not block.
//
// Ownership: a loop is created on the heap with its creator holding the first reference
// and is destroyed by its last release(), never while it runs. Every queued change and
// every registered descriptor or timer holds a reference, so what the loop works on stays
// alive whatever other threads release.
//
// Broken invariants (a failing kernel change, wake-up write or poll, a second concurrent
// run()) end the process; EINTR is retried everywhere but in the wait itself, which then
// simply returns.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "endpoint/framework/LoopEventBase.h"
#include "endpoint/framework/RefObj.h"

class LoopDescriptor;

// The changes postChange() accepts: 1 to 21 for descriptors, 200 and 201 for timers. Any
// other code is queued and then ignored.
enum LoopChange : int {
    kLoopEnableRead = 1,
    kLoopDisableRead = 2,
    kLoopEnableWrite = 3,
    kLoopDisableWrite = 4,
    kLoopCloseWhenIdle = 5,        // close once no interest is left
    kLoopEnableReadLowWater = 20,  // read interest with a 1-byte low-water mark
    kLoopDisableWriteAgain = 21,   // the same as 4
    kLoopRemoveTimer = 200,
    kLoopAddTimer = 201,
};

// Interest flags of a descriptor, kept by the loop.
inline constexpr std::uint32_t kInterestRead = 1;
inline constexpr std::uint32_t kInterestWrite = 2;

class ERunLoop : public RefObj {
public:
    // Steady-clock nanoseconds; the largest value means "no deadline".
    static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
    static std::int64_t now();
    // The wait before the next deadline, in milliseconds: -1 (no limit) without a deadline;
    // 0 for a deadline that has passed; otherwise truncated, at most 2147483647.
    static int waitTimeoutMs(std::int64_t deadline, std::int64_t now);

    // Makes a running loop return from run() after its current iteration. Any thread.
    virtual void stop();
    // Runs the loop on the calling thread until stop(). A stop() issued while the loop was
    // idle is forgotten.
    virtual void run();
    // Blocks at most that long (negative: no limit) and dispatches every ready descriptor.
    virtual void waitForEvents(int milliseconds) = 0;
    // Applies one interest change to the kernel queue; loop thread only.
    virtual void updateDescriptor(LoopDescriptor* descriptor, int change) = 0;
    // One iteration: returns the earliest timer deadline.
    virtual std::int64_t runOnce(std::int64_t deadline);

    // Queues a change for the loop thread and wakes the loop. Any thread.
    void postChange(LoopDescriptor* descriptor, int change);
    void postChange(LoopEventBase* timer, int change);

    bool isRunning() const { return running_.load() != 0; }

protected:
    // Throws std::system_error "ERunLoop::ERunLoop; pipe; fail" when the pipe fails.
    ERunLoop();
    ~ERunLoop() override;

    // Calls the handler of one ready descriptor: kind 1 readable, kind 2 writable. Write
    // interest is one-shot: the loop removes it around every writable event.
    void dispatchEvent(LoopDescriptor* descriptor, int kind);

private:
    struct Change {
        Ref<LoopDescriptor> descriptor;
        Ref<LoopEventBase> timer;
        int code;
    };

    void queueChange(Change change);
    void writeWakeByte();
    void prepareRun();
    void applyPendingChanges();
    void applyChange(const Change& change);
    void swapChangeQueues();

    std::atomic<std::uint8_t> stop_{0};
    std::atomic<std::uint8_t> running_{0};
    int pipeRead_ = -1;
    int pipeWrite_ = -1;
    Ref<LoopDescriptor> control_;
    std::deque<Change> incoming_;
    std::deque<Change> processing_;
    std::mutex changesMutex_;
    std::map<LoopDescriptor*, Ref<LoopDescriptor>> registered_;
    std::map<LoopEventBase*, Ref<LoopEventBase>> timers_;
};

// The loop over kqueue, as the agent creates them: `new ERunLoopKevent()`.
class ERunLoopKevent : public ERunLoop {
public:
    ERunLoopKevent();

    void waitForEvents(int milliseconds) override;
    void updateDescriptor(LoopDescriptor* descriptor, int change) override;

protected:
    ~ERunLoopKevent() override;

private:
    int kqueue_ = -1;
};
