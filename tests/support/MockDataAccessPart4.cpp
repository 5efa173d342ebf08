// The fake's methods of slots 200-249; see MockDataAccess.h.
#define DA_MOCK_BLOCK 4
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
