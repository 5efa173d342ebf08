#pragma once
// The framework's intrusive reference count, the base of run loops, loop descriptors and
// loop timers, and `Ref`, one counted reference held by whoever keeps such an object.
//
// An object starts with a count of 1, which its creator holds. release() deletes it when
// the last reference goes. Counts are atomic, so references may be taken and dropped on any
// thread; a count found at or below zero is misuse and ends the process.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

class RefObj {
public:
    RefObj() = default;
    RefObj(const RefObj&) = delete;
    RefObj& operator=(const RefObj&) = delete;

    void addRef() noexcept {
        if (count_.fetch_add(1, std::memory_order_relaxed) <= 0) {
            std::abort();
        }
    }
    void release() noexcept {
        const std::int64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
        if (before <= 0) {
            std::abort();
        }
        if (before == 1) {
            delete this;
        }
    }
    std::int64_t referenceCount() const noexcept { return count_.load(); }

protected:
    virtual ~RefObj() = default;

private:
    std::atomic<std::int64_t> count_{1};
};

// One counted reference to a RefObj-derived object (or none).
template <typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds (a creator's first one).
    static Ref adopt(T* object) {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own.
    static Ref retain(T* object) {
        if (object != nullptr) {
            object->addRef();
        }
        return adopt(object);
    }

    Ref(const Ref& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->addRef();
        }
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (T* object = std::exchange(object_, nullptr)) {
            object->release();
        }
    }
    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};
