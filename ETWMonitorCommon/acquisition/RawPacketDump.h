#pragma once
// The text dump of one raw packet that the parser prints in its dump mode: an event line,
// then one line per attribute in packet order, then an empty line. The walk stops at the
// first malformed attribute. A value shorter than its type's width is printed as if
// padded with zero bytes; nothing outside a value is read.

#include <cstdint>
#include <cstdio>
#include <string>

#include "libwardhook/tutils/CRawPacket.h"

void dumpRawPacket(const CRawPacket& packet, std::uint32_t eventType, std::FILE* out = stdout);
