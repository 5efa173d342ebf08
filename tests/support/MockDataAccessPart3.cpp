// The fake's methods of one part of the slots; see MockDataAccess.h.
#include "support/MockDataAccess.h"

MockDataAccessPart3::MockDataAccessPart3() = default;
MockDataAccessPart3::~MockDataAccessPart3() = default;
