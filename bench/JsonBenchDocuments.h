#pragma once
// The documents of the JSON benchmarks, shared by every parser compared on them: a ~1 MiB
// array of event-like records, deeply nested arrays and objects, and an array of long
// strings with escapes and non-ASCII text. boost.json's definitions come from the one
// benchmark source that includes <boost/json/src.hpp>.

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json.hpp>

namespace json_bench {

inline constexpr std::size_t kTargetSize = 1 << 20;

inline std::string hexText(std::mt19937_64& random, std::size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < digits; ++i) {
        text.push_back(kDigits[random() % 16]);
    }
    return text;
}

// Records shaped like the agent's process and module reports.
inline std::string recordsDocument() {
    std::mt19937_64 random(1);
    std::string doc = "[";
    for (int i = 0; doc.size() < kTargetSize; ++i) {
        if (i != 0) {
            doc += ",\n";
        }
        doc += fmt::format(
            R"({{"id": {}, "pid": {}, "name": "process_{}", "path": "/Applications/App {}.app/Contents/MacOS/app", )"
            R"("sha1": "{}", "size": {}, "score": {}, "signed": {}, "parent": null, )"
            R"("tags": ["module", "user", "net"], "started": "2024-01-31T23:59:{:02}Z"}})",
            i, 1000 + random() % 60000, i, i % 97, hexText(random, 40), random() % 100000000,
            static_cast<double>(random() % 100000) / 1000.0, i % 2 ? "true" : "false", i % 60);
    }
    return doc + "]";
}

// Chains of 200 nested containers (below the parser's nesting limit), repeated.
inline std::string nestedDocument() {
    std::string chain;
    for (int depth = 0; depth < 100; ++depth) {
        chain += R"({"level": [)" + std::to_string(depth) + ", ";
    }
    chain += R"("leaf")";
    for (int depth = 0; depth < 100; ++depth) {
        chain += "]}";
    }
    std::string doc = "[";
    while (doc.size() < kTargetSize) {
        doc += (doc.size() > 1 ? "," : "") + chain;
    }
    return doc + "]";
}

// Command lines, paths and messages: long strings with quotes, backslashes, tabs and text
// in several scripts, some of it as \u escapes.
inline std::string stringsDocument() {
    static const char* const kPieces[] = {
        "C:\\\\Program Files\\\\Vendor\\\\tool.exe",
        "\\\"quoted argument\\\"",
        "\\t--flag=value",
        "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "\\u00e9\\u4e2d\\ud83d\\ude00",
        "/usr/local/lib/libsomething.dylib",
        "plain ascii text of a log message that goes on for a while",
    };
    std::mt19937_64 random(2);
    std::string doc = "[";
    while (doc.size() < kTargetSize) {
        doc += doc.size() > 1 ? ",\n\"" : "\"";
        for (int piece = 0; piece < 24; ++piece) {
            doc += kPieces[random() % std::size(kPieces)];
            doc += ' ';
        }
        doc += '"';
    }
    return doc + "]";
}

inline const std::string& document(int which) {
    static const std::string documents[] = {recordsDocument(), nestedDocument(), stringsDocument()};
    return documents[which];
}

// boost.json refuses more than 32 levels unless told otherwise.
inline boost::json::value parseBoost(const std::string& text) {
    boost::json::parse_options options;
    options.max_depth = 1000;
    return boost::json::parse(text, {}, options);
}

inline void setLabel(benchmark::State& state, int which) {
    static const char* const kNames[] = {"records", "nested", "strings"};
    state.SetLabel(kNames[which]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(document(static_cast<int>(which)).size()));
}

}  // namespace json_bench
