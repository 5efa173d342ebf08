#pragma once
// The machine's state as the agent reports it to the endpoint product and the server.
// Only the component status is declared so far; the manager does its own locking, so
// any thread may call it.

#include <cstdint>

// Bits of the machine's component status mask.
enum ComponentStatus : std::uint16_t {
    MACOS_FULL_DISK_ACCESS = 0x200,
};

class IMachineStateManager {
public:
    virtual ~IMachineStateManager() = default;
    // Sets (`on`) or clears the bits of `mask`; the manager decides whether the change is
    // worth reporting.
    virtual void setComponentStatus(std::uint16_t mask, bool on) = 0;
};
