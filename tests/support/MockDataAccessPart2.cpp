// The fake's methods of slots 100-149; see MockDataAccess.h.
#define DA_MOCK_BLOCK 2
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
