#pragma once
// A value computed on first use. `Lazy` runs its factory on the first `get` and keeps the
// result; later calls return the kept value without running the factory again. A factory
// that throws leaves nothing kept, so the next `get` tries again; a missing factory throws
// std::bad_function_call. `Lazy` belongs to one thread at a time; `SyncLazy` may be asked
// from several threads at once and still runs the factory once.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace utils {

template <typename T>
class Lazy {
public:
    using Factory = std::function<T()>;

    explicit Lazy(Factory factory) : factory_(std::move(factory)) {}
    virtual ~Lazy() = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    virtual T& get() {
        if (!value_) {
            value_.emplace(factory_());
        }
        return *value_;
    }

private:
    Factory factory_;
    std::optional<T> value_;
};

template <typename T>
class SyncLazy : public Lazy<T> {
public:
    using Lazy<T>::Lazy;

    T& get() override {
        std::lock_guard lock(mutex_);
        return Lazy<T>::get();
    }

private:
    std::mutex mutex_;
};

}  // namespace utils
