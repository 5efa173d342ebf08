// The base library's JSON documents (legacy/norvjson) beside boost.json in the same binary:
// parse throughput on the shared records, nested and strings documents (ParseBoostJson of
// JsonBench.cpp is the comparison), and member lookups in an object of 1,000 members, where
// norvjson binary-searches its member index and boost.json hashes.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "JsonBenchDocuments.h"
#include "legacy/norvjson/Value.h"

namespace {

// The text is fetched before the loop, so an iteration times the parse and, as root dies at its
// end, the release of the tree.
void ParseNorvjson(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = json_bench::document(which);
    for (auto _ : state) {
        const norvjson::value root = norvjson::value::from_string(text.data(), text.size(), 0, 500);
        // SkipWithError does not leave the loop by itself, hence the break.
        if (root.is_undefined()) {
            state.SkipWithError("norvjson did not parse the document");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    json_bench::setLabel(state, which);
}

constexpr int kLookupMembers = 1000;

struct LookupData {
    std::string text;
    std::vector<std::string> keys;  // every key once, shuffled
};

// Built once, on the first call, and shared by both lookup benchmarks, so they search the same
// members in the same order.
const LookupData& lookupData() {
    static const LookupData data = [] {
        LookupData made;
        made.text = "{";
        for (int i = 0; i < kLookupMembers; ++i) {
            // 7919 shares no factor with 100000, so the 1,000 names are distinct; i = 13 gives
            // 102947 and thus member_2947.
            made.keys.push_back("member_" + std::to_string(i * 7919 % 100000));
            made.text += (i ? ",\"" : "\"") + made.keys.back() + "\":" + std::to_string(i);
        }
        made.text += "}";
        // Shuffled only after the text is complete, so lookups do not follow document order; the
        // fixed seed repeats that order between runs.
        std::shuffle(made.keys.begin(), made.keys.end(), std::mt19937(3));
        return made;
    }();
    return data;
}

void LookupNorvjson(benchmark::State& state) {
    const LookupData& data = lookupData();
    const norvjson::value object = norvjson::value::from_string(data.text.data(), data.text.size());
    // A pass adds 0 to 999, or 499,500; 32 bits would overflow after 4,299 passes.
    std::int64_t sum = 0;
    for (auto _ : state) {
        for (const std::string& key : data.keys) {
            sum += object[key.c_str()].get_int64();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLookupMembers);
}

void LookupBoostJson(benchmark::State& state) {
    const LookupData& data = lookupData();
    const boost::json::object object = boost::json::parse(data.text).as_object();
    std::int64_t sum = 0;
    for (auto _ : state) {
        for (const std::string& key : data.keys) {
            // The iterator is dereferenced unchecked, which relies on every key coming from the
            // parsed text.
            sum += object.find(key)->value().as_int64();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLookupMembers);
}

}  // namespace

BENCHMARK(ParseNorvjson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// An iteration is 1,000 lookups, so microseconds shown here read as nanoseconds per lookup.
BENCHMARK(LookupNorvjson)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookupBoostJson)->Unit(benchmark::kMicrosecond);
