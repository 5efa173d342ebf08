#pragma once
// The choice of endpoint client: the start-up hands over the connection it found to the
// endpoint product and gets the client that speaks that connection's protocol.
//
// Over the legacy connection (the product offers only its older main daemon) every operation
// is one XML request to that daemon, waited for on the caller's thread; the product's
// refusals throw AndvarError, connection failures the connection's run-loop error. The file
// hash type is asked once, on the first getFileHashType that succeeds, and kept. Any number
// of threads may call at once. Over the protocol-buffer connection the client is
// EndpointClientProtobuf.
//
// The connection and the reporting sink are borrowed and outlive the client.

#include <memory>

#include "endpoint/IEndpointClient.h"
#include "endpoint/IpcConnections.h"

class IReporting;

std::unique_ptr<IEndpointClient> createEndpointClient(
    const decltype(IpcServerAndConnection::connection)& connection, IReporting* reporting);
