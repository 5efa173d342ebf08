#pragma once
// One request and its reply over an HttpsClientConnection that is already connected: the
// request text goes through the connection's TLS stream under the connection's step deadline,
// and the reply is read into the connection's response (status, headers and body) the same
// way. Nothing is thrown; each step reports through its error code. Borrows the connection;
// one thread at a time, as the connection itself.

#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/transport/HttpMessage.h"

class HttpsClientConnection;

class HttpSenderReceiver {
public:
    explicit HttpSenderReceiver(HttpsClientConnection& connection) : connection_(connection) {}

    // HTTP/1.1 with "Connection: close" and "Host: <host>:<port>"; with a body also its
    // "Content-Length". No other header line is sent.
    void sendRequest(http::MethodCode method, const std::string& target,
                     boost::system::error_code& error,
                     const std::optional<std::string>& body = std::nullopt);
    // The whole reply; a reply that is not HTTP fails with EBADMSG.
    void getReply(boost::system::error_code& error);
    const http::BufferedMessage<http::Response>& response() const;

private:
    HttpsClientConnection& connection_;
};
