#include "modules/LoaderLock.h"

#include "legacy/platform/OsThread.h"

namespace {

// Holds the platform mutex for a scope.
class LoaderLockGuard {
public:
    explicit LoaderLockGuard(QznOsApi::Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LoaderLockGuard() { mutex_.unlock(); }
    LoaderLockGuard(const LoaderLockGuard&) = delete;
    LoaderLockGuard& operator=(const LoaderLockGuard&) = delete;

private:
    QznOsApi::Mutex& mutex_;
};

}  // namespace

void LoaderLock::lockShared() {
    LoaderLockGuard guard(mutex_);
    ++waitingReaders_;
    while (owner_ != 0) {
        condition_.wait(mutex_);
    }
    ++activeReaders_;
    --waitingReaders_;
}

void LoaderLock::unlockShared() {
    LoaderLockGuard guard(mutex_);
    --activeReaders_;
    if (activeReaders_ == 0 && waitingReaders_ == 0 && waitingWriters_ != 0) {
        condition_.signalOne();
    }
}

void LoaderLock::lockExclusive() {
    LoaderLockGuard guard(mutex_);
    ++waitingWriters_;
    while (activeReaders_ != 0 || owner_ != 0 || waitingReaders_ != 0) {
        condition_.wait(mutex_);
    }
    --waitingWriters_;
    owner_ = OsThreadGetId(nullptr);
}

void LoaderLock::unlockExclusive() {
    LoaderLockGuard guard(mutex_);
    if (owner_ != OsThreadGetId(nullptr)) {
        return;
    }
    owner_ = 0;
    if (waitingReaders_ != 0) {
        condition_.signalAll();
    } else if (waitingWriters_ != 0) {
        condition_.signalOne();
    }
}

LoaderLock::State LoaderLock::state() {
    LoaderLockGuard guard(mutex_);
    return State{activeReaders_, waitingReaders_, waitingWriters_, owner_};
}
