#pragma once
// An IControllableConsumer whose work is a ConstVisitor: the class `Derived` derives from
// this template and from ConstVisitor, and its visits answer consume while it is on.
//
// The on/off state starts from the boolean setting under `key` (a dotted path, default off)
// and is an atomic flag afterwards, so `enable` on the IPC thread and `consume` on the
// pipeline thread need no lock. The `enable` that switches the consumer on also writes the
// setting as true into the policy unit, which saves it at its next synchronisation; without a
// policy unit the switch holds for this run only. The configuration manager is borrowed and must
// outlive the consumer.

#include <atomic>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"

template <typename Derived>
class ControllableConsumerFromVisitor : public IControllableConsumer {
public:
    ControllableConsumerFromVisitor(ConfigurationManager* configuration, std::wstring key)
        : configuration_(configuration),
          key_(std::move(key)),
          enabled_(configuration->getBool(key_, false)) {}

    bool consume(BaseEvent* event) override {
        if (!enabled_.load()) {
            return false;
        }
        const BaseEvent* readOnly = event;
        return readOnly->accept(static_cast<ConstVisitor&>(static_cast<Derived&>(*this)));
    }

    void enable() override {
        // Only the call that switches on writes: a write marks the policy unit changed, and
        // its next synchronisation would then save the file and tell every configuration
        // listener, once per call of a peer that asks again and again.
        if (!enabled_.exchange(true)) {
            configuration_->setPolicyValue(key_, true);
        }
    }

    bool isEnabled() const override { return enabled_.load(); }

private:
    ConfigurationManager* configuration_;
    const std::wstring key_;
    std::atomic<bool> enabled_;
};
