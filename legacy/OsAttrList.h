#pragma once
// Attribute lists that travel with file names through the OS layer: records of a 32-bit id,
// a 32-bit length and that many value bytes, native byte order, ended by a record with id 0.
// The layer itself ignores them on this platform; the one id that matters marks a file
// whose content is kept in the scrambled form (ScrambledFile.h).

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kOsAttrEncodedContent = 2;

// The list to pass for a file whose content lies scrambled on disk: the record with id 2
// and no value, then the end record.
extern const unsigned char kEncodedContentDescriptor[16];

// The list's size in bytes, its end record included; 0 for a null list.
std::size_t OsAttrListSize(const void* list);

// Whether the list holds a record with the id; false for a null list.
bool OsAttrListContains(const void* list, std::uint32_t id);
