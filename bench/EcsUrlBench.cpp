// What the url field set costs beside the parse it rests on: ecsUrlFromText on typical event
// URLs (a web request with user, port, query and fragment, a plain download, a file path from
// a malware detection), each next to boost::urls::parse_uri_reference of the same UTF-8 text.
// The difference is the wide-to-UTF-8 conversion, the percent-decoding and the message fields.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ecs/v8/url.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"

namespace {

constexpr std::array<std::wstring_view, 3> kUrlBenchTexts{
    L"https://alice:s3cret@portal.example.com:8443/app/v2/export.tar.gz?id=42&q=a+b#results",
    L"http://downloads.example.org/files/installer.pkg",
    L"/Users/alice/Downloads/Invoice%20March.dmg",
};

void BM_EcsUrlFromText(benchmark::State& state) {
    const std::wstring_view text = kUrlBenchTexts[static_cast<std::size_t>(state.range(0))];
    ecs_management::adapters::RelatedValues related;
    for (auto _ : state) {
        auto url = ecs_management::adapters::ecsUrlFromText(text, 443, related);
        benchmark::DoNotOptimize(url);
        related.clear();
    }
}
BENCHMARK(BM_EcsUrlFromText)->DenseRange(0, 2);

void BM_ParseUriReferenceAlone(benchmark::State& state) {
    const std::string text =
        utils::wideToUtf8(kUrlBenchTexts[static_cast<std::size_t>(state.range(0))]);
    for (auto _ : state) {
        auto parsed = boost::urls::parse_uri_reference(text);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseUriReferenceAlone)->DenseRange(0, 2);

}  // namespace
