#pragma once
// A handler of IPC requests. A processor registers itself with the server for the kinds it
// serves (`attach`) and withdraws (`detach`); the server calls `process` for each request of
// those kinds, outside its own lock, possibly from several threads at once. A processor
// reports a failure by throwing.

#include <cstdint>
#include <string>

#include "endpoint/IpcRequests.h"

class NorvIpcServerBase;

class IRequestProcessor {
public:
    virtual ~IRequestProcessor() = default;
    // The reply payload; what it means depends on the kind.
    virtual std::string process(NorvIpcServerBase* server, ipc_requests::Request request) = 0;
    // A client connected; the parser learns the pids of the product's processes this way.
    virtual void onClientConnected(std::uint32_t /*first*/, std::uint32_t /*second*/) {}
    virtual void attach(NorvIpcServerBase* server) = 0;
    virtual void detach(NorvIpcServerBase* server) = 0;
};

// Answers every request with an empty payload.
class DummyIRequestProcessor final : public IRequestProcessor {
public:
    std::string process(NorvIpcServerBase*, ipc_requests::Request) override { return {}; }
    void attach(NorvIpcServerBase*) override {}
    void detach(NorvIpcServerBase*) override {}
};
