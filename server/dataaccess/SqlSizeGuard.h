#pragma once
// Remembers the sizes of a caller's containers when an operation starts, and cuts them back to
// those sizes before each retry: an attempt that appended rows and then failed would otherwise
// leave them behind, and the next attempt append them again. Pass onRetry() as the retry
// wrappers' callback. Works for containers with size() and a range erase() (vectors, strings,
// deques); the containers must outlive the guard.

#include <cstddef>
#include <functional>
#include <iterator>
#include <tuple>

namespace da {

template <typename... Containers>
class SqlSizeGuard {
public:
    explicit SqlSizeGuard(Containers*... containers)
        : containers_(containers...), sizes_{containerSize(containers)...} {}

    // Every container back to its remembered size; a container that shrank stays as it is.
    void restore() const {
        std::size_t index = 0;
        std::apply([&](auto*... container) { ((cutBack(container, sizes_[index++])), ...); },
                   containers_);
    }

    std::function<void()> onRetry() const {
        return [this] { restore(); };
    }

private:
    template <typename Container>
    static std::size_t containerSize(const Container* container) {
        return container == nullptr ? 0 : container->size();
    }

    template <typename Container>
    static void cutBack(Container* container, std::size_t size) {
        if (container != nullptr && container->size() > size) {
            container->erase(std::next(container->begin(), static_cast<std::ptrdiff_t>(size)),
                             container->end());
        }
    }

    std::tuple<Containers*...> containers_;
    std::size_t sizes_[sizeof...(Containers)];
};

}  // namespace da
