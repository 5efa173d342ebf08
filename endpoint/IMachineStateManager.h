#pragma once
// The machine's state as the agent reports it to the endpoint product and the server: its
// identity, the policy listeners, and a 16-bit mask of which components work (a set bit)
// or have a problem (a clear bit). The manager does its own locking, so any thread may
// call it.

#include <cstdint>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "endpoint/IPolicyChangeListener.h"

// Bits of the component status mask, in the order change messages list them.
enum ComponentStatus : std::uint16_t {
    HIPS = 0x1,
    FIREWALL = 0x2,
    SCANNER = 0x4,
    SERVER_CONNECTION = 0x8,
    HV_STATUS = 0x10,
    VORK_STATUS = 0x20,
    VORK_CONNECTION_STATUS = 0x40,
    SSL_CERTIFICATE_STATUS = 0x100,
    MACOS_FULL_DISK_ACCESS = 0x200,
};

class IMachineStateManager {
public:
    virtual ~IMachineStateManager() = default;
    // Sets (`on`) or clears the bits of `components`.
    virtual void setComponentStatus(std::uint16_t components, bool on) = 0;
    // Sets the bits of `set` and clears the other bits of `clear`, in one step.
    virtual void updateComponentStatus(std::uint16_t set, std::uint16_t clear) = 0;
    // The manager keeps the listener until removeListener; it never owns it.
    virtual void addListener(IPolicyChangeListener* listener) = 0;
    virtual void removeListener(IPolicyChangeListener* listener) = 0;
    virtual boost::uuids::uuid getMachineUuid() = 0;
    virtual MachineInfo getMachineInfo() = 0;
};
