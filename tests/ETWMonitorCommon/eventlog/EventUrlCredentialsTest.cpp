// A URL that came with a user and a password: the events keep neither, and so no text form or
// record written from them carries them. The event-log record keeps the lower-case form that
// the server compares.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventDescriptionsProcessFileNetwork.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/IpTestSupport.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace {

constexpr wchar_t kCredentialUrl[] =
    L"HTTPS://CarolUser:Hunter2Pw@Files.Example/Get/Report.PDF?Id=7";
constexpr wchar_t kCredentialReferer[] = L"http://CarolUser:Hunter2Pw@Portal.Example/Start";

bool holdsCredentials(const std::string& text) {
    const std::string lower = utils::toLower(text);
    return lower.find("caroluser") != std::string::npos ||
           lower.find("hunter2pw") != std::string::npos;
}

TEST(EventUrlCredentials, NoTextFormOrRecordCarriesThem) {
    const auto process = test_support::makeProcess(61);
    const BaseEvent::Timestamp time{std::chrono::microseconds(1709287200000000)};
    HttpEvent http(process, time, kCredentialUrl, 2, 200);
    http.endpoint = IpEndpoint{test_support::ipv4("10.0.0.5"), 443};
    BlockedAddressAlarmEvent blocked(process, time, 1, kCredentialUrl, kCredentialReferer,
                                     TriggeredAlarmContext(40, utils::generateUuid()));
    blocked.address = http.endpoint;
    EXPECT_EQ(http.url, L"https://files.example/Get/Report.PDF?Id=7");
    EXPECT_EQ(blocked.url, http.url);
    EXPECT_EQ(blocked.referer, L"http://portal.example/Start");

    EventDescription description;
    describeHttpEvent(description, http);
    EXPECT_EQ(description,
              EventDescription{std::string("https://files.example/Get/Report.PDF?Id=7")});

    RecordingReporting log;
    std::ostringstream sequence;
    SequenceStreamWriter sequenceWriter(&log, false, false);
    sequenceWriter.setOutputStream(&sequence);
    std::ostringstream batch;
    PBEStreamWriter batchWriter(&log, "db");
    batchWriter.setOutputStream(&batch);
    for (BaseEvent* event : std::vector<BaseEvent*>{&http, &blocked}) {
        ASSERT_TRUE(sequenceWriter.consume(event));
        ASSERT_TRUE(batchWriter.consume(event));
    }
    sequenceWriter.flush();
    batchWriter.flush();
    EXPECT_FALSE(holdsCredentials(sequence.str())) << sequence.str();
    EXPECT_NE(sequence.str().find("\"https://files.example/Get/Report.PDF?Id=7\""),
              std::string::npos)
        << sequence.str();
    EXPECT_FALSE(holdsCredentials(batch.str()));
    pbEvents::EventLog records;
    ASSERT_TRUE(records.ParseFromString(batch.str()));
    const std::vector<std::string> strings(records.strings().begin(), records.strings().end());
    EXPECT_NE(
        std::find(strings.begin(), strings.end(), "https://files.example/get/report.pdf?id=7"),
        strings.end());
    for (const std::string& line : log.messages()) {
        EXPECT_FALSE(holdsCredentials(line)) << line;
    }
}

}  // namespace
