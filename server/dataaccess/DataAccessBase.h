#pragma once
// Every operation of da::IDataAccess, each throwing std::logic_error("not implemented: <name>"):
// the base of DataAccess, which overrides the operations it has built, and of the test fake.
// A caller that reaches an unbuilt operation learns its name instead of crashing.

#include "server/IDataAccess.h"
// The one operation that hands out a temporary table returns its owner by value.
#include "server/sql/TemporaryTable.h"
// The background-task reads return their task by value, and the test fake destroys them.
#include "server/records/BackgroundTaskRecords.h"

namespace da {

class DataAccessBase : public IDataAccess {
public:
    DataAccessBase() = default;
    ~DataAccessBase() override;

#define DA_SLOT(slot, name, result, parameters, family) result name parameters override;
#define DA_PENDING(slot, name, family) void name(da::PendingSlot<slot>) override;
#include "server/DataAccessSlots.def"
#undef DA_SLOT
#undef DA_PENDING
};

}  // namespace da
