#pragma once
// The universal DER tags (single identifier octets) that the certificate readers test.

#include <cstdint>

inline constexpr uint8_t kAsn1BooleanTag = 0x01;
inline constexpr uint8_t kAsn1IntegerTag = 0x02;
inline constexpr uint8_t kAsn1BitStringTag = 0x03;
inline constexpr uint8_t kAsn1OctetStringTag = 0x04;
inline constexpr uint8_t kAsn1NullTag = 0x05;
inline constexpr uint8_t kAsn1OidTag = 0x06;
inline constexpr uint8_t kAsn1SequenceTag = 0x30;
