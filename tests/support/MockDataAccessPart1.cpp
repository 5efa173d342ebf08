// The fake's methods of slots 50-99; see MockDataAccess.h.
#define DA_MOCK_BLOCK 1
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
