#pragma once
// The IPC server as the agent's components see it: a table of one processor per request
// kind, filled by the processors' attach calls at start-up and emptied at shutdown, and the
// dispatch that routes a request to its processor. The transport that turns messages into
// requests derives from it.
//
// The table does not own the processors. Its mutex is held only to read or write entries,
// never while a processor runs, so a processor may (un)register kinds from inside
// `process`, and dispatches may run on several threads at once. A processor must outlive
// its entry and any dispatch that already read it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ETWMonitorCommon/Utility/VersionAndSize.h"
#include "endpoint/IRequestProcessor.h"

class ConfigurationManager;
class IReporting;

class NorvIpcServerBase {
public:
    // Failure codes for checkResult.
    static constexpr int kNoData = 257;
    static constexpr int kWrongData = 258;
    static constexpr int kNoProcessor = 259;

    explicit NorvIpcServerBase(IReporting* reporting) : reporting_(reporting) {}
    virtual ~NorvIpcServerBase() = default;
    NorvIpcServerBase(const NorvIpcServerBase&) = delete;
    NorvIpcServerBase& operator=(const NorvIpcServerBase&) = delete;

    virtual void start() = 0;
    virtual std::uint32_t pluginId() = 0;
    virtual void sendStatus() = 0;
    // Turns a non-zero failure code into an exception.
    virtual void checkResult(int code) = 0;
    // The endpoint product's version; all zeros when unknown.
    virtual utils::NorvProductVersion endpointVersion() { return {}; }
    // The largest reply payload the product accepts.
    virtual std::size_t maxRequestSize() = 0;

    // Null unregisters. `kind` must be below ipc_requests::kRequestKinds.
    void registerRequestProcessor(std::size_t kind, IRequestProcessor* processor);
    void clearRequestProcessors();
    // The processor's reply. Without a processor: logs, calls checkResult(kNoProcessor) and,
    // should that return, answers empty. Exceptions of the processor pass unchanged.
    std::string dispatchRequest(const ipc_requests::Request& request);
    // Tells each distinct registered processor once.
    void notifyClientConnected(std::uint32_t first, std::uint32_t second);

protected:
    IReporting* reporting() const { return reporting_; }

private:
    IReporting* reporting_;
    std::mutex mutex_;
    std::array<IRequestProcessor*, ipc_requests::kRequestKinds> processors_{};
};

// `Agent`/`MaxIpcRequestSize`, the largest reply payload to build, held between 64 KiB and
// `defaultSize` (which an unset value gives): replies are framed, and a frame may not exceed
// what the peer accepts.
std::size_t readMaxIpcRequestSize(ConfigurationManager* configuration, std::size_t defaultSize);

// A server that serves nothing: for runs without the endpoint product.
class DummyNorvIpcServer final : public NorvIpcServerBase {
public:
    using NorvIpcServerBase::NorvIpcServerBase;
    void start() override {}
    std::uint32_t pluginId() override { return 123; }
    void sendStatus() override {}
    // Always throws std::runtime_error "DummyNorvIpcServererror<code>".
    void checkResult(int code) override;
    std::size_t maxRequestSize() override;
};
