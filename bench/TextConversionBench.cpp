// Conversion of typical file paths between UTF-8 and wide text, as every event
// does. The "FreshConverter" cases open and close iconv per call, for comparison
// with the per-thread converters the free functions use.

#include <string>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/StringConverter.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

const std::string kAsciiPath = "/Applications/Some App.app/Contents/MacOS/binary";
const std::string kNonAsciiPath =
    "/Users/\xC3\xA9l\xC3\xA8ve/Documents/R\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87/"
    "\xF0\x9F\x98\x80.pdf";

const std::string& pathFor(const benchmark::State& state) {
    return state.range(0) == 0 ? kAsciiPath : kNonAsciiPath;
}

void Utf8ToWide(benchmark::State& state) {
    const std::string& path = pathFor(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::utf8ToWide(path));
    }
}
BENCHMARK(Utf8ToWide)->ArgName("nonAscii")->Arg(0)->Arg(1);

void WideToUtf8(benchmark::State& state) {
    const std::wstring path = utils::utf8ToWide(pathFor(state));
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::wideToUtf8(path));
    }
}
BENCHMARK(WideToUtf8)->ArgName("nonAscii")->Arg(0)->Arg(1);

void Utf8ToWideFreshConverter(benchmark::State& state) {
    const std::string& path = pathFor(state);
    for (auto _ : state) {
        utils::StringConverter<utils::Utf8EncodingTag, utils::Utf32EncodingTag> converter;
        benchmark::DoNotOptimize(converter.convert(path));
    }
}
BENCHMARK(Utf8ToWideFreshConverter)->ArgName("nonAscii")->Arg(0)->Arg(1);

void WideToUtf8FreshConverter(benchmark::State& state) {
    const std::wstring path = utils::utf8ToWide(pathFor(state));
    for (auto _ : state) {
        utils::StringConverter<utils::Utf32EncodingTag, utils::Utf8EncodingTag> converter;
        benchmark::DoNotOptimize(converter.convert(path));
    }
}
BENCHMARK(WideToUtf8FreshConverter)->ArgName("nonAscii")->Arg(0)->Arg(1);

}  // namespace
