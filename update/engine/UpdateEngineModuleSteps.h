#pragma once
// The module side of the run steps (UpdateEngineSteps.h): the installed containers of the
// modules folder, read through the host's module loader, and the backup store's copy of a
// module under an update group. The download side of the engine derives from this class and
// brings the version-file fetch and the transfer context.
//
// The containers listed last are kept, so that a module recorded afterwards (a record of a
// version file) is copied from the container that holds it. Listing never deletes a
// container: it passes no update groups. Calls come under the instance lock, as the seam says.

#include <cstdint>
#include <vector>

#include "update/engine/ComponentLists.h"
#include "update/engine/UpdateEngineSteps.h"

class UpdateEngineModuleSteps : public IUpdateEngineSteps {
public:
    // The containers "em*.dat" of the instance's modules folder: 0, or 0x1102 when none.
    std::uint32_t ListInstalledModules(UPDATER_INSTANCE& instance, const char* versionFile,
                                       std::vector<_COMPONENT_INFO>& installed) override;
    // Copies the listed container of the record's type and platform (the one of its build when
    // there is one) into the backup store's folder of the group. Nothing without a backup
    // store or such a container.
    void RecordModule(UPDATER_INSTANCE& instance, const _COMPONENT_INFO& record,
                      const char* group) override;

private:
    CBaseNupList listed_;
};
