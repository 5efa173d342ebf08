#pragma once
// The connections through which the endpoint clients reach the endpoint product: the legacy
// XML connection and the protocol-buffer one, and the record that the creator of the agent's
// IPC server returns with both.
//
// A request that the connection cannot carry throws ERunLoopError<NorvIpcConnectionError>
// (RunLoopError.h), a std::system_error whose code is of ERunLoopErrorCodeCategory: 2 when no
// reply came in time (or the request could not be queued, or the connection shut down), 3
// when the product's daemon cannot be reached, 4 when the connection closed before the reply.
// The endpoint clients pass it on unchanged; the agent's IPC server answers a request whose
// processor failed with it by the code's result (toIpcResultCode). Replies are read on the
// connection's loop thread only: a request sent from that thread cannot get its reply.

#include <memory>
#include <string>
#include <variant>

#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/framework/Service.h"

class INorvIpcConnection {
public:
    virtual ~INorvIpcConnection() = default;
    // The reply text of one request text.
    virtual std::string sendRequest(const char* text, std::size_t length) = 0;
    virtual bool isValid() = 0;
};

class INorvIpcConnectionProtobuf {
public:
    virtual ~INorvIpcConnectionProtobuf() = default;
    // Sends the request to the connector daemon and waits for its reply (envelope and the
    // holder of any descriptor that came with it). Besides the connection's errors, the login
    // that the first request of a connection makes may throw the product's refusal.
    virtual FDMessage sendRequest(Kelda::Message& request, const RefFD& descriptor) = 0;
    FDMessage sendRequest(Kelda::Message& request) { return sendRequest(request, RefFD(-1)); }
    virtual bool isValid() = 0;
};

// On the protocol-buffer path the connection refers into the server's connector: it is
// destroyed first (members go in reverse order).
struct IpcServerAndConnection {
    std::unique_ptr<NorvIpcServerBase> server;
    std::variant<std::unique_ptr<INorvIpcConnection>, std::unique_ptr<INorvIpcConnectionProtobuf>>
        connection;
};
