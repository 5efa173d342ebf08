#include "endpoint/framework/LoopTimer.h"

#include "endpoint/framework/RunLoop.h"

namespace {

constexpr std::int64_t kTimerNanosPerMilli = 1'000'000;

}  // namespace

// ---- ShutdownController ----

std::unique_lock<std::recursive_mutex> ImmutableLoopTimer::ShutdownController::lockIfAlive() {
    std::unique_lock lock(mutex_);
    if (shutDown_) {
        lock.unlock();
    }
    return lock;
}

void ImmutableLoopTimer::ShutdownController::detach() {
    std::lock_guard guard(mutex_);
    timer_ = nullptr;
}

void ImmutableLoopTimer::ShutdownController::cancel() {
    std::lock_guard guard(mutex_);
    if (timer_ != nullptr && !shutDown_) {
        timer_->removeFromLoop();
        shutDown_ = true;
    }
}

// ---- ImmutableLoopTimer ----

ImmutableLoopTimer::ImmutableLoopTimer(ERunLoop* loop, std::uint32_t intervalMs)
    : loop_(loop),
      intervalMs_(intervalMs),
      expiry_(ERunLoop::now() + static_cast<std::int64_t>(intervalMs) * kTimerNanosPerMilli) {}

ImmutableLoopTimer::~ImmutableLoopTimer() {
    if (controller_ != nullptr) {
        controller_->detach();
    }
    ownedController_.reset();
}

void ImmutableLoopTimer::detachFromLoop() {
    if (controller_ != nullptr) {
        controller_->detach();
    }
}

void ImmutableLoopTimer::removeFromLoop() {
    loop_->postChange(this, kLoopRemoveTimer);
}

void ImmutableLoopTimer::addToLoop() {
    loop_->postChange(this, kLoopAddTimer);
}

void ImmutableLoopTimer::restart(std::int64_t now) {
    expiry_ = now + static_cast<std::int64_t>(intervalMs_) * kTimerNanosPerMilli;
}

void ImmutableLoopTimer::poll(std::int64_t now, std::int64_t& next) {
    if (expiry_ >= now) {
        next = expiry_;
        return;
    }
    restart(now);
    next = expiry_;
    if (controller_ == nullptr) {
        if (!onTimeout(now)) {
            removeFromLoop();
        }
        return;
    }
    std::unique_lock lock(controller_->mutex_);
    if (controller_->shutDown_) {
        lock.unlock();
        removeFromLoop();
        return;
    }
    const bool keep = onTimeout(now);
    if (!controller_->shutDown_ && keep) {
        return;
    }
    // A callback that cancelled its own timer has already posted the removal; posting it
    // again is harmless.
    controller_->timer_ = nullptr;
    lock.unlock();
    removeFromLoop();
}

LoopTimerHandle startLoopTimer(ImmutableLoopTimer* timer) {
    LoopTimerHandle handle;
    if (timer->controller_ == nullptr) {
        timer->ownedController_ = std::make_shared<ImmutableLoopTimer::ShutdownController>(timer);
        timer->controller_ = timer->ownedController_.get();
        handle = LoopTimerHandle(timer->ownedController_);
    }
    timer->addToLoop();
    timer->release();
    return handle;
}

// ---- LoopTimerHandle ----

LoopTimerHandle& LoopTimerHandle::operator=(LoopTimerHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        controller_ = std::move(other.controller_);
        other.controller_.reset();
    }
    return *this;
}

void LoopTimerHandle::cancel() {
    if (const auto controller = controller_.lock()) {
        controller->cancel();
    }
    controller_.reset();
}

bool LoopTimerHandle::empty() const {
    // Equivalent in ownership to a default-constructed one, whether or not the controller
    // still lives.
    const std::weak_ptr<ImmutableLoopTimer::ShutdownController> none;
    return !controller_.owner_before(none) && !none.owner_before(controller_);
}
