// The fake's methods of slots 350-399; see MockDataAccess.h.
#define DA_MOCK_BLOCK 7
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
