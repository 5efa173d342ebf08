#pragma once
// Shared by the telemetry channel tests: a channel that records what it is given, a client
// that hands out scripted documents, and python3's json module as the reader of what the
// channels wrote.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/ITelemetryChannel.h"
#include "support/PythonOracle.h"

namespace channel_test {

// Shared between the test and the channel it hands over, so the test keeps reading it.
struct ChannelRecord {
    std::mutex mutex;
    std::vector<std::string> documents;
    std::vector<bool> results;  // answered in turn; the last repeats; true when empty
    bool shouldSend = true;
    int testingMarks = 0;

    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return documents;
    }
};

class RecordingChannel final : public telemetry::ITelemetryChannel {
public:
    explicit RecordingChannel(ChannelRecord& record) : record_(record) {}
    bool send(const std::string& document) override {
        std::lock_guard lock(record_.mutex);
        const std::size_t index = record_.documents.size();
        record_.documents.push_back(document);
        if (record_.results.empty()) {
            return true;
        }
        return record_.results[std::min(index, record_.results.size() - 1)];
    }
    bool shouldSend() override {
        std::lock_guard lock(record_.mutex);
        return record_.shouldSend;
    }
    void markTestingEnvironment() override {
        std::lock_guard lock(record_.mutex);
        ++record_.testingMarks;
    }

private:
    ChannelRecord& record_;
};

// Each collection yields `documents`; metrics added count up until a clearing collection.
class ScriptedTelemetryClient final : public telemetry::ITelemetryClient {
public:
    ScriptedTelemetryClient()
        : ITelemetryClient([] {
              return telemetry::TelemetryClientIdentification{ApplicationKind::Agent, "test"};
          }) {}

    std::size_t metricsCount() override { return metrics.load(); }
    void clear() override { metrics = 0; }
    void removeMetric(std::string_view) override {}
    bool isTestingEnvironment() override { return testing.load(); }
    void addMetric(std::string_view, const telemetry::MetricInterface&) override { ++metrics; }
    std::vector<std::string> collect(bool clearAfterwards) override {
        ++collections;
        if (throwOnCollect) {
            throw std::runtime_error("the collector broke");
        }
        if (clearAfterwards) {
            metrics = 0;
        }
        return documents;
    }
    bool merge(const std::string&) override { return false; }

    std::vector<std::string> documents;
    std::atomic<int> collections{0};
    std::atomic<std::size_t> metrics{0};
    std::atomic<bool> testing{false};
    bool throwOnCollect = false;
};

// The documents of a dump file (documents joined by ",\n") as python3's json reads them,
// each written back with sorted keys; fails the test when the text is not that form.
inline std::vector<std::string> dumpDocuments(const std::string& text) {
    return test_support::runPython(
        "import json, sys\n"
        "text = sys.stdin.read()\n"
        "assert not text.startswith(',') and not text.endswith(',\\n'), text\n"
        "for document in (json.loads('[' + text + ']') if text else []):\n"
        "    print(json.dumps(document, sort_keys=True))\n",
        text);
}

// The member names of a JSON object in the order they stand, as python3's json reads them.
inline std::vector<std::string> memberOrder(const std::string& object) {
    return test_support::runPython(
        "import json, sys\n"
        "for name in json.loads(sys.stdin.read(), object_pairs_hook=lambda p: [k for k, _ in p]):\n"
        "    print(name)\n",
        object);
}

}  // namespace channel_test
