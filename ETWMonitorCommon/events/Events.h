#pragma once
// Every event class, for code that handles events of all kinds.

#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
