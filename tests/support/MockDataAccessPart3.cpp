// The fake's methods of slots 150-199; see MockDataAccess.h.
#define DA_MOCK_BLOCK 3
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
