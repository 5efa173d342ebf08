#pragma once
// Repeating loop timers with a fixed interval, and handles that cancel them from any thread.
//
// An ImmutableLoopTimer is polled by its run loop once per iteration (LoopEventBase.h) and
// fires once the loop's clock has passed its expiry; the next expiry counts from that poll,
// so a loop that was busy for several intervals fires the timer once, not once per missed
// interval. onTimeout returning false ends the timer.
//
// startLoopTimer hands the timer to its loop and gives back a LoopTimerHandle, a weak
// reference to the timer's ShutdownController. The controller's recursive mutex is held for
// the whole onTimeout call: a cancel from another thread waits for a running callback, and
// once the cancel returns the callback does not run again; a callback may cancel its own
// timer. Cancelling a timer that fired for the last time, was cancelled or is gone does
// nothing, and so does cancelling once its loop is being destroyed (a cancel under way holds
// up that destruction until its removal is posted).
//
// Ownership: the creator's first reference passes to startLoopTimer; from then on the loop's
// change queue and timer set keep the timer alive. The timer is the controller's only strong
// owner; a handle holds it only while it cancels.

#include <cstdint>
#include <memory>
#include <mutex>

#include "endpoint/framework/LoopEventBase.h"

class ERunLoop;
class LoopTimerHandle;

class ImmutableLoopTimer : public LoopEventBase {
public:
    class ShutdownController {
    public:
        explicit ShutdownController(ImmutableLoopTimer* timer) : timer_(timer) {}

        // The lock when the controller is not shut down; an unlocked one otherwise.
        std::unique_lock<std::recursive_mutex> lockIfAlive();
        // Forgets the timer (its destructor calls this).
        void detach();
        // Removes the timer from its loop unless it is gone or already shut down; then the
        // controller is shut down for good.
        void cancel();

    private:
        friend class ImmutableLoopTimer;
        std::recursive_mutex mutex_;
        bool shutDown_ = false;
        ImmutableLoopTimer* timer_;
    };

    // Expires one interval from now; idle until added to the loop.
    ImmutableLoopTimer(ERunLoop* loop, std::uint32_t intervalMs);

    // Post change 200 / 201 for this timer.
    virtual void removeFromLoop();
    virtual void addToLoop();
    void poll(std::int64_t now, std::int64_t& next) override;
    // Forgets the controller's timer, waiting for a cancel under way: a handle that cancels
    // later does nothing, so it never reaches the destroyed loop or a timer the loop freed.
    void detachFromLoop() override;
    // True keeps the timer repeating.
    virtual bool onTimeout(std::int64_t now) = 0;

    // The next firing counts from `now`.
    void restart(std::int64_t now);

    std::int64_t expiry() const { return expiry_; }
    std::uint32_t interval() const { return intervalMs_; }
    ERunLoop* loop() const { return loop_; }

protected:
    ~ImmutableLoopTimer() override;

private:
    friend LoopTimerHandle startLoopTimer(ImmutableLoopTimer* timer);

    ERunLoop* loop_;  // not counted
    std::uint32_t intervalMs_;
    std::int64_t expiry_;
    ShutdownController* controller_ = nullptr;
    std::shared_ptr<ShutdownController> ownedController_;
};

// A weak reference to one timer's controller; empty by default. Moved, not copied.
// Destroying or clearing a handle cancels its timer, and so does assigning another handle
// to it (the timer it held).
class LoopTimerHandle {
public:
    LoopTimerHandle() = default;
    explicit LoopTimerHandle(std::weak_ptr<ImmutableLoopTimer::ShutdownController> controller)
        : controller_(std::move(controller)) {}
    LoopTimerHandle(LoopTimerHandle&& other) noexcept = default;
    LoopTimerHandle& operator=(LoopTimerHandle&& other) noexcept;
    LoopTimerHandle(const LoopTimerHandle&) = delete;
    LoopTimerHandle& operator=(const LoopTimerHandle&) = delete;
    ~LoopTimerHandle() { cancel(); }

    // Any thread.
    void cancel();
    bool empty() const;

private:
    std::weak_ptr<ImmutableLoopTimer::ShutdownController> controller_;
};

// Makes the timer's controller and a handle on it, adds the timer to its loop and takes over
// the caller's reference. A timer that already has a controller gives an empty handle.
LoopTimerHandle startLoopTimer(ImmutableLoopTimer* timer);
