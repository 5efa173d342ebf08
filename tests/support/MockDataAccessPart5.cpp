// The fake's methods of slots 250-299; see MockDataAccess.h.
#define DA_MOCK_BLOCK 5
#include "support/MockDataAccessBlock.inc"
#undef DA_MOCK_BLOCK
