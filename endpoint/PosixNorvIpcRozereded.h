#pragma once
// The entry point of the endpoint-product integration: finds the product and returns the
// agent's IPC server together with the connection over which the endpoint client sends its
// requests.
//
// On the protocol-buffer path both live in one connector object, which owns the loop thread
// of every IPC socket (started by the server's start(), after the processors attached),
// connects on demand to the product's connector daemon, logs in before the first request of
// every connection (and, on products from major version 12, hands over the essential
// servers), and waits for each reply: 3 s, or `Agent`/`EndpointSandvexFileSubmissionTimeout`
// microseconds for a sandbox submission.
//
// Connection failures are ERunLoopError<NorvIpcConnectionError>: 2 no reply in time (also
// when the daemon's socket is unknown or the request could not be queued, and at once for a
// request made on the loop thread itself, which could never read its reply), 4 the
// connection closed before the reply (also when it closed after the login and before the
// request went out: a request goes only on a connection that logged in). The connection in
// the result refers into the server: it goes first.

#include <string>

#include "endpoint/IpcConnections.h"

class ConfigurationManager;
class IEssentialServersWatchdog;
class IReporting;

inline constexpr std::uint32_t ROZEREDED_DAEMON_PLUGIN_ID = 0x200069E;

// Throws ERunLoopError<NorvIpcServerError> 3 when no trusted product (or its pkgid) is found,
// ERunLoopError<NorvIpcConnectionError> 3 when the product's socket table cannot be loaded,
// and the server's own errors. The watchdog is borrowed and outlives the result.
IpcServerAndConnection createNorvIpcServerAndConnection(IReporting* reporting,
                                                        ConfigurationManager* configuration,
                                                        const std::string& resourcesPath,
                                                        IEssentialServersWatchdog* watchdog);
IpcServerAndConnection createNorvIpcServerAndConnection(IReporting* reporting,
                                                        ConfigurationManager* configuration,
                                                        IEssentialServersWatchdog* watchdog);
