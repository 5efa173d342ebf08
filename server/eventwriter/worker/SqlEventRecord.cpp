#include "server/eventwriter/worker/SqlEventRecord.h"

#include <utility>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "server/eventwriter/worker/ProcessReference.h"

SqlEventRecord::SqlEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                               RecordTarget target, std::shared_ptr<ProcessReference> process,
                               std::shared_ptr<ProcessReference> secondProcess)
    : event(event.clone()),
      operationCode(operationCode),
      target(std::move(target)),
      process(std::move(process)),
      secondProcess(std::move(secondProcess)) {}

SqlEventRecord::SqlEventRecord(const SqlEventRecord& other)
    : id(other.id),
      takenId(other.takenId),
      event(other.event ? other.event->clone() : nullptr),
      operationCode(other.operationCode),
      target(other.target),
      process(other.process),
      secondProcess(other.secondProcess),
      filteredOut(other.filteredOut),
      keptForAlarm(other.keptForAlarm) {}

SqlEventRecord::SqlEventRecord(SqlEventRecord&&) noexcept = default;

SqlEventRecord& SqlEventRecord::operator=(const SqlEventRecord& other) {
    if (this != &other) {
        SqlEventRecord copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SqlEventRecord& SqlEventRecord::operator=(SqlEventRecord&&) noexcept = default;

SqlEventRecord::~SqlEventRecord() = default;

RecordTarget pathTarget(std::uint32_t category, const Path& path) {
    RecordTarget target;
    target.category = category;
    target.knownPathId = path.knownPathId();
    target.firstText = path.directoryPrefixW();
    target.secondText = path.fileNameW();
    return target;
}

RecordTarget textTarget(std::uint32_t category, std::uint32_t knownPathId,
                        std::wstring_view firstText, std::wstring_view secondText,
                        std::uint16_t detail) {
    RecordTarget target;
    target.category = category;
    target.knownPathId = knownPathId;
    target.firstText = std::wstring(firstText);
    target.secondText = std::wstring(secondText);
    target.detail = detail;
    return target;
}

RecordTarget networkTarget(std::wstring_view firstText, std::wstring_view secondText,
                           std::uint16_t detail) {
    return textTarget(2, 0, firstText, secondText, detail);
}

RecordTarget pathTarget(std::uint8_t category, const Path& path, std::int32_t detail) {
    RecordTarget target = pathTarget(static_cast<std::uint32_t>(category), path);
    target.detail = detail >= 0 && detail <= 65534 ? static_cast<std::uint16_t>(detail) : 65535u;
    return target;
}
