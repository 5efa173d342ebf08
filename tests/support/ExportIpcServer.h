#pragma once
// An IPC server for the export providers' tests: no transport, a fixed largest message size,
// and a checkResult that throws std::runtime_error "run loop error <code>", as the dummy server
// does, so a test can see which code a provider raised.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "endpoint/NorvIpcServerBase.h"

namespace test_support {

class ExportIpcServer : public NorvIpcServerBase {
public:
    ExportIpcServer(IReporting* reporting, std::size_t limit)
        : NorvIpcServerBase(reporting), limit_(limit) {}
    void start() override {}
    std::uint32_t pluginId() override { return 1; }
    void sendStatus() override {}
    void checkResult(int code) override {
        throw std::runtime_error("run loop error " + std::to_string(code));
    }
    std::size_t maxRequestSize() override { return limit_; }

private:
    std::size_t limit_;
};

}  // namespace test_support
