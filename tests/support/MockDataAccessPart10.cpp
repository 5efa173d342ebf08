// The fake's methods of slots 500-549; see MockDataAccess.h.
#define DA_MOCK_BLOCK 10
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
