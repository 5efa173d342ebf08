#include "ETWMonitorCommon/Utility/AllocationTracking.h"

#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/type_index/stl_type_index.hpp>

namespace hvalloc::track {

struct AllocationRegistry::Impl {
    mutable boost::mutex mutex;
    std::vector<std::pair<std::string, AllocationCounter*>> entries;
};

AllocationRegistry& AllocationRegistry::instance() {
    static AllocationRegistry registry;
    return registry;
}

AllocationRegistry::AllocationRegistry() : impl_(std::make_unique<Impl>()) {}

AllocationRegistry::~AllocationRegistry() = default;

void AllocationRegistry::registerCounter(std::string name, AllocationCounter* counter) {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    impl_->entries.emplace_back(std::move(name), counter);
}

bool AllocationRegistry::forEach(const Visitor& visitor) const {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    for (const auto& [name, counter] : impl_->entries) {
        visitor(name, *counter);
    }
    return !impl_->entries.empty();
}

namespace detail {

std::string tagName(const std::type_info& tag) {
    return boost::typeindex::stl_type_index(tag).pretty_name();
}

}  // namespace detail

}  // namespace hvalloc::track
