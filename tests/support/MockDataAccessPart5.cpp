// The fake's methods of one part of the slots; see MockDataAccess.h.
#include "support/MockDataAccess.h"

MockDataAccessPart5::MockDataAccessPart5() = default;
MockDataAccessPart5::~MockDataAccessPart5() = default;
