#pragma once
// Attribute lists that travel with file names through the OS layer: records of a 32-bit id,
// a 32-bit length and that many value bytes, native byte order, ended by a record with id 0
// and length 0, all in one caller buffer. Ids are not 0. The layer itself ignores them on
// this platform; the one id that matters marks a file whose content is kept in the scrambled
// form (ScrambledFile.h).
//
// The editing calls answer host result codes: 0, 7009 when the buffer is too small, 7010 for
// a missing argument, 7016 for an id the list does not hold. No state; a list belongs to one
// thread at a time.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kOsAttrEncodedContent = 2;

// The list to pass for a file whose content lies scrambled on disk: the record with id 2
// and no value, then the end record.
extern const unsigned char kEncodedContentDescriptor[16];

// An empty list (the end record alone, 8 bytes) in the buffer.
std::uint32_t OsAttrListInit(void* buffer, std::size_t size);

// The list's size in bytes, its end record included; 0 for a null list.
std::size_t OsAttrListSize(const void* list);

// Whether the list holds a record with the id; false for a null list.
bool OsAttrListContains(const void* list, std::uint32_t id);

// The value and length of the first record with the id; the value points into the list.
std::uint32_t OsAttrListFind(const void* list, std::uint32_t id, const void** value,
                             std::uint32_t* length);

// Puts a record in front of the others; the buffer of `size` bytes must hold the list with
// the new record (its value, and 8 bytes for its id and length). An id of 0, or a value
// missing for a non-zero length, is refused (7010).
std::uint32_t OsAttrListInsert(void* list, std::size_t size, std::uint32_t id, const void* value,
                               std::uint32_t length);

// Removes the first record with the id, moving the records after it down.
std::uint32_t OsAttrListRemove(void* list, std::uint32_t id);
