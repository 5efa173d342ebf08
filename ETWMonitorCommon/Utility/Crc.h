#pragma once
// Table-driven checksums over caller memory. No state, no allocation, callable from any
// thread. The data pointer is trusted: it may be null only when the length is 0.

#include <cstdint>

// CRC-16 with polynomial 0x1021, most significant bit first, no reflection and no final
// inversion. `crc` is used as it is (only its low 16 bits matter); starting from 0 makes the
// whole CRC-16/XMODEM.
uint16_t crc16_update(const void* data, uint64_t length, uint32_t crc);

// CRC-32/ISO-HDLC (the zlib CRC). `crc` is a previous result, or 0 for a new checksum;
// it is inverted on entry and the result on exit, so results chain over consecutive pieces.
uint32_t crc32_update(const void* data, uint64_t length, uint32_t crc);

// The CRC-32 of the first floor(length / 2) bytes in the upper 32 bits and of the remaining
// bytes in the lower 32 bits, each started from 0.
uint64_t crc32_split(const void* data, uint64_t length);
