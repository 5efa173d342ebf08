#pragma once
// Steps shared by the bulk-loading tests: UTC time points from calendar fields, a
// configuration whose bulk data directory is the test's, and bytes as upper-case hex.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"

namespace bulk_test {

inline utils::TimePoint utcTime(int year, unsigned month, unsigned day, int hour = 0,
                                int minute = 0, int second = 0, std::int64_t micros = 0) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{month} /
                        std::chrono::day{day}};
    return time_point_cast<utils::Duration>(date) + hours{hour} + minutes{minute} +
           seconds{second} + microseconds{micros};
}

inline std::string hexOf(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        hex += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return hex;
}

// Settings read from an ini file in `folder`, with `Server.TemporaryBulksDirectory` set to
// `directory`; the process's HV_ variables are not read.
class BulkConfiguration {
public:
    BulkConfiguration(const std::filesystem::path& folder, const std::string& directory) {
        test_support::writeFile(folder / "main.ini",
                                "[Server]\nTemporaryBulksDirectory=" + directory + "\n");
        test_support::writeFile(folder / "policy.ini", "");
        configuration_ = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder / "main.ini").string(),
            (folder / "policy.ini").string(), &environment_);
    }
    const ConfigurationManager* get() const { return configuration_.get(); }

private:
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> configuration_;
};

}  // namespace bulk_test
