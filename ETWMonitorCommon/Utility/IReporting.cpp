/*
 * Composes the final text of log messages and passes them to sinks. An error number is wrapped as
 * an error code, and a code is first offered to `logErrorCode`, which takes just the TLS ones; the
 * rest get the general wording. These helpers report without testing the level, so callers test it
 * first, while the forwarder tests it again for each sink.
 */
#include "ETWMonitorCommon/Utility/IReporting.h"

#include <array>

#include <openssl/err.h>
#include <boost/asio/ssl/error.hpp>

const char* reportingLevelName(int level) {
    static constexpr std::array<const char*, 5> kNames = {"Debug", "Info", "Error", "Critical",
                                                          "Persistent"};
    return level >= 0 && level < static_cast<int>(kNames.size()) ? kNames[level] : "";
}

IReporting* dummyReporting() {
    // Deliberately leaked: components may still log from exit handlers.
    static IReporting* const instance = new DummyIReporting();
    return instance;
}

ReportingForwarder::~ReportingForwarder() {
    // Popped one by one because a vector does not promise the order in which it destroys its
    // elements.
    while (!sinks_.empty()) {
        sinks_.pop_back();
    }
}

void ReportingForwarder::add(std::unique_ptr<IReporting> sink) {
    if (sink) {
        sinks_.push_back(std::move(sink));
    }
}

void ReportingForwarder::setLevel(int level) {
    // The forwarder's own level must move too: `logFormatted` asks it before any sink sees the
    // message.
    IReporting::setLevel(level);
    for (auto& sink : sinks_) {
        sink->setLevel(level);
    }
}

void ReportingForwarder::report(int level, const std::string& message) {
    for (auto& sink : sinks_) {
        sink->reportIfEnabled(level, message);
    }
}

bool logErrorCode(IReporting* r, const boost::system::error_code& ec, int level,
                  const std::string& message) {
    if (ec.category() != boost::asio::error::get_ssl_category()) {
        return false;
    }
    std::array<char, 256> text{};
    // The code's value is OpenSSL's packed error number; the `_n` form cuts long text to the
    // buffer and still terminates it.
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), text.data(), text.size());
    r->report(level, fmt::format("{}. {}: {}", message, text.data(), ec.message()));
    return true;
}

namespace reporting_detail {

void reportErrorCode(IReporting* r, const boost::system::error_code& ec, int level,
                     const std::string& message) {
    if (logErrorCode(r, ec, level, message)) {
        return;
    }
    const std::string text = ec.message();
    if (text.empty()) {
        r->report(level, fmt::format("{}. Error code: {}", message, ec.value()));
    } else {
        r->report(level, fmt::format("{}. {} ({})", message, text, ec.value()));
    }
}

void reportErrorNumber(IReporting* r, int number, int level, const std::string& message) {
    if (number == 0) {
        r->report(level, message);
        return;
    }
    // As a system-category code the number gets the operating system's text: on Linux, 2 ends the
    // message with "No such file or directory (2)".
    reportErrorCode(r, boost::system::error_code(number, boost::system::system_category()), level,
                    message);
}

}  // namespace reporting_detail
