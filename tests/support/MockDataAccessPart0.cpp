// The fake's methods of slots 0-49; see MockDataAccess.h.
#define DA_MOCK_BLOCK 0
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
