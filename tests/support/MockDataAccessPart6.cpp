// The fake's methods of slots 300-349; see MockDataAccess.h.
#define DA_MOCK_BLOCK 6
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
