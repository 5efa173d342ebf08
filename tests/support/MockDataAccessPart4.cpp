// The fake's methods of one part of the slots; see MockDataAccess.h.
#include "support/MockDataAccess.h"

MockDataAccessPart4::MockDataAccessPart4() = default;
MockDataAccessPart4::~MockDataAccessPart4() = default;
