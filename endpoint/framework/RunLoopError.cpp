#include "endpoint/framework/RunLoopError.h"

#include <array>
#include <mutex>
#include <string>

namespace {

constexpr std::array<const char*, 7> kRunLoopErrorMessages = {
    "RUN_LOOP_SUCCESS",
    "RUN_LOOP_ERROR",
    "RUN_LOOP_TIMEOUT",
    "RUN_LOOP_MISSING_DEAMON",
    "RUN_LOOP_FAILURE_ACCEPTING_SOCKET",
    "RUN_LOOP_NO_DATA",
    "RUN_LOOP_WRONG_DATA",
};

class RunLoopErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "ERunLoopErrorCodeCategory"; }
    std::string message(int code) const override {
        if (code < 0 || static_cast<std::size_t>(code) >= kRunLoopErrorMessages.size()) {
            return "RUN_LOOP_ERROR_UNKNOWN";
        }
        return kRunLoopErrorMessages[static_cast<std::size_t>(code)];
    }
};

}  // namespace

const std::error_category& ERunLoopErrorCodeCategory() {
    static const RunLoopErrorCategory category;
    return category;
}

std::error_code makeRunLoopErrorCode(int code) {
    return {code, ERunLoopErrorCodeCategory()};
}

int toRunLoopError(int serverCode) {
    switch (serverCode) {
        case 0:
            return RUN_LOOP_SUCCESS;
        case 0x101:
            return RUN_LOOP_NO_DATA;
        case 0x102:
            return RUN_LOOP_WRONG_DATA;
        default:
            return RUN_LOOP_ERROR;
    }
}

int toIpcResultCode(int runLoopCode) {
    switch (runLoopCode) {
        case RUN_LOOP_SUCCESS:
            return 0;
        case RUN_LOOP_ERROR:
            return 7010;
        case RUN_LOOP_NO_DATA:
        case RUN_LOOP_WRONG_DATA:
            return 7011;
        default:
            return 5000;
    }
}

namespace run_loop_error_detail {

void fillText(std::optional<std::string>& text, const std::error_code& code) noexcept {
    static std::mutex textMutex;
    const std::lock_guard<std::mutex> lock(textMutex);
    if (!text) {
        text = "Failed to process a request to/from Norv Keystone/Antivirus. RUN_LOOP_ERROR " +
               code.message() + " (" + std::to_string(code.value()) + ")";
    }
}

}  // namespace run_loop_error_detail

template class ERunLoopError<NorvIpcServerError>;
template class ERunLoopError<NorvIpcConnectionError>;
