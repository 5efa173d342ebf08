#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/norvjson/NorvjsonTestSupport.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

using norvjson::writer;
using Writer = norvjson::writer<char>;

namespace {

struct WriterCase {
    const char* name;
    std::function<std::string()> write;
    std::string expected;
    bool isJson = true;  // top-level values run together are not one document
};

// Filled as the Part's users fill their requests.
std::string rpcRequest(bool pretty) {
    Writer out(Writer::root_object, pretty);
    out.writeValue("id", 7);
    out.beginObject("params");
    out.writeValue("transaction_id", 3);
    return out.str();
}

// The request of an addition to a policy: params hold the values, then the flags of the
// same path.
std::string policyRequest() {
    Writer out(Writer::root_object, true);
    out.writeValue("id", std::int64_t{12});
    out.writeValue("method", "_CE.rpc_api.screen_values_set");
    out.beginObject("params");
    out.writeValue("transaction_id", std::uint64_t{99});
    out.beginObject("values");
    Writer emptyArray(Writer::root_array, true);
    out.writeValue("a.b", emptyArray);
    out.endObject();
    out.beginObject("flags");
    out.beginObject("a.b");
    out.writeValue("policy_flag", 1u);
    out.writeValue("policy_flag_array", 1);
    out.endObject();
    out.endObject();
    out.endObject();
    return out.str();
}

const std::vector<WriterCase>& writerCases() {
    static const std::vector<WriterCase> cases = {
        {"RpcPretty", [] { return rpcRequest(true); },
         "{\n \"id\":7,\n \"params\":{\n  \"transaction_id\":3\n }\n}"},
        {"RpcCompact", [] { return rpcRequest(false); },
         R"({"id":7,"params":{"transaction_id":3}})"},
        {"PolicyRequest", policyRequest,
         "{\n \"id\":12,\n \"method\":\"_CE.rpc_api.screen_values_set\",\n \"params\":{\n"
         "  \"transaction_id\":99,\n  \"values\":{\n   \"a.b\":\"[]\"\n  },\n  \"flags\":{\n"
         "   \"a.b\":{\n    \"policy_flag\":1,\n    \"policy_flag_array\":1\n   }\n  }\n }\n}"},
        {"ObjectInArrayPretty",
         [] {
             Writer out(Writer::root_array, true);
             out.beginObject();
             out.writeValue("a", 1);
             out.writeValue("b", false);
             return out.str();
         },
         "[{\n  \"a\":1,\n  \"b\":false\n }]"},
        {"EmptyObjectRootPretty", [] { return Writer(Writer::root_object, true).str(); }, "{\n}"},
        {"EmptyArrayRootPretty", [] { return Writer(Writer::root_array, true).str(); }, "[]"},
        {"ArrayElementsOnOneLine",
         [] {
             Writer out(Writer::root_object, true);
             out.beginArray("list");
             out.writeValue(nullptr, 1);
             out.writeValue(nullptr, "two");
             out.beginArray();
             out.endArray();
             out.endArray();
             return out.str();
         },
         "{\n \"list\":[1,\"two\",[]]\n}"},
        {"NoRootNoWrites", [] { return Writer().str(); }, "", false},
        {"NoRootOneValue",
         [] {
             Writer out;
             out.writeValue("ignored", 5);
             return out.str();
         },
         "5"},
        {"NoRootTwoValuesRunTogether",
         [] {
             Writer out;
             out.writeValue(nullptr, 5);
             out.writeValue(nullptr, "x");
             return out.str();
         },
         "5\"x\"", false},
        {"Escapes",
         [] {
             Writer out(Writer::root_array);
             out.writeValue(nullptr, "tab\t quote\" backslash\\ one\x01 unit\x1f slash/ \xc3\xa9");
             out.writeValue(nullptr, "\b\f\n\r");
             return out.str();
         },
         "[\"tab\\t quote\\\" backslash\\\\ one\\u0001 unit\\u001f slash/ "
         "\xc3\xa9\",\"\\b\\f\\n\\r\"]"},
        {"ZeroByteWithExplicitLength",
         [] {
             Writer out(Writer::root_array);
             out.writeValue(nullptr, std::string_view("a\0b", 3));
             out.writeValue(nullptr, "a\0b");
             return out.str();
         },
         R"(["a\u0000b","a"])"},
        {"EscapedKey",
         [] {
             Writer out(Writer::root_object);
             out.writeValue("k\"\n", 1);
             out.writeValue(nullptr, 2);
             return out.str();
         },
         R"({"k\"\n":1,"":2})"},
        {"Doubles",
         [] {
             Writer out(Writer::root_array);
             for (const double d : {0.1, 3.0, 1e20, -2.5, 1e-7}) {
                 out.writeValue(nullptr, d);
             }
             return out.str();
         },
         "[0.10000000000000001,3,1e+20,-2.5,9.9999999999999995e-08]"},
        {"NonFiniteDoublesAreNull",
         [] {
             Writer out(Writer::root_object);
             out.writeValue("inf", std::numeric_limits<double>::infinity());
             out.writeValue("ninf", -std::numeric_limits<double>::infinity());
             out.writeValue("nan", std::nan(""));
             return out.str();
         },
         R"({"inf":null,"ninf":null,"nan":null})"},
        {"Integers",
         [] {
             Writer out(Writer::root_array);
             out.writeValue(nullptr, std::numeric_limits<std::int64_t>::min());
             out.writeValue(nullptr, std::numeric_limits<std::uint64_t>::max());
             out.writeValue(nullptr, -1L);
             out.writeValue(nullptr, 4294967295u);
             out.writeValue(nullptr, true);
             return out.str();
         },
         "[-9223372036854775808,18446744073709551615,-1,4294967295,true]"},
        {"WriterAsValueIsAString",
         [] {
             Writer inner(Writer::root_object);
             inner.writeValue("q", "\"");
             Writer out(Writer::root_object);
             out.writeValue("inner", inner);
             return out.str();
         },
         R"({"inner":"{\"q\":\"\\\"\"}"})"},
        {"RawNullUnderKey",
         [] {
             Writer out(Writer::root_object);
             out.setRaw(true);
             out.writeValue("k", "null");
             out.setRaw(false);
             out.writeValue("s", "null");
             return out.str();
         },
         R"({"k":null,"s":"null"})"},
        {"RawWithoutContainerIsQuoted",
         [] {
             Writer out;
             out.setRaw(true);
             out.writeValue(nullptr, "null");
             return out.str();
         },
         "\"null\""},
        {"RawMergeJoinsMembers",
         [] {
             Writer part(Writer::root_object);
             part.writeValue("b", 2);
             part.writeValue("c", 3);
             Writer out(Writer::root_object);
             out.writeValue("a", 1);
             out.setRaw(true);
             out.writeValue(nullptr, part);
             out.writeValue(nullptr, "{}");
             out.writeValue(nullptr, "{\"d\":4}");
             out.setRaw(false);
             out.writeValue("e", 5);
             return out.str();
         },
         R"({"a":1,"b":2,"c":3,"d":4,"e":5})"},
        {"RawMergeIntoEmptyObject",
         [] {
             Writer out(Writer::root_object);
             out.setRaw(true);
             out.writeValue(nullptr, "{}");
             out.writeValue(nullptr, "{\"x\":[1]}");
             return out.str();
         },
         R"({"x":[1]})"},
        {"StrTwiceThenMore",
         [] {
             Writer out(Writer::root_array);
             out.writeValue(nullptr, 1);
             const std::string first = out.str();
             const std::string second = out.str();
             EXPECT_EQ(first, second);
             EXPECT_EQ(&out.str(), &out.str());
             out.writeValue(nullptr, 2);
             return out.str();
         },
         "[1]2", false},
    };
    return cases;
}

