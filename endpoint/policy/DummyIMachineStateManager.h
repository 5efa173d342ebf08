#pragma once
// A machine-state manager with a fixed identity for runs without the endpoint product: the
// host name (or "DUMMYMACHINE" when it cannot be read) and the UUID
// 11111111-2222-3333-4444-555555555555. Status changes and listeners are ignored. Immutable
// after construction, so any thread may call it.

#include <string>

#include <boost/uuid/uuid.hpp>

#include "endpoint/IMachineStateManager.h"

class DummyIMachineStateManager final : public IMachineStateManager {
public:
    DummyIMachineStateManager();

    void setComponentStatus(std::uint16_t, bool) override {}
    void updateComponentStatus(std::uint16_t, std::uint16_t) override {}
    void addListener(IPolicyChangeListener*) override {}
    void removeListener(IPolicyChangeListener*) override {}
    boost::uuids::uuid getMachineUuid() override { return uuid_; }
    MachineInfo getMachineInfo() override;

private:
    std::wstring computerName_;
    boost::uuids::uuid uuid_;
};
