// The lifetime of parsed values: the nodes of one document share its memory, which must
// stay valid for as long as any of its values is held, wherever that value went and on
// whichever thread it dies. AddressSanitizer reports a value read after its memory went,
// and LeakSanitizer a document whose memory was never given back.

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonTestSupport.h"

namespace {

// Strings longer than the in-place buffer of std::string, so that their text is memory of
// its own beside the node's.
const std::string kParsedDocumentText =
    R"({"process": {"path": "/Applications/Some Tool.app/Contents/MacOS/tool",)"
    R"( "args": ["--first-long-argument", 12345678901234, -1.5, true, null]},)"
    R"( "list": [[["a value nested three arrays deep"]]], "count": 3})";

std::shared_ptr<JsonValue> parseDocumentWith(bool fromStream) {
    if (!fromStream) {
        return parseJsonText(kParsedDocumentText, true);
    }
    std::istringstream in(kParsedDocumentText);
    return parseJson(in, true);
}

}  // namespace

TEST(JsonParsedDocument, ValuesOutliveTheirRoot) {
    for (const bool fromStream : {false, true}) {
        auto root = parseDocumentWith(fromStream);
        auto process = root->asObject()->get("process");
        auto deepest = root->asObject()->get("list")->asArray()->at(0)->asArray()->at(0);
        root.reset();
        EXPECT_EQ(test_support::compact(process),
                  R"({"args":["--first-long-argument",12345678901234,-1.5,true,null],)"
                  R"("path":"/Applications/Some Tool.app/Contents/MacOS/tool"})");
        // The member's container dies next; what was taken from it stays readable.
        auto path = process->asObject()->get("path");
        process.reset();
        EXPECT_EQ(path->asString(), "/Applications/Some Tool.app/Contents/MacOS/tool");
        EXPECT_EQ(test_support::compact(deepest), R"(["a value nested three arrays deep"])");
    }
}

TEST(JsonParsedDocument, ValuesMoveBetweenDocuments) {
    auto target = parseJsonText(R"({"kept": "a string longer than fifteen", "list": [1]})", true);
    {
        auto source = parseDocumentWith(false);
        target->asObject()->set("process", source->asObject()->get("process"));
        target->asObject()->get("list")->asArray()->add(source->asObject()->get("list"));
        // A value built in memory goes into a parsed document too.
        auto built = std::make_shared<JsonString>(0, "built in memory, not parsed");
        source->asObject()->set("count", built);
        target->asObject()->set("built", source->asObject()->get("count"));
    }
    // The source document's root and everything not moved are gone.
    EXPECT_EQ(test_support::compact(target),
              R"({"built":"built in memory, not parsed","kept":"a string longer than fifteen",)"
              R"("list":[1,[[["a value nested three arrays deep"]]]],)"
              R"("process":{"args":["--first-long-argument",12345678901234,-1.5,true,null],)"
              R"("path":"/Applications/Some Tool.app/Contents/MacOS/tool"}})");
    // Dropping the target's own members first leaves the moved ones intact.
    target->asObject()->erase("kept");
    auto moved = target->asObject()->get("process");
    target.reset();
    EXPECT_EQ(moved->asObject()->get("args")->asArray()->at(1)->asInt64(), 12345678901234);
}

