#pragma once
// Descriptions of user-activity, script, WMI, service, scheduled-task, virtual-disk,
// file-transfer, shadow-copy and device events: each function appends the items of exactly
// one description, in reading order, to the list it is given (see EventDescription.h for the
// items and their rules). Absent processes read "Unknown"; absent optional members select
// the documented alternative. Nothing is reported and nothing but memory exhaustion throws.

#include "ETWMonitorCommon/events/EventDescription.h"

class AmsiTriggerEvent;
class BitsJobAddFileEvent;
class USBMountEvent;
class UserInGroupManagementActivityEvent;
class UserLogonActivityEvent;
class UserManagementActivityEvent;
class UserRemoteLogonActivityEvent;
class VolumeShadowCopyDeleteEvent;
class WinScheduledTaskEvent;
class WinServicesActivityEvent;
class WinVirtualDiskMountedEvent;
class WmiExecutionEvent;
class WmiPersistenceEvent;
class WmiQueryEvent;

// The target user's name.
void describeUserLogonActivityEvent(EventDescription& description,
                                    const UserLogonActivityEvent& event);
// "user (endpoint)": the address with its port, or the host name when there is no address;
// either part alone when the other is empty.
void describeUserRemoteLogonActivityEvent(EventDescription& description,
                                          const UserRemoteLogonActivityEvent& event);
// "target by actor".
void describeUserManagementActivityEvent(EventDescription& description,
                                         const UserManagementActivityEvent& event);
// "target to|from group by actor"; the target's SID when it has no name.
void describeUserInGroupManagementActivityEvent(EventDescription& description,
                                                const UserInGroupManagementActivityEvent& event);
// The script text, cut to 5000 characters and "..." when longer.
void describeAmsiTriggerEvent(EventDescription& description, const AmsiTriggerEvent& event);
// on "query" invoke "handler". Set by user (or "nobody").
void describeWmiPersistenceEvent(EventDescription& description, const WmiPersistenceEvent& event);
// [client][@machine] invoked ][target through: ]Class.Method "command line".
void describeWmiExecutionEvent(EventDescription& description, const WmiExecutionEvent& event);
// [client][@machine] invoked ]query "text".
void describeWmiQueryEvent(EventDescription& description, const WmiQueryEvent& event);
// Install: "service" installed (module); start: "service" started as process; else nothing.
void describeWinServicesActivityEvent(EventDescription& description,
                                      const WinServicesActivityEvent& event);
// task "name" added, followed by " (module)" when the task runs a program.
void describeWinScheduledTaskEvent(EventDescription& description,
                                   const WinScheduledTaskEvent& event);
// ("image path").
void describeWinVirtualDiskMountedEvent(EventDescription& description,
                                        const WinVirtualDiskMountedEvent& event);
// "remote was copied to local".
void describeBitsJobAddFileEvent(EventDescription& description, const BitsJobAddFileEvent& event);
// shadow copy "uuid" has been removed.
void describeVolumeShadowCopyDeleteEvent(EventDescription& description,
                                         const VolumeShadowCopyDeleteEvent& event);
// PnP device "NAME" (Class: "CLASS"[, VendorId: 0x…, ProductId: 0x…][, Bluetooth Address: …])
// has been connected|disconnected, as two to four text items.
void describeUSBMountEvent(EventDescription& description, const USBMountEvent& event);
