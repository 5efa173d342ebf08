#include "ETWMonitorCommon/transport/HttpSenderReceiver.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/transport/HttpsClientConnection.h"

void HttpSenderReceiver::sendRequest(http::MethodCode method, const std::string& target,
                                     boost::system::error_code& error,
                                     const std::optional<std::string>& body) {
    HttpConnectionCore& core = connection_.core();
    http::RequestHead head;
    head.setMethod(method);
    head.setTarget(target);
    head.setMajorVersion(1);
    head.setMinorVersion(1);
    head.headers["Connection"] = "close";
    head.headers["Host"] = fmt::format("{}:{}", core.host(), core.port());
    std::string text;
    if (body) {
        head.headers["Content-Length"] = std::to_string(body->size());
        text = head.toString();
        text += *body;
    } else {
        text = head.toString();
    }
    error = core.write(connection_.stream(), text);
}

void HttpSenderReceiver::getReply(boost::system::error_code& error) {
    error = connection_.core().readResponse(connection_.stream(), false);
}

const http::BufferedMessage<http::Response>& HttpSenderReceiver::response() const {
    return connection_.core().response();
}
