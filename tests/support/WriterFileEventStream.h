#pragma once
// The file events of one running process that the writer's end-to-end benchmark times and
// the stored-rows comparison replays: reads and writes of "reportN.txt" spread over 64
// project folders, one event a second. Equal streams give equal rows, so a change to the
// flush that the benchmark rewards is checked on the same stream.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/Events.h"
#include "support/ProcessTestSupport.h"

namespace test_support {

constexpr std::int64_t kFileEventStreamStart = 1'700'000'000'000'000;

inline std::wstring fileEventStreamDirectory(int i) {
    return L"/Users/jo/Documents/project" + std::to_wstring(i % 64) + L"/";
}

inline std::wstring fileEventStreamFile(int i) {
    return L"report" + std::to_wstring(i) + L".txt";
}

// The process every event of the stream names; its exec is the stream's first event.
inline std::shared_ptr<ProcessInfo> fileEventStreamTool() {
    return makeProcess(
        700, L"/usr/bin/tool", kFileEventStreamStart,
        UniqueModuleIdentifier::fromHexText("2222222222222222222222222222222222222222", 40));
}

// Events `first` to `first + count - 1` of the stream, at `firstSecond` and the seconds after
// it; the names repeat with the event numbers.
inline std::vector<std::unique_ptr<BaseEvent>> fileEventStreamBatch(
    const std::shared_ptr<ProcessInfo>& tool, std::int64_t firstSecond, int first, int count) {
    std::vector<std::unique_ptr<BaseEvent>> events;
    events.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        auto event = std::make_unique<FileIoReadWriteEvent>(
            tool, utils::toTimePoint(kFileEventStreamStart + (firstSecond + i - first) * 1'000'000),
            67u);
        event->path = Path(64, fileEventStreamDirectory(i) + fileEventStreamFile(i));
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace test_support
