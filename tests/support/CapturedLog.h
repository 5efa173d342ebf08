#pragma once
// What the code under test logs through spdlog's default logger, as text: warnings and above,
// one line each as "<level> <message>".

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace test_support {

// The default logger writes into `out` while it lives.
class CapturedLog {
public:
    CapturedLog() : saved_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>(
            "captured", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
        logger->set_level(spdlog::level::warn);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(saved_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::ostringstream out;

private:
    std::shared_ptr<spdlog::logger> saved_;
};

}  // namespace test_support
