#pragma once
// Test sinks: one that records every report, one that gmock can expect on. The mock's
// constructor and destructor are defined in MockReporting.cpp (library norvs_test_mocks), and
// its NiceMock and StrictMock forms are instantiated there, so that the units of a hundred test
// sources do not each compile them.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "ETWMonitorCommon/Utility/IReporting.h"

class RecordingReporting : public IReporting {
public:
    using Line = std::pair<int, std::string>;
    explicit RecordingReporting(int level = ReportingLevelDebug) : IReporting(level) {}
    void report(int level, const std::string& message) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, message);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : lines) {
            out.push_back(line.second);
        }
        return out;
    }
    std::vector<std::string> messagesAt(int level) const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [lineLevel, text] : lines) {
            if (lineLevel == level) {
                out.push_back(text);
            }
        }
        return out;
    }

    mutable std::mutex mutex;
    std::vector<Line> lines;
};

class MockReporting : public IReporting {
public:
    explicit MockReporting(int level = ReportingLevelDebug);
    ~MockReporting() override;

    MOCK_METHOD(void, report, (int level, const std::string& message), (override));
};

extern template class ::testing::NiceMock<MockReporting>;
extern template class ::testing::StrictMock<MockReporting>;
