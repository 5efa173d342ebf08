// The fake's methods of slots 400-449; see MockDataAccess.h.
#define DA_MOCK_BLOCK 8
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
