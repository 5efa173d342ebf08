#pragma once
// Base of components written against a memory resource. FakeMemoryResource
// stands for "none": such a component allocates through the ordinary (possibly
// tracking) allocators, and the resource argument is accepted and ignored.

namespace hvalloc {

struct FakeMemoryResource {};

template <typename Resource>
class MemoryResourceContainer;

template <>
class MemoryResourceContainer<FakeMemoryResource> {
public:
    MemoryResourceContainer() = default;
    explicit MemoryResourceContainer(FakeMemoryResource*) {}
};

}  // namespace hvalloc
