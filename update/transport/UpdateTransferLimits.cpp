#include "update/transport/UpdateTransferLimits.h"

#include <mutex>

namespace {

std::mutex& limitsLock() {
    static std::mutex lock;
    return lock;
}

UpdateTransferLimits& limitsInForce() {
    static UpdateTransferLimits limits;
    return limits;
}

}  // namespace

UpdateTransferLimits CurrentUpdateTransferLimits() {
    const std::lock_guard<std::mutex> guard(limitsLock());
    return limitsInForce();
}

void SetUpdateTransferLimitsForTests(std::optional<UpdateTransferLimits> limits) {
    const std::lock_guard<std::mutex> guard(limitsLock());
    limitsInForce() = limits.value_or(UpdateTransferLimits{});
}
