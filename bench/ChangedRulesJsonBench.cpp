// The rules change list as the server writes it and the agent reads it: 10,000 changed rules
// with 4 KB bodies (about 41 MB of JSON), written through the records' serializer and read back
// through the JSON reader and the rule reader, beside nlohmann-json writing and reading the
// same documents into the same records. Bytes per second count the document text.
//
// Measured on the shared 8-core build machine under load (bench preset, one run each): writing
// 1.23 s against nlohmann-json's 1.54 s, reading 0.25 s against 0.56 s.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "server/records/RuleEngineDataJson.h"
#include "server/ruledata/ChangedRulesJson.h"
#include "server/ruledata/RuleEngineDataChangesJson.h"

namespace {

// The bodies alone come to 10,000 × 4,096 = 40,960,000 bytes, so the timings mostly reflect how
// long strings are handled, not the small fields.
constexpr int kChangedRuleCount = 10'000;
constexpr std::size_t kChangedRuleBodySize = 4096;

// Bodies travel base64-encoded, so they are base64 text here too.
const da::ChangedRuleEngineData<da::ChangedRule>& changedRules() {
    // Built once, on the first call, and then shared by reference. Callers fetch it before their
    // timed loops, so generating the rules is never measured.
    static const auto data = [] {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The fixed seed gives the same list in each run. Bodies and usersActions draw from this
        // one generator, so changing the body size or the i % 4 test below shifts the values that
        // follow.
        std::mt19937 random(20240301);
        da::ChangedRuleEngineData<da::ChangedRule> list;
        list.version = 4711;
        list.changes.reserve(kChangedRuleCount);
        for (int i = 0; i < kChangedRuleCount; ++i) {
            da::ChangedRule rule;
            rule.id = 100'000 + i;
            // Three consecutive rules share a family: i = 0, 1, 2 give 1 and i = 3, 4, 5 give 2.
            rule.familyId = 1 + i / 3;
            rule.enabled = i % 5 != 0;
            std::string body(kChangedRuleBodySize, 'A');
            for (char& c : body) {
                // The index stays within 0 to 63, so the array's terminating null is never picked.
                c = kAlphabet[random() % 64];
            }
            rule.body = std::move(body);
            // The optional fields come and go at different steps, so the list mixes the cases: i =
            // 0 and i = 28 set both, i = 4 only usersActions, i = 7 only diagnosticTask, i = 1
            // neither.
            if (i % 4 == 0) {
                rule.usersActions = static_cast<std::uint32_t>(random());
            }
            if (i % 7 == 0) {
                rule.diagnosticTask = DiagnosticTask{i, i % 2 == 0};
            }
            list.changes.push_back(std::move(rule));
        }
        return list;
    }();
    return data;
}

std::string writeOurs(const da::ChangedRuleEngineData<da::ChangedRule>& data) {
    JsonSerializer serializer(true, "");
    da::serializeChangedRules(serializer, data);
    return serializer.str();
}

// Builds a whole document tree and then dumps it, so each body is copied from the record into the
// tree and again into the text. ordered_json keeps the keys in the order of insertion, where the
// default json type would sort them.
std::string writeNlohmann(const da::ChangedRuleEngineData<da::ChangedRule>& data) {
    nlohmann::ordered_json changed = nlohmann::ordered_json::array();
    for (const auto& rule : data.changes) {
        nlohmann::ordered_json element;
        element["id"] = rule.id;
        element["familyId"] = rule.familyId;
        // An absent value is written as an explicit null, so the key is present in each element.
        element["body"] = rule.body ? nlohmann::ordered_json(*rule.body) : nullptr;
        element["enabled"] = rule.enabled;
        element["usersActions"] =
            rule.usersActions ? nlohmann::ordered_json(*rule.usersActions) : nullptr;
        if (rule.diagnosticTask) {
            element["diagnosticTask"] = {{"taskId", rule.diagnosticTask->taskId},
                                         {"isActive", rule.diagnosticTask->isActive}};
        } else {
            element["diagnosticTask"] = nullptr;
        }
        changed.push_back(std::move(element));
    }
    nlohmann::ordered_json document;
    document["lastVersion"] = data.version;
    // Moved, since a copy here would duplicate the whole tree, bodies included.
    document["changed"] = std::move(changed);
    return document.dump();
}

// Required keys go through at(), which throws when one is missing, as get() does on a wrong type;
// nothing here catches that. For the three optional keys, a missing key and a null both leave the
// field unset.
da::ChangedRuleEngineData<da::ChangedRule> readNlohmann(const std::string& text) {
    const auto document = nlohmann::json::parse(text);
    da::ChangedRuleEngineData<da::ChangedRule> data;
    data.version = document.at("lastVersion").get<std::int32_t>();
    const auto& changed = document.at("changed");
    data.changes.reserve(changed.size());
    for (const auto& element : changed) {
        da::ChangedRule rule;
        rule.id = element.at("id").get<std::int32_t>();
        rule.familyId = element.at("familyId").get<std::int32_t>();
        rule.enabled = element.at("enabled").get<bool>();
        if (const auto body = element.find("body"); body != element.end() && !body->is_null()) {
            rule.body = body->get<std::string>();
        }
        if (const auto actions = element.find("usersActions");
            actions != element.end() && !actions->is_null()) {
            rule.usersActions = actions->get<std::uint32_t>();
        }
        if (const auto task = element.find("diagnosticTask");
            task != element.end() && !task->is_null()) {
            rule.diagnosticTask = DiagnosticTask{task->at("taskId").get<std::int32_t>(),
                                                 task->at("isActive").get<bool>()};
        }
        data.changes.push_back(std::move(rule));
    }
    return data;
}

// Building and freeing the text both fall inside the timed pass. The input never changes, so the
// size from the last pass stands for all of them: 10 passes over 41 MB count as 410 MB.
void runChangedRulesWrite(benchmark::State& state,
                          std::string (*write)(const da::ChangedRuleEngineData<da::ChangedRule>&)) {
    const auto& data = changedRules();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write(data);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ChangedRulesWriteOurs(benchmark::State& state) {
    runChangedRulesWrite(state, &writeOurs);
}

void ChangedRulesWriteNlohmann(benchmark::State& state) {
    runChangedRulesWrite(state, &writeNlohmann);
}

void ChangedRulesReadOurs(benchmark::State& state) {
    // Written before the loop, so only reading is timed.
    const std::string text = writeOurs(changedRules());
    for (auto _ : state) {
        auto data =
            da::deserializeChangedRuleEngineData(*parseJsonText(text, true), &da::deserializeRule);
        benchmark::DoNotOptimize(data.changes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ChangedRulesReadNlohmann(benchmark::State& state) {
    // Our writer's text is used here too, so both readers parse identical bytes; the key names in
    // readNlohmann must therefore match what serializeChangedRules writes.
    const std::string text = writeOurs(changedRules());
    for (auto _ : state) {
        auto data = readNlohmann(text);
        // Keeps the compiler from discarding the records as unused; they are freed at the end of
        // each pass, within the measured time.
        benchmark::DoNotOptimize(data.changes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(ChangedRulesWriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(ChangedRulesWriteNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ChangedRulesReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(ChangedRulesReadNlohmann)->Unit(benchmark::kMillisecond);
