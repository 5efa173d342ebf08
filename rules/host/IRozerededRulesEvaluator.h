#pragma once
// The agent's rules host as the stages around it see it: a stage of the server output that
// evaluates each batch against the detection rules before the batch serializer, and that
// rebuilds its engine when the stored rules, the policy or the module data change.
//
// consumeBatch runs on the asynchronous queue's worker; reloadEngine on its caller's thread
// (start-up, the rules-data downloads, policy changes). An implementation serialises the two.

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class IRozerededRulesEvaluator : public IOwnedBatchEventsConsumer {
public:
    // Rebuilds the engine from the stored rules and exclusions when local evaluation is on.
    // Throws when the rebuild fails; the previous engine then stays in force.
    virtual void reloadEngine() = 0;
};

// Stands in where no rules host runs: batches pass untouched.
class DummyIRozerededRulesEvaluator final : public IRozerededRulesEvaluator {
public:
    bool consumeBatch(Batch&) override { return false; }
    void reloadEngine() override {}
};
