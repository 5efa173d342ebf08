// The completeness check of a stored event log before the replay: batches whose wire form is
// whole but which the replay's reader would stop in are refused as well, so that the replay
// program exits before it connects to the database.

#include "server/tools/EventLogCheck.h"

#include <string>

#include <gtest/gtest.h>

#include "pbEvents/pbEvents.pb.h"

namespace {

// A batch of one path entry, a time and an event record that names the path.
pbEvents::EventLog eventLogCheckBatch() {
    pbEvents::EventLog log;
    log.add_strings("usr");
    auto* entry = log.add_pathentries();
    entry->set_parentid(1);
    entry->set_stringid(1);
    log.add_events()->mutable_timestamp()->mutable_timestamp()->set_seconds(1700000000);
    log.add_events()->mutable_dropeventrecord()->set_ruleid(1);
    return log;
}

TEST(EventLogCheck, ABatchTheReaderReadsPasses) {
    EXPECT_EQ(server_tools::eventLogDefect(eventLogCheckBatch().SerializeAsString()), std::nullopt);
}

TEST(EventLogCheck, WholeBatchesTheReaderStopsInAreRefused) {
    // A path table entry whose field is whole but whose parent id ends inside its number.
    const std::string truncatedTable =
        eventLogCheckBatch().SerializeAsString() + std::string("\x0A\x02\x08\x81", 4);

    pbEvents::EventLog farOut = eventLogCheckBatch();
    farOut.mutable_events(0)->mutable_timestamp()->mutable_timestamp()->set_seconds(INT64_MAX);

    for (const std::string& bytes : {truncatedTable, farOut.SerializeAsString()}) {
        const auto defect = server_tools::eventLogDefect(bytes);
        ASSERT_TRUE(defect.has_value());
        EXPECT_EQ(defect->rfind("the reader stops at it: ", 0), 0u) << *defect;
    }
}

}  // namespace
