#pragma once
// Finding the endpoint product and deciding whether to trust it, before any IPC with it.
//
// findEndpointDaemon searches "/Applications" (under the file-system root, Foundation.h) for an
// application whose "Contents/MacOS" holds the connector daemon "nconnd" or the main daemon
// "norvs_daemon"; a daemon counts only when it is a root-owned regular file signed by the
// maker (ValidateClient). locateEndpointInstallation and readPkgidFile read the product's (or
// the agent's own) pkgid file after checking that it is a root-owned regular file.
//
// Errors: the pkgid readers log at level 2 and give nothing; an unusable daemon is skipped
// (an unsigned one with a level-0 line). Only a failure of the file-system library while
// listing "/Applications" or querying its entries throws (std::filesystem::filesystem_error).
// Nothing is cached; any thread may call.

#include <cstdint>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/VersionAndSize.h"

class IReporting;

struct EndpointDaemonLocation {
    bool found = false;
    std::string path;     // the daemon executable; meaningless when not found
    bool legacy = false;  // true for norvs_daemon (legacy XML IPC), false for nconnd
};

struct EndpointInstallation {
    std::string pkgIdPath;  // the folder holding the product's pkgid file
    std::string varRunPath;
    utils::NorvProductVersion version;
};

struct PkgidEntry {
    std::string path;  // the run directory, or the socket path of the asked plug-in
    utils::NorvProductVersion version;
};

// "certificate leaf[subject.OU] = "<the maker's team identifier>"".
const std::string& endpointCodeRequirement();

EndpointDaemonLocation findEndpointDaemon(IReporting* reporting);

// Root-owned regular file whose signature meets endpointCodeRequirement.
bool ValidateClient(IReporting* reporting, const std::string& path);

// From the daemon's path: the "Contents/Resources" folder beside its "Contents/MacOS" and the
// run directory and version of the pkgid file there.
std::optional<EndpointInstallation> locateEndpointInstallation(IReporting* reporting,
                                                               const std::string& daemonPath);

// pluginId 0 asks for the run directory; any other the socket path of that plug-in (the run
// directory joined with the socket's "path").
std::optional<PkgidEntry> readPkgidFile(IReporting* reporting, const std::string& file,
                                        std::int32_t pluginId);
std::optional<std::string> readAgentSocketPath(IReporting* reporting, const std::string& file,
                                               std::int32_t pluginId);

// stat (following links) succeeds, owner uid 0 and a regular file: sockets, folders and
// devices are not regular files even though some share mode bits with them.
bool isRootOwnedRegularFile(const std::string& path);
