#include "ETWMonitorCommon/events/EventsQueue.h"

#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"

namespace {

TEST(EventsQueue, KeepsClonesInArrivalOrder) {
    EventsQueue queue;
    EXPECT_TRUE(queue.isEmpty());
    auto process = event_samples::makeProcessRecord();
    std::vector<boost::uuids::uuid> sent;
    for (int i = 0; i < 3; ++i) {
        FileIoReadWriteEvent event(process, BaseEvent::Timestamp{}, 68);
        sent.push_back(event.uuid);
        EXPECT_TRUE(queue.consume(&event));
    }
    EXPECT_EQ(process.use_count(), 4);
    auto events = queue.takeEvents();
    EXPECT_TRUE(queue.isEmpty());
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->uuid, sent[i]);
    }

    ProcessEvent again(process, BaseEvent::Timestamp{}, 1);
    queue.consume(&again);
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
    events.clear();
    EXPECT_EQ(process.use_count(), 2);  // `again` itself, no copy
}

}  // namespace
