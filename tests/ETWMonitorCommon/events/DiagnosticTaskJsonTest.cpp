// The diagnostic task's JSON form: its object, its text form and its reader's messages.

#include <sstream>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"

namespace {

TEST(DiagnosticTaskJson, WrittenAsAnObjectAndAsText) {
    JsonSerializer compact(true, "");
    compact << DiagnosticTask{7, false};
    EXPECT_EQ(compact.str(), R"({"taskId": 7,"isActive": false})");

    EXPECT_EQ(toJsonText(DiagnosticTask{-3, true}),
              "{\r\n\"taskId\": -3,\r\n\"isActive\": true\r\n}");
    std::ostringstream out;
    out << DiagnosticTask{-3, true};
    EXPECT_EQ(out.str(), toJsonText(DiagnosticTask{-3, true}));
}

TEST(DiagnosticTaskJson, ReadBackAndRefused) {
    EXPECT_EQ(readDiagnosticTaskData(*parseJsonText(toJsonText({7, true}), true)),
              (DiagnosticTask{7, true}));
    // Any number: a floating one is truncated.
    EXPECT_EQ(readDiagnosticTaskData(*parseJsonText(R"({"isActive": false, "taskId": 9.7})", true)),
              (DiagnosticTask{9, false}));

    const struct {
        const char* text;
        const char* message;
    } failures[] = {
        {R"({"taskId": 7})", "The requested field can not be found: isActive"},
        {R"({"isActive": true})", "The requested field can not be found: taskId"},
        {R"({"taskId": 7, "isActive": 1})", "The value can not be converted to boolean type"},
        {R"({"taskId": "7", "isActive": true})", "The value can not be converted to int type"},
        {R"([7, true])", "The value can not be converted to object type"},
    };
    for (const auto& failure : failures) {
        try {
            readDiagnosticTaskData(*parseJsonText(failure.text, true));
            ADD_FAILURE() << failure.text << " was read";
        } catch (const JsonParserError& e) {
            EXPECT_NE(std::string(e.what()).find(failure.message), std::string::npos)
                << failure.text << ": " << e.what();
        }
    }
}

}  // namespace
