#include "server/eventwriter/worker/SqlEventRecord.h"

#include <utility>

#include "ETWMonitorCommon/events/BaseEvent.h"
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
