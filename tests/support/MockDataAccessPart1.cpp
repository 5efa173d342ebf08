// The fake's methods of one part of the slots; see MockDataAccess.h.
#include "support/MockDataAccess.h"

MockDataAccessPart1::MockDataAccessPart1() = default;
MockDataAccessPart1::~MockDataAccessPart1() = default;
