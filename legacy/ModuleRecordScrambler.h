#pragma once
// The position-keyed obfuscation of stored data: module-container records, XML documents
// stored scrambled and the cryptography library's stored data. Each byte at absolute
// position p is XORed with one key byte that depends only on p (the XOR of six fixed tables,
// ModuleRecordKeys.def), so the transform is its own inverse, does not chain between bytes,
// and a record can be transformed apart from the rest when its position is known. It hides
// bytes from a casual look and nothing more: the keys are built in.
//
// No state; reentrant.

#include <cstddef>
#include <cstdint>

// Transforms `length` bytes in place as the bytes at positions `start` .. start + length - 1
// of a stream. Whole buffers start at 0.
void descrambleModuleRecord(void* buffer, std::uint64_t start, std::size_t length);