// Documents parsed on several threads at once, one value of each handed to another thread
// that drops it while the parsing threads go on and drop the rest: every document's memory
// is counted down from two threads. Failed parses run in between and must give back what
// they built.
TEST(JsonParsedDocument, ParsingOnSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kDocumentsPerThread = 200;
    const std::string expected = test_support::compact(parseDocumentWith(false));

    std::mutex mutex;
    std::vector<std::shared_ptr<JsonValue>> handedOver;
    std::atomic<int> parsersLeft{kThreads};
    std::atomic<int> mismatches{0};
    std::atomic<int> dropped{0};
    std::thread dropper([&] {
        for (;;) {
            const bool last = parsersLeft.load() == 0;
            std::vector<std::shared_ptr<JsonValue>> taken;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                taken.swap(handedOver);
            }
            for (auto& value : taken) {
                mismatches += value->asObject()->get("args")->asArray()->size() != 5U;
                value.reset();
                ++dropped;
            }
            if (last) {
                return;
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> parsers;
    for (int t = 0; t < kThreads; ++t) {
        parsers.emplace_back([&] {
            for (int i = 0; i < kDocumentsPerThread; ++i) {
                auto root = parseDocumentWith(i % 2 == 1);
                mismatches += test_support::compact(root) != expected;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    handedOver.push_back(root->asObject()->get("process"));
                }
                root.reset();
                mismatches += test_support::jsonErrorMessage([] {
                                  parseJsonText(R"({"a": ["long enough string", 1, }])", true);
                              }) == "no error";
            }
            --parsersLeft;
        });
    }
    for (auto& parser : parsers) {
        parser.join();
    }
    dropper.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(dropped.load(), kThreads * kDocumentsPerThread);
}

// Documents large enough to take memory kept from earlier ones, parsed on two threads at
// once while the other drops its own.
TEST(JsonParsedDocument, LargeDocumentsOnSeveralThreads) {
    std::string large = "[";
    for (int i = 0; i < 6000; ++i) {
        large += (i == 0 ? "" : ",") + kParsedDocumentText;
    }
    large += "]";
    const std::string expected = test_support::compact(parseJsonText(large, true));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> parsers;
    for (int t = 0; t < 2; ++t) {
        parsers.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                mismatches += test_support::compact(parseJsonText(large, true)) != expected;
            }
        });
    }
    for (auto& parser : parsers) {
        parser.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// Parsed containers keep their entries in their document's memory, which only the parse
// may add to: every change that can grow a container after the parse must move it out
// first, whichever thread makes it and whether or not the document's root still lives.
TEST(JsonParsedDocument, ContainersChangeAfterTheirParse) {
    auto root = parseJsonText(
        R"({"list": [1, 2, 3], "object": {"b": 1, "d": 2}, "other": ["x"], "more": {"k": 0}})",
        true);
    auto list = root->asObject()->get("list");
    auto object = root->asObject()->get("object");
    auto other = root->asObject()->get("other");
    auto more = root->asObject()->get("more");
    root.reset();

    for (int i = 4; i <= 40; ++i) {
        list->asArray()->add(
            std::make_shared<JsonString>(0, "element number " + std::to_string(i)));
    }
    list->asArray()->reserve(100);
    EXPECT_EQ(list->asArray()->size(), 40U);
    EXPECT_EQ(list->asArray()->at(39)->asString(), "element number 40");
    EXPECT_EQ(list->asArray()->at(2)->asInt(), 3);

    JsonObject& members = *object->asObject();
    EXPECT_TRUE(members.insert("a", std::make_shared<JsonString>(0, "new first")));
    EXPECT_FALSE(members.set("b", list));  // replaces in place
    EXPECT_TRUE(members.set("c", std::make_shared<JsonValue>(JsonValue::Null, 0)));
    members.renameMember("d", "e");
    members.erase("a");
    EXPECT_EQ(members.get("b"), list);
    const std::string text = test_support::compact(object);
    EXPECT_EQ(text.substr(0, 12), R"({"b":[1,2,3,)");
    EXPECT_EQ(text.substr(text.size() - 17), R"(],"c":null,"e":2})");

    // Two containers of one document grow on two threads at once.
    std::thread first([&] {
        for (int i = 0; i < 500; ++i) {
            other->asArray()->add(std::make_shared<JsonValue>(JsonValue::True, 0));
        }
    });
    std::thread second([&] {
        for (int i = 0; i < 500; ++i) {
            more->asObject()->insert("key " + std::to_string(i), other);
        }
    });
    first.join();
    second.join();
    EXPECT_EQ(other->asArray()->size(), 501U);
    EXPECT_EQ(more->asObject()->size(), 501U);
    EXPECT_EQ(more->asObject()->get("k")->asInt(), 0);
}

// Values of several documents held by one container die together: each document's memory
// goes back once its own last value has died, whichever container that value was in.
TEST(JsonParsedDocument, ContainersOfValuesFromSeveralDocuments) {
    auto holder = std::make_shared<JsonArray>(0);
    std::vector<std::shared_ptr<JsonValue>> kept;
    for (int i = 0; i < 3; ++i) {
        auto document = parseDocumentWith(i == 1);
        holder->add(document->asObject()->get("process"));
        holder->add(document);
        kept.push_back(document->asObject()->get("list"));
    }
    // A parsed container holding values of the other documents, the holder among them.
    auto parsed = parseJsonText(R"([{"a": "value of the last document"}])", true);
    parsed->asArray()->add(holder);
    parsed->asArray()->add(kept[0]);
    holder.reset();
    const std::string before = test_support::compact(parsed);
    std::thread([dying = std::move(parsed)]() mutable { dying.reset(); }).join();
    for (const auto& list : kept) {
        EXPECT_EQ(test_support::compact(list), R"([[["a value nested three arrays deep"]]])");
    }
    EXPECT_NE(before.find("value of the last document"), std::string::npos);
}

// Objects that repeat the names of the object before them take its order; one that
// repeats a name of its own is still an error.
TEST(JsonParsedDocument, RepeatedObjectShapes) {
    struct ShapeCase {
        std::string input;
        bool caseSensitive;
        std::string expected;
    };
    const std::vector<ShapeCase> cases = {
        {R"([{"b":1,"a":2,"c":3},{"b":4,"a":5,"c":6},{"a":7,"b":8,"c":9}])", true,
         R"([{"a":2,"b":1,"c":3},{"a":5,"b":4,"c":6},{"a":7,"b":8,"c":9}])"},
        {R"([{"b":1,"a":2},{"b":3,"b":4}])", true, "found key duplicate in object"},
        {R"([{"b":1,"a":2},{"b":3,"a":4},{"b":5,"a":6,"a":7}])", true,
         "found key duplicate in object"},
        {R"([{"B":1,"a":2},{"B":3,"a":4}])", true, R"([{"B":1,"a":2},{"B":3,"a":4}])"},
        {R"([{"B":1,"a":2},{"B":3,"a":4}])", false, R"([{"a":2,"B":1},{"a":4,"B":3}])"},
        {R"([{"a":1,"B":2},{"a":3,"b":4}])", false, R"([{"a":1,"B":2},{"a":3,"b":4}])"},
    };
    for (const auto& c : cases) {
        std::string result;
        const std::string error = test_support::jsonErrorMessage(
            [&] { result = test_support::compact(parseJsonText(c.input, c.caseSensitive)); });
        EXPECT_EQ(error == "no error" ? result : error.substr(0, c.expected.size()), c.expected)
            << c.input;
    }
}
