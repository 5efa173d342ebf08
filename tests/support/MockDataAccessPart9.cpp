// The fake's methods of slots 450-499; see MockDataAccess.h.
#define DA_MOCK_BLOCK 9
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
