#pragma once
// Shared by the offline upload tests: settings over files in a folder of the test (so that a
// second manager on the same folder sees what the first saved, as after a restart), a steady
// clock the test moves, and event-log batches made and read by protoc.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/SteadyTime.h"
#include "support/Protoc.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"

namespace upload_test {

// Values are "Section.Key" paths; they reach the manager as environment overrides. The main
// settings file names the data folder inside the test's folder.
class UploadSettings {
public:
    UploadSettings() {
        test_support::writeFile(dir_.path() / "main.ini",
                                "[Agent]\nAppDataDir=" + (dir_.path() / "data").string() + "\n");
    }

    const std::filesystem::path& folder() const { return dir_.path(); }

    // Change values only while no manager made before is in use.
    void set(const std::string& path, const std::string& value) {
        std::string name = "HV_" + path;
        for (char& c : name) {
            c = c == '.' ? '_' : c;
        }
        environment_.values[name] = value;
    }

    std::unique_ptr<ConfigurationManager> make() {
        return std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Agent, (dir_.path() / "main.ini").string(),
            (dir_.path() / "policy.ini").string(), &environment_);
    }

private:
    test_support::TempDir dir_;
    FakeEnvironment environment_;
};

class ManualSteadyClock : public utils::steady_time::ITimeProvider {
public:
    utils::steady_time::TimePoint now() const override { return now_; }
    void advance(std::chrono::microseconds by) { now_ += by; }

private:
    utils::steady_time::TimePoint now_{std::chrono::hours(1000)};
};

// A serialised event log whose text form (protoc's) is `text`.
inline std::string encodeBatch(const std::string& text) {
    return test_support::runProtoc("--encode=pbEvents.EventLog", text);
}

inline std::string decodeBatch(const std::string& bytes) {
    return test_support::runProtoc("--decode=pbEvents.EventLog", bytes);
}

// One request as the loopback server recorded it; the body as the bytes that came.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string body;
};

inline ReceivedRequest parseReceivedRequest(const std::string& line) {
    const auto value = parseJsonText(line, true);
    const JsonObject& object = *value->asObject();
    ReceivedRequest request{object.get("method")->asString(), object.get("target")->asString(), {}};
    // The server wrote the body as latin-1 text: each character below 256 is one byte.
    const std::string text = object.get("body")->asString();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0xC0 && i + 1 < text.size()) {
            request.body += static_cast<char>(((byte & 0x03) << 6) |
                                              (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            request.body += static_cast<char>(byte);
        }
    }
    return request;
}

template <typename Server>
std::vector<ReceivedRequest> receivedRequests(const Server& server) {
    std::vector<ReceivedRequest> requests;
    for (const std::string& line : server.requests()) {
        requests.push_back(parseReceivedRequest(line));
    }
    return requests;
}

// Polls `done` every few milliseconds for up to `limit`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace upload_test
