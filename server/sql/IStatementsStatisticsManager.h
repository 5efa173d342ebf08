#pragma once
// What the data layer counts of the statements it ran: calls, time and errors per statement.
// The data layer implements it; the server telemetry reads it once per collection.

#include <cstdint>
#include <string>
#include <vector>

#include "server/ISqlStatementsHandler.h"

namespace dbc {

struct StatementErrorDetail {
    std::int64_t count = 0;
    std::string error;
};

struct StatementStatistics {
    std::int64_t calls = 0;
    std::int64_t totalTimeMicroseconds = 0;
    std::int64_t errors = 0;
    ESqlStatement statement{};
    std::vector<StatementErrorDetail> errorDetails;
};

// Which statements to report: a switched limit on the number of entries, and a second
// switched figure whose use is the manager's.
struct StatementsStatisticsRequest {
    struct Option {
        bool enabled = false;
        std::uint32_t value = 0;
        friend bool operator==(const Option&, const Option&) = default;
    };
    Option limit;
    Option other;
    friend bool operator==(const StatementsStatisticsRequest&,
                           const StatementsStatisticsRequest&) = default;
};

class IStatementsStatisticsManager {
public:
    virtual ~IStatementsStatisticsManager() = default;
    virtual std::vector<StatementStatistics> getStatistics(
        const StatementsStatisticsRequest& request) = 0;
};

}  // namespace dbc
