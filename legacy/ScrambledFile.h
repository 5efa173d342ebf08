#pragma once
// Files kept on disk in the scrambled form: every byte b is stored as (b XOR X) + A and
// read back as (b - A) XOR X, modulo 256, independently of its position. X and A are one
// process-wide setting (ScrambleConstants) that every writer and reader of such files, and
// the services that undo the form, must share; a setting may change them before any file
// is written and must not change them afterwards.
//
// A scrambled-file handle is the OS layer's file handle plus whether its content is
// scrambled, taken from the attribute list at open (OsAttrList.h). One thread uses a handle
// at a time; the buffer operations keep no state.

#include <cstddef>
#include <cstdint>

struct ScrambleConstants {
    std::uint8_t mask;    // X
    std::uint8_t addend;  // A
};

ScrambleConstants GetScrambleConstants();
void SetScrambleConstants(ScrambleConstants constants);

// Transform the bytes in place; both return the length.
std::size_t ScrambleBuffer(void* buffer, std::size_t length);
std::size_t UnscrambleBuffer(void* buffer, std::size_t length);

struct ScrambledFile;

// Opens through OsFileOpen (OsFile.h) with its access flags and disposition; the content is
// treated as scrambled when the attribute list holds the encoded-content record. Null on
// failure, with the reason in the last error.
ScrambledFile* ScrambledFileOpen(const char* path, const void* attributes, std::uint32_t access,
                                 std::uint32_t disposition);

// Bytes read at the current position, restored to the plain form; 0 at the end, -1 on
// failure.
std::int64_t ScrambledFileRead(ScrambledFile* file, void* buffer, std::uint64_t length);

// As OsFileSeek and OsFileGetSize.
std::int64_t ScrambledFileSeek(ScrambledFile* file, std::int64_t offset, int origin);
std::int64_t ScrambledFileGetSize(ScrambledFile* file);

// Closes the OS handle and frees the record in any case: the close result. Null is 0.
int ScrambledFileClose(ScrambledFile* file);
