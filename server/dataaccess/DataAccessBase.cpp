#include "server/dataaccess/DataAccessBase.h"

#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

// Only the results and parameters passed by value need their full types.
#include "server/ProcessLookupRecords.h"
#include "server/TelemetryRecords.h"

namespace {

[[noreturn]] void throwUnbuiltDataAccessOperation(const char* name) {
    throw std::logic_error(std::string("not implemented: ") + name);
}

}  // namespace

namespace da {

DataAccessBase::~DataAccessBase() = default;

// The parameters are named in the table for the readers of the interface; an unbuilt body
// uses none of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define DA_SLOT(slot, name, result, parameters, family) \
    result DataAccessBase::name parameters {            \
        throwUnbuiltDataAccessOperation(#name);         \
    }
#define DA_PENDING(slot, name, family)                 \
    void DataAccessBase::name(da::PendingSlot<slot>) { \
        throwUnbuiltDataAccessOperation(#name);        \
    }
#include "server/DataAccessSlots.def"
#undef DA_SLOT
#undef DA_PENDING
#pragma GCC diagnostic pop

}  // namespace da
