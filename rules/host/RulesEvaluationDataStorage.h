#pragma once
// The local store of the rules and exclusions that the server hands out, as the control
// channel reaches it: only the reset after a change of server database is declared here; the
// store itself comes with the rules host.

class RulesEvaluationDataStorage {
public:
    virtual ~RulesEvaluationDataStorage() = default;
    // Empties the stored rules and exclusions. Throws std::exception subclasses on failure.
    virtual void reset() = 0;
};
