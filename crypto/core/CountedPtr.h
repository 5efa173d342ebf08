#pragma once
// Counted ownership of the cryptography library: holders with an atomic reference count and
// the pointer pair that shares them.
//
// `RefCountBase` is a holder: its count starts at 1 and changes only atomically; the thread
// that drops the last reference first disposes the managed object (`dispose`), then frees the
// holder's own C-heap block (`destroy`). `RefCountObj<T>` keeps the object in the holder's
// block, behind a constructed flag that is set only once T's constructor has run, so that a
// block whose object never came to life is freed without running T's destructor.
// `RefCount_del<T>` owns an object made with `new` through a pointer and deletes it.
//
// `CountedPtr<T>` is the object pointer and the holder pointer; empty when both are null.
// Copies add a reference, releasing drops one. Factories (`RefCountObj<T>::create`) answer an
// empty pointer when memory runs out; a caller whose set-up of the new object fails simply
// lets its pointer go, which destroys the object and frees the block. Nothing here throws.
//
// Counts are atomic, so copies of one pointer may be made and released on different threads;
// a single `CountedPtr` object, like the object it points to, belongs to one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "crypto/core/CArrayNoThrow.h"

template <typename T>
class CountedPtr;

class RefCountBase {
public:
    RefCountBase(const RefCountBase&) = delete;
    RefCountBase& operator=(const RefCountBase&) = delete;

    // Destroys the managed object; the holder stays.
    virtual void dispose() noexcept = 0;
    // Frees the holder's own block; nothing may touch the holder afterwards.
    virtual void destroy() noexcept = 0;

    void addRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    // The thread whose decrement finds the count at 1 disposes and destroys. Acquire and
    // release order every owner's last use of the object before its destruction.
    void release() noexcept {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            dispose();
            destroy();
        }
    }
    int32_t useCount() const noexcept { return count_.load(std::memory_order_relaxed); }

protected:
    RefCountBase() noexcept = default;
    virtual ~RefCountBase() = default;

private:
    std::atomic<int32_t> count_{1};
};

template <typename T>
class RefCountObj final : public RefCountBase {
public:
    // T constructed from `args` in a new block, or an empty pointer when the block cannot be
    // allocated or T's constructor throws (the block is then freed without T's destructor).
    template <typename... Args>
    static CountedPtr<T> create(Args&&... args) noexcept;

    void dispose() noexcept override {
        if (constructed_ != 0) {
            constructed_ = 0;
            object()->~T();
        }
    }
    void destroy() noexcept override {
        this->~RefCountObj();
        std::free(this);
    }

private:
    RefCountObj() noexcept = default;
    ~RefCountObj() override = default;

    T* object() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

    int32_t constructed_ = 0;
    alignas(T) unsigned char storage_[sizeof(T)];
};

template <typename T>
class RefCount_del final : public RefCountBase {
public:
    // Takes ownership of `object` (made with `new`) in any case: when the holder cannot be
    // allocated, the object is deleted and the result is empty. A null object gives an empty
    // pointer.
    static CountedPtr<T> create(T* object) noexcept;

    void dispose() noexcept override { delete std::exchange(object_, nullptr); }
    void destroy() noexcept override {
        this->~RefCount_del();
        std::free(this);
    }

private:
    explicit RefCount_del(T* object) noexcept : object_(object) {}
    ~RefCount_del() override = default;

    T* object_;
};

template <typename T>
class CountedPtr {
public:
    CountedPtr() noexcept = default;
    CountedPtr(std::nullptr_t) noexcept {}
    CountedPtr(const CountedPtr& other) noexcept : object_(other.object_), holder_(other.holder_) {
        addRef();
    }
    CountedPtr(CountedPtr&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)),
          holder_(std::exchange(other.holder_, nullptr)) {}
    // Shares a pointer to a derived class (a `CountedPtr<HashAlgorithm>` from a
    // `CountedPtr<HashAlgorithmSHA2>`).
    template <typename U>
    requires std::is_convertible_v<U*, T*> CountedPtr(const CountedPtr<U>& other)
    noexcept : object_(other.object_), holder_(other.holder_) { addRef(); }
    template <typename U>
    requires std::is_convertible_v<U*, T*> CountedPtr(CountedPtr<U>&& other)
    noexcept
        : object_(std::exchange(other.object_, nullptr)),
          holder_(std::exchange(other.holder_, nullptr)) {}
    ~CountedPtr() { reset(); }

    // The new pair is shared before the old one is released, so assigning a pointer to
    // itself, or a pointer that only the old object keeps alive, is safe.
    CountedPtr& operator=(const CountedPtr& other) noexcept {
        CountedPtr(other).swap(*this);
        return *this;
    }
    CountedPtr& operator=(CountedPtr&& other) noexcept {
        CountedPtr(std::move(other)).swap(*this);
        return *this;
    }

    // Drops this reference and empties the pointer.
    void reset() noexcept {
        object_ = nullptr;
        if (RefCountBase* holder = std::exchange(holder_, nullptr)) {
            holder->release();
        }
    }
    void swap(CountedPtr& other) noexcept {
        std::swap(object_, other.object_);
        std::swap(holder_, other.holder_);
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool isNull() const noexcept { return object_ == nullptr; }
    RefCountBase* holder() const noexcept { return holder_; }

private:
    template <typename U>
    friend class CountedPtr;
    friend class RefCountObj<T>;
    friend class RefCount_del<T>;

    // Takes over the reference that a factory counted.
    CountedPtr(T* object, RefCountBase* holder) noexcept : object_(object), holder_(holder) {}

    void addRef() noexcept {
        if (holder_ != nullptr) {
            holder_->addRef();
        }
    }

    T* object_ = nullptr;
    RefCountBase* holder_ = nullptr;
};

// Two pointers: moving one by its bytes moves the reference with it.
template <typename T>
struct IsBytewiseMovable<CountedPtr<T>> : std::true_type {};

template <typename T>
template <typename... Args>
CountedPtr<T> RefCountObj<T>::create(Args&&... args) noexcept {
    static_assert(alignof(RefCountObj) <= alignof(std::max_align_t),
                  "the holder block comes from malloc");
    void* block = std::malloc(sizeof(RefCountObj));
    if (block == nullptr) {
        return {};
    }
    auto* holder = new (block) RefCountObj();
    void* place = holder->storage_;
    if constexpr (std::is_nothrow_constructible_v<T, Args...>) {
        new (place) T(std::forward<Args>(args)...);
    } else {
        try {
            new (place) T(std::forward<Args>(args)...);
        } catch (...) {
            holder->release();
            return {};
        }
    }
    holder->constructed_ = 1;
    return CountedPtr<T>(holder->object(), holder);
}

template <typename T>
CountedPtr<T> RefCount_del<T>::create(T* object) noexcept {
    if (object == nullptr) {
        return {};
    }
    void* block = std::malloc(sizeof(RefCount_del));
    if (block == nullptr) {
        delete object;
        return {};
    }
    return CountedPtr<T>(object, new (block) RefCount_del(object));
}
