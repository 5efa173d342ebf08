// The fake's methods of one part of the slots; see MockDataAccess.h.
#include "support/MockDataAccess.h"

MockDataAccessPart2::MockDataAccessPart2() = default;
MockDataAccessPart2::~MockDataAccessPart2() = default;