class NorvjsonWriterOutput : public ::testing::TestWithParam<WriterCase> {};

TEST_P(NorvjsonWriterOutput, WritesExpectedText) {
    EXPECT_EQ(GetParam().write(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NorvjsonWriterOutput, ::testing::ValuesIn(writerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NorvjsonWriterOracle, EveryDocumentReadsBackInPython) {
    // Each output as one JSON string per line, so that Python sees the exact bytes.
    std::string lines;
    std::vector<std::string> names;
    for (const WriterCase& c : writerCases()) {
        if (!c.isJson) {
            continue;
        }
        Writer quoted;
        quoted.writeValue(nullptr, c.write());
        lines += quoted.str() + "\n";
        names.emplace_back(c.name);
    }
    const auto results = test_support::runPython(
        "import json, sys\n"
        "for line in sys.stdin.buffer.read().decode('utf-8', 'surrogatepass').splitlines():\n"
        "    try:\n"
        "        json.loads(json.loads(line))\n"
        "        print('ok')\n"
        "    except ValueError as error:\n"
        "        print('bad: %s' % error)\n",
        lines);
    ASSERT_EQ(results.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results[i], "ok") << names[i];
    }
}

TEST(NorvjsonWriterErrors, OneCloseTooManyThrowsAndWritesNothing) {
    Writer out(Writer::root_object);
    out.writeValue("a", 1);
    out.endObject();
    EXPECT_THROW(out.endObject(), std::length_error);
    EXPECT_THROW(out.endArray(), std::length_error);
    EXPECT_EQ(out.str(), R"({"a":1})");
}

TEST(NorvjsonWriterLocale, NumbersIgnoreTheProcessLocale) {
    LocaleGuard locale("de_DE.UTF-8");
    Writer out(Writer::root_array);
    out.writeValue(nullptr, 1.5);
    out.writeValue(nullptr, 1234567);
    EXPECT_EQ(out.str(), "[1.5,1234567]");
}

TEST(NorvjsonWriterRoundTrip, ParsedValuesWriteBackUnchanged) {
    const std::string text =
        R"({"a":[1,-2,18446744073709551615,2.5,true,false,null,"s\u0001\"\\"],"b":{},"c":[],"d":{"e":"\u00e9"}})";
    const std::string written = norvjson_test::toText(norvjson_test::parse(text));
    EXPECT_EQ(written,
              "{\"a\":[1,-2,18446744073709551615,2.5,true,false,null,\"s\\u0001\\\"\\\\\"],\"b\":{}"
              ",\"c\":[],"
              "\"d\":{\"e\":\"\xc3\xa9\"}}");
    EXPECT_TRUE(norvjson_test::parse(written) == norvjson_test::parse(text));
}

}  // namespace
