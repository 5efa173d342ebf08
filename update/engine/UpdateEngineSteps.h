#pragma once
// The steps of an update run that the server, download and component-list code of the
// engine provide to the instance operations: the version-file fetch, the download context's
// reset and disconnect, the listing of the installed module containers and the backup
// manager's record of module versions. The instance holds one implementation (borrowed, it
// outlives the instance); tests hand it a fake.
//
// Every call is made under the instance lock on the thread of the engine operation; the
// implementation may raise state callbacks through `instance.settings`.

#include <cstdint>
#include <vector>

#include "update/engine/ComponentRecords.h"

struct UPDATER_INSTANCE;

class IUpdateEngineSteps {
public:
    virtual ~IUpdateEngineSteps() = default;

    // Downloads "upd.ver" and its companions from the configured server, or from the chosen
    // default servers with `useServerChoice`, trying at most `attempts` times; records the
    // result in `instance.lastVersionFileResult`. 0 or a result code.
    virtual std::uint32_t FetchVersionFiles(UPDATER_INSTANCE& instance, bool useServerChoice,
                                            int attempts) = 0;

    // Before an operation's transfers: empties the per-run caches and the abort flags of the
    // download context; `clearUserAgent` also drops the transports' user-agent texts.
    virtual void ClearTransferContext(UPDATER_INSTANCE& instance, bool clearUserAgent) = 0;
    // Closes the connections of both HTTP transports of the download context.
    virtual void DisconnectAll(UPDATER_INSTANCE& instance) = 0;

    // The installed module containers of the modules folder as component records, read
    // through the host; `versionFile` may be null. 0 or a result code.
    virtual std::uint32_t ListInstalledModules(UPDATER_INSTANCE& instance, const char* versionFile,
                                               std::vector<_COMPONENT_INFO>& installed) = 0;

    // Registers a module version under an update group with the backup manager.
    virtual void RecordModule(UPDATER_INSTANCE& instance, const _COMPONENT_INFO& record,
                              const char* group) = 0;
};
