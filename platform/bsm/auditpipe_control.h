#pragma once
// Test-only audit pipe device. Not for production code.
//
// A FakeAuditPipe makes a FIFO in a fresh temporary folder and holds it open for reading
// and writing, so that a reader opening path() neither blocks nor ever sees its end. What
// write() puts in comes out of the reader's descriptor as the device's records. Requests
// sent to that FIFO through platform::ioctl (audit_ioctl.h) are recorded and answered
// here; FLUSH discards what the FIFO holds. One device exists at a time; the destructor
// removes the FIFO, so readers close it first. Any thread may call.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bsm/audit_ioctl.h"

namespace platform_control {

class FakeAuditPipe {
public:
    struct Request {
        unsigned long code;
        std::vector<std::uint8_t> argument;  // what the caller passed in; empty for queries
    };

    // Throws std::runtime_error when the FIFO cannot be made or another device exists.
    FakeAuditPipe();
    ~FakeAuditPipe();
    FakeAuditPipe(const FakeAuditPipe&) = delete;
    FakeAuditPipe& operator=(const FakeAuditPipe&) = delete;

    const std::string& path() const { return path_; }

    // One write of `bytes`; false when not all of them went in.
    bool write(const std::string& bytes) const;
    // Bytes waiting to be read.
    std::size_t pending() const;

    // Every request sent to the device so far, failed ones too, in order.
    std::vector<Request> requests() const;
    // `code` fails with `error` from now on (0: succeeds again).
    void failRequest(unsigned long code, int error);
    void setQueueLimitMax(std::uint32_t limit);
    void setDrops(std::uint64_t drops);

    // The device's settings as the requests left them.
    int preselectMode() const;
    std::uint32_t queueLimit() const;
    au_mask_t preselectFlags() const;
    au_mask_t preselectNaFlags() const;

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace platform_control
