#pragma once
// The event stream of the event-log writer's benchmark (bench/EventLogWriterBench.cpp): a mix
// of what processes do, file creations in a few folders, network connections and module loads
// over eight processes, the time moving every fourth event. The writer's tests cut the same
// stream into pieces.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"

namespace test_support {

inline std::shared_ptr<ProcessInfo> eventLogStreamProcess(std::uint32_t pid) {
    return std::make_shared<ProcessInfo>(
        pid, UniqueModuleIdentifier(), false, false, false, UserInfo{L"bob", L"", L"S-1-5-21", 1},
        Path(64, L"/usr/bin/tool" + std::to_wstring(pid % 7)), Path(64, L"/users/bob/"),
        L"tool --run", 1'700'000'000'000'000, std::nullopt, 0, Path(), false);
}

// `count` events over the processes of pids 100 to 107, made for this call.
inline std::vector<std::unique_ptr<BaseEvent>> eventLogStream(std::size_t count) {
    std::vector<std::shared_ptr<ProcessInfo>> processes;
    for (std::uint32_t pid = 100; pid < 108; ++pid) {
        processes.push_back(eventLogStreamProcess(pid));
    }
    std::vector<std::unique_ptr<BaseEvent>> events;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& process = processes[i % processes.size()];
        const BaseEvent::Timestamp time{std::chrono::microseconds(1'700'000'000'000'000 + i / 4)};
        switch (i % 3) {
            case 0: {
                auto event = std::make_unique<FileIoCreateEvent>(process, time, 64u);
                event->path =
                    Path(64, L"users/bob/documents/file" + std::to_wstring(i % 50) + L".txt");
                events.push_back(std::move(event));
                break;
            }
            case 1: {
                auto event = std::make_unique<TcpIpEvent>(process, time, 12u,
                                                          utils::ciwstring(L"example.com"));
                event->endpoint =
                    *ipEndpointFromText(L"10.0.0." + std::to_wstring(i % 200) + L":443");
                events.push_back(std::move(event));
                break;
            }
            default:
                events.push_back(std::make_unique<DllLoadEvent>(
                    process, time, 3,
                    Path(64, L"/usr/lib/lib" + std::to_wstring(i % 30) + L".dylib"),
                    UniqueModuleIdentifier(), false));
                break;
        }
    }
    return events;
}

}  // namespace test_support
