#pragma once
// Told after the machine-state manager applied a new policy: the settings may have changed
// and should be read again. Called on the manager's pool; the manager never owns a listener.

class IPolicyChangeListener {
public:
    virtual ~IPolicyChangeListener() = default;
    virtual void onPolicyChanged() = 0;
};
