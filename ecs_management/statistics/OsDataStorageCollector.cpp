#include "ecs_management/statistics/OsDataStorageCollector.h"

namespace ecs_management {

bool OsDataStorageCollector::consume(BaseEvent* event) {
    return event != nullptr && event->accept(static_cast<ConstVisitor&>(*this));
}

bool OsDataStorageCollector::visitMachineDataEvent(const MachineDataEvent* event) {
    osData_ = event->osData;
    ++generation_;
    return true;
}

}  // namespace ecs_management
