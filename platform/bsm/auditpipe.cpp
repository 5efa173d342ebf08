#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/Foundation/Foundation.h"
#include "platform/PosixError.h"
#include "platform/bsm/audit_ioctl.h"
#include "platform/bsm/auditpipe_control.h"

namespace {

constexpr std::uint32_t kQueueLimitMin = 1;

struct Device {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;  // the device's own end, for flushing
    int mode = AUDITPIPE_PRESELECT_MODE_TRAIL;
    std::uint32_t queueLimit = 128;
    std::uint32_t queueLimitMax = 1024;
    au_mask_t flags{};
    au_mask_t naFlags{};
    std::uint64_t drops = 0;
    // Only a test's device keeps its requests: an agent asks for the drops for as long as it
    // runs.
    bool recordsRequests = false;
    std::vector<platform_control::FakeAuditPipe::Request> requests;
    std::map<unsigned long, int> failures;
};

constexpr const char* kAuditPipeDevicePath = "/dev/auditpipe";

std::mutex deviceMutex;
std::optional<Device> device;      // a test's FakeAuditPipe
std::optional<Device> rootDevice;  // the FIFO at /dev/auditpipe under the file-system root

using platform_detail::failWith;

bool isDevice(int fd) {
    struct stat status {};
    return device && fstat(fd, &status) == 0 && status.st_dev == device->dev &&
           status.st_ino == device->ino;
}

// The device for a FIFO that is /dev/auditpipe under the root, made at the first request
// that reaches it, and made afresh when another FIFO has taken that path. The device holds
// the FIFO open for reading and writing as a FakeAuditPipe does: its reader then never sees
// an end when whoever feeds it closes, and a flush has an end of its own to drain.
Device* rootDeviceOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return nullptr;
    }
    const std::string path = platform::foundation::systemPath(kAuditPipeDevicePath);
    struct stat atPath {};
    if (::stat(path.c_str(), &atPath) != 0 || !S_ISFIFO(atPath.st_mode) ||
        atPath.st_dev != status.st_dev || atPath.st_ino != status.st_ino) {
        return nullptr;
    }
    if (!rootDevice || rootDevice->dev != status.st_dev || rootDevice->ino != status.st_ino) {
        if (rootDevice && rootDevice->fd >= 0) {
            close(rootDevice->fd);
        }
        rootDevice.emplace();
        rootDevice->dev = status.st_dev;
        rootDevice->ino = status.st_ino;
        rootDevice->fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    return &*rootDevice;
}

std::size_t argumentSize(unsigned long request) {
    return (request >> 16) & 0x1fff;
}

template <class T>
T argumentAs(const void* argument) {
    T value;
    std::memcpy(&value, argument, sizeof(value));
    return value;
}

template <class T>
void answer(void* argument, T value) {
    std::memcpy(argument, &value, sizeof(value));
}

void drain(int fd) {
    char discarded[4096];
    while (::read(fd, discarded, sizeof(discarded)) > 0) {
    }
}

int deviceRequest(Device& pipe, unsigned long request, void* argument) {
    if (argumentSize(request) > 0 && argument == nullptr) {
        return failWith(EFAULT);
    }
    if (pipe.recordsRequests) {
        auto& recorded = pipe.requests.emplace_back();
        recorded.code = request;
        if ((request & platform_detail::kRequestIn) != 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(argument);
            recorded.argument.assign(bytes, bytes + argumentSize(request));
        }
    }
    if (const auto failure = pipe.failures.find(request); failure != pipe.failures.end()) {
        return failWith(failure->second);
    }
    switch (request) {
        case AUDITPIPE_SET_PRESELECT_MODE: {
            const int mode = argumentAs<int>(argument);
            if (mode != AUDITPIPE_PRESELECT_MODE_TRAIL && mode != AUDITPIPE_PRESELECT_MODE_LOCAL) {
                return failWith(EINVAL);
            }
            pipe.mode = mode;
            return 0;
        }
        case AUDITPIPE_GET_QLIMIT_MAX:
            answer(argument, pipe.queueLimitMax);
            return 0;
        case AUDITPIPE_SET_QLIMIT: {
            const auto limit = argumentAs<std::uint32_t>(argument);
            if (limit < kQueueLimitMin || limit > pipe.queueLimitMax) {
                return failWith(EINVAL);
            }
            pipe.queueLimit = limit;
            return 0;
        }
        case AUDITPIPE_SET_PRESELECT_FLAGS:
            pipe.flags = argumentAs<au_mask_t>(argument);
            return 0;
        case AUDITPIPE_SET_PRESELECT_NAFLAGS:
            pipe.naFlags = argumentAs<au_mask_t>(argument);
            return 0;
        case AUDITPIPE_FLUSH:
            drain(pipe.fd);
            return 0;
        case AUDITPIPE_GET_DROPS:
            answer(argument, pipe.drops);
            return 0;
        default:
            return failWith(ENOTTY);
    }
}

}  // namespace

