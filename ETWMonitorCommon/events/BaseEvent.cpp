/*
 * Constructors without a process argument leave the process pointer null; copying runs none of
 * these constructors, so only newly built events draw a uuid.
 */
#include "ETWMonitorCommon/events/BaseEvent.h"

#include "ETWMonitorCommon/Utility/Uuid.h"

BaseEvent::BaseEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp)
    : timestamp(timestamp), process(process), uuid(utils::generateUuid()) {}

BaseEvent::BaseEvent(const Timestamp& timestamp)
    : timestamp(timestamp), uuid(utils::generateUuid()) {}

BaseEvent::BaseEvent() : timestamp(), uuid(utils::generateUuid()) {}

BaseEvent::~BaseEvent() = default;
