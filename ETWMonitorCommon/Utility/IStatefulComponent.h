#pragma once
// A component whose state can be taken out and handed to a later component of the same kind
// (for example the cache of one connection's writer, given to the writer of the next
// connection). The holder keeps states by the component kind's id: every component of one kind
// answers the same `getId`, distinct from every other kind's.
//
// `getState` and `setState` are called by the holder while the component does no other work;
// the component does not lock for them.

#include <memory>

#include "ETWMonitorCommon/Utility/IState.h"

class IStatefulComponentBase {
public:
    virtual ~IStatefulComponentBase() = default;

    virtual const void* getId() const = 0;
    // Empty when the component has no state yet.
    virtual std::shared_ptr<IState> getState() = 0;
    // A state of another kind, or an empty one, is ignored.
    virtual void setState(std::shared_ptr<IState> state) = 0;
};

template <typename Component>
class IStatefulComponent : public IStatefulComponentBase {
public:
    // The address of an object private to this kind: one per Component type.
    const void* getId() const final {
        static const char kindId = 0;
        return &kindId;
    }
};