namespace platform {

int ioctl(int fd, unsigned long request, void* argument) {
    {
        std::lock_guard guard(deviceMutex);
        if (isDevice(fd)) {
            return deviceRequest(*device, request, argument);
        }
        if (Device* found = rootDeviceOf(fd)) {
            return deviceRequest(*found, request, argument);
        }
    }
    return ::ioctl(fd, request, argument);
}

}  // namespace platform

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

FakeAuditPipe::FakeAuditPipe() {
    std::lock_guard guard(deviceMutex);
    if (device) {
        throw std::runtime_error("FakeAuditPipe: another audit pipe device exists");
    }
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/auditpipe-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("FakeAuditPipe: no temporary folder: " +
                                 std::string(strerror(errno)));
    }
    folder_ = pattern;
    path_ = folder_ + "/auditpipe";
    // Open for reading and writing, the FIFO neither blocks the reader's open nor ends;
    // non-blocking so that a flush stops when the FIFO is empty.
    struct stat status {};
    if (mkfifo(path_.c_str(), 0600) != 0 ||
        (fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 ||
        fstat(fd_, &status) != 0) {
        const std::string reason = strerror(errno);
        if (fd_ >= 0) {
            close(fd_);
        }
        unlink(path_.c_str());
        rmdir(folder_.c_str());
        throw std::runtime_error("FakeAuditPipe: cannot make " + path_ + ": " + reason);
    }
    device.emplace();
    device->dev = status.st_dev;
    device->ino = status.st_ino;
    device->fd = fd_;
    device->recordsRequests = true;
}

FakeAuditPipe::~FakeAuditPipe() {
    std::lock_guard guard(deviceMutex);
    device.reset();
    close(fd_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
}

bool FakeAuditPipe::write(const std::string& bytes) const {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::size_t FakeAuditPipe::pending() const {
    int bytes = 0;
    return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

std::vector<FakeAuditPipe::Request> FakeAuditPipe::requests() const {
    std::lock_guard guard(deviceMutex);
    return device->requests;
}

void FakeAuditPipe::failRequest(unsigned long code, int error) {
    std::lock_guard guard(deviceMutex);
    if (error == 0) {
        device->failures.erase(code);
    } else {
        device->failures[code] = error;
    }
}

void FakeAuditPipe::setQueueLimitMax(std::uint32_t limit) {
    std::lock_guard guard(deviceMutex);
    device->queueLimitMax = limit;
}

void FakeAuditPipe::setDrops(std::uint64_t drops) {
    std::lock_guard guard(deviceMutex);
    device->drops = drops;
}

int FakeAuditPipe::preselectMode() const {
    std::lock_guard guard(deviceMutex);
    return device->mode;
}

std::uint32_t FakeAuditPipe::queueLimit() const {
    std::lock_guard guard(deviceMutex);
    return device->queueLimit;
}

au_mask_t FakeAuditPipe::preselectFlags() const {
    std::lock_guard guard(deviceMutex);
    return device->flags;
}

au_mask_t FakeAuditPipe::preselectNaFlags() const {
    std::lock_guard guard(deviceMutex);
    return device->naFlags;
}

}  // namespace platform_control
#endif
