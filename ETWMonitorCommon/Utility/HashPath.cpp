#include "ETWMonitorCommon/Utility/HashPath.h"

#include <atomic>

namespace utils {
namespace {
std::atomic<HashPath> gHashPath{HashPath::Accelerated};
}  // namespace

void setHashPath(HashPath path) {
    gHashPath.store(path, std::memory_order_relaxed);
}

HashPath hashPath() {
    return gHashPath.load(std::memory_order_relaxed);
}

}  // namespace utils
