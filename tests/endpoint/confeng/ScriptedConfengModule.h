#pragma once
// A configuration engine that records every request text and answers from a script: a
// reply text per method name (the last one given wins), "{}" for any other method. It can
// refuse calls, throw on a method, and stand behind a modules framework that finds it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/norvjson/Value.h"
#include "modules/IConfengModule.h"
#include "modules/DummyNorvModulesFramework.h"

namespace confeng_test {

class ScriptedConfengModule : public IConfengModule {
public:
    std::uint32_t call(const char* request, std::string& reply) override {
        std::lock_guard lock(mutex_);
        requests.emplace_back(request);
        if (refuseCalls) {
            return 3000;
        }
        const std::string method = methodOf(request);
        if (method == throwOn) {
            throw std::runtime_error("engine gone");
        }
        const auto found = replies.find(method);
        reply = found != replies.end() ? found->second : "{}";
        return 0;
    }

    std::uint32_t loadPolicy(std::uint64_t transactionId, std::string_view policy) override {
        std::lock_guard lock(mutex_);
        loaded.emplace_back(transactionId, std::string(policy));
        return loadCode;
    }

    std::optional<std::uint32_t> versionNumber() override { return version; }

    // The "method" member of a request text.
    static std::string methodOf(const std::string& request) {
        return std::string(
            norvjson::value::from_string(request.c_str())["method"].get_string("").view());
    }
    // The request's "params" member.
    static norvjson::value paramsOf(const std::string& request) {
        return norvjson::value::from_string(request.c_str())["params"];
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& request : requests) {
            names.push_back(methodOf(request));
        }
        return names;
    }

    std::map<std::string, std::string> replies;
    std::vector<std::string> requests;
    std::vector<std::pair<std::uint64_t, std::string>> loaded;
    std::optional<std::uint32_t> version = 2000;
    std::uint32_t loadCode = 0;
    bool refuseCalls = false;
    std::string throwOn;

private:
    std::mutex mutex_;
};

// A framework that finds only the configuration engine (or nothing without one).
class ConfengOnlyFramework : public DummyNorvModulesFramework {
public:
    explicit ConfengOnlyFramework(IConfengModule* engine) : engine_(engine) {}
    bool loadModules() override { return engine_ != nullptr; }
    IConfengModule* confengModule() override { return engine_; }

private:
    IConfengModule* engine_;
};

}  // namespace confeng_test
