#include "endpoint/policy/DummyIMachineStateManager.h"

#include <cstring>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/Uuid.h"

DummyIMachineStateManager::DummyIMachineStateManager() {
    static constexpr char kDummyUuid[] = "11111111-2222-3333-4444-555555555555";
    uuid_ = utils::uuidFromString(kDummyUuid, std::strlen(kDummyUuid));
    if (!machine_data::hostName(computerName_)) {
        computerName_ = L"DUMMYMACHINE";
    }
}

MachineInfo DummyIMachineStateManager::getMachineInfo() {
    return MachineInfo{computerName_, MachineInfo::Uuid(uuid_)};
}
