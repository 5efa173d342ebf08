// The fake's methods of one part of the slots; see MockDataAccess.h.
#include "support/MockDataAccess.h"

MockDataAccessPart0::MockDataAccessPart0() = default;
MockDataAccessPart0::~MockDataAccessPart0() = default;
