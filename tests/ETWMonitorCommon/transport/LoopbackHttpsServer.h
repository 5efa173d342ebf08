#pragma once
// The loopback server's driver lives with the other shared test peers.
#include "support/LoopbackHttpsServer.h"
