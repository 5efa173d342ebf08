#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"

// Event families whose handlers are not built yet: their packets pass the gate and the
// filters and are then dropped without an event.
#define NORVS_PENDING_HANDLER(name) \
    void RawPacketsParser::name(EventHandlerContext&) {}
NORVS_PENDING_HANDLER(onConnect)
NORVS_PENDING_HANDLER(onConnectionEstablished)
NORVS_PENDING_HANDLER(onConnectionSend)
NORVS_PENDING_HANDLER(onConnectionClose)
NORVS_PENDING_HANDLER(onFirewallDns)
NORVS_PENDING_HANDLER(onFirewallLog)
NORVS_PENDING_HANDLER(onProtocolIdentified)
NORVS_PENDING_HANDLER(onProtocolIdentificationFinished)
NORVS_PENDING_HANDLER(onUrlConnection)
NORVS_PENDING_HANDLER(onUserLogon)
NORVS_PENDING_HANDLER(onUsersManagement)
NORVS_PENDING_HANDLER(onGroupsManagement)
NORVS_PENDING_HANDLER(onWmiPersistence)
NORVS_PENDING_HANDLER(onWmiExecution)
NORVS_PENDING_HANDLER(onWmiQuery)
NORVS_PENDING_HANDLER(onServiceStarted)
NORVS_PENDING_HANDLER(onServiceInstalled)
NORVS_PENDING_HANDLER(onScheduledTaskCreated)
NORVS_PENDING_HANDLER(onVirtualDiskMounted)
NORVS_PENDING_HANDLER(onBitsJobAddFile)
NORVS_PENDING_HANDLER(onUsbMount)
NORVS_PENDING_HANDLER(onSystemApiCall)
#undef NORVS_PENDING_HANDLER
