#pragma once
// Paths that the file and registry handlers judge by their text: the built-in table of
// sensitive files (credentials, shell histories, browser and mail stores, system logs),
// whose read-only opens are worth an event, and the mapping of registry key texts onto the
// HKLM and HKCU known-path ids. Both tables are built once, on first use, by whichever
// thread comes first, and only read afterwards; any thread may call.

#include "ETWMonitorCommon/acquisition/RawPacketReading.h"
#include "ETWMonitorCommon/events/path/Path.h"

// True when the path is one of the sensitive files, or lies under one of the sensitive
// folders (with the row's file name, when it names one). Paths compare in their encoded,
// lower-cased form, as events carry them.
bool isSensitiveFile(const Path& path);

// The ATT_PROCESS_REGISTRY_KEY1 text, lower-cased, as a Path: "hkey_local_machine..." gets
// the HKLM id, "hkey_users\<any hive>..." the HKCU id, anything else the root id with the
// whole text. Throws MissingRawPacketProperties when the attribute is absent.
Path registryKeyPath(const RawPacketReader& reader);
