// The repository manifest as the update engine meets it: a generated metadata document of
// about 5 MB (a decision tree of 400 product switches with nested platform switches, and one
// application section per result), parsed with norvjson and evaluated into resource records
// through the catalogue, beside boost.json parsing the same text in the same binary. The
// parse is the larger share of a run; evaluation reads only the sections the tree names.
// Measured on the shared 8-core build machine under load (bench preset): 9.0 ms of CPU per
// parse and evaluation of the 4.8 MB text, against 12.5 ms for boost.json's parse alone.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "update/repository/ManifestCatalogue.h"

namespace {

constexpr int kManifestProducts = 400;
constexpr int kManifestPlatforms = 8;

std::string manifestSectionName(int product, int platform) {
    return "p" + std::to_string(product) + "_" + std::to_string(platform);
}

// Every case's file names one section; each section carries the fields of a real package.
const std::string& benchManifest() {
    static const std::string text = [] {
        std::string made = R"({"manifest":{"version":3},"root":{"decision_tree":{"revision":9,)"
                           R"("defaults":{"os.bits":"64"},"switch":{"var":"app.code","cases":[)";
        for (int product = 0; product < kManifestProducts; ++product) {
            made += product ? "," : "";
            made += R"({"in_range":[)" + std::to_string(product) + "," +
                    std::to_string(product + 1) + R"(],"switch":{"var":"platform","cases":[)";
            for (int platform = 0; platform < kManifestPlatforms; ++platform) {
                made += platform ? "," : "";
                made += R"({"eq":"plat)" + std::to_string(platform) +
                        R"(","file":[{"reference":")" + manifestSectionName(product, platform) +
                        R"(","severity":3}]})";
            }
            made += R"(]}})";
        }
        made += R"(],"else":{"file":[{"reference":"fallback"}]}}}})";
        const std::string padding(1200, 'x');
        for (int product = 0; product < kManifestProducts; ++product) {
            for (int platform = 0; platform < kManifestPlatforms; ++platform) {
                made +=
                    ",\"" + manifestSectionName(product, platform) +
                    R"(":{"application":{"id":"id)" + std::to_string(product) +
                    R"(","path":"/pkg/)" + manifestSectionName(product, platform) +
                    R"(.pkg","version":"7.1.)" + std::to_string(product) + R"(","version_id":)" +
                    std::to_string(0x7000100000000LL + product) + R"(,"size":123456,"hash":")" +
                    padding +
                    R"(","language":["en","de"],"format":9,"update":{"base":[{"from":1,"to":5}],"level":1},)"
                    R"("dependencies":{"os":[{"type":1,"version_from":10}],"platform":[1,3]},"tags":["a","b"]}})";
            }
        }
        made += "}";
        return made;
    }();
    return text;
}

void ParseAndEvaluateManifest(benchmark::State& state) {
    const std::string& text = benchManifest();
    PackageCondition conditions;
    conditions.setAppCode(kManifestProducts / 2);
    conditions.setPlatform("plat3");
    for (auto _ : state) {
        const RepositoryManifest manifest(text, nullptr);
        const std::vector<ResourceInfo> records = evaluateManifest(manifest, conditions);
        // in_range is inclusive: the product below and the one named both match.
        if (records.size() != 2) {
            state.SkipWithError("the manifest did not evaluate to two records");
            break;
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void ParseManifestBoostJson(benchmark::State& state) {
    const std::string& text = benchManifest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(boost::json::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(ParseAndEvaluateManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseManifestBoostJson)->Unit(benchmark::kMillisecond);
