#pragma once
// Files kept on disk in the scrambled form: every byte b is stored as (b XOR X) + A and
// read back as (b - A) XOR X, modulo 256, independently of its position. This is an
// obfuscation, not a protection: X and A are built in, so anyone holding the program can
// undo it, and nothing secret may rely on it. Files this layer creates are 0600 (OsFile.h).
// X and A are one process-wide setting (ScrambleConstants) that every writer and reader of
// such files, and the services that undo the form, must share; a setting may change them
// before any file is written and must not change them afterwards.
//
// A scrambled-file handle is the OS layer's file handle plus whether its content is
// scrambled, taken from the attribute list at open (OsAttrList.h) and changed only by the
// two conversions. One thread uses a handle at a time; the buffer operations keep no state.
//
// Failures return -1 (null for the opens) and leave the reason in the calling thread's last
// error (legacy/platform/OsLastError.h); a null handle is an invalid argument (layer code
// 10).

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
// failure, with the reason in the last error. The Ex form also reports that choice.
ScrambledFile* ScrambledFileOpen(const char* path, const void* attributes, std::uint32_t access,
                                 std::uint32_t disposition);
ScrambledFile* ScrambledFileOpenEx(const char* path, const void* attributes, std::uint32_t access,
                                   std::uint32_t disposition, bool* scrambled);

// Bytes read at the current position, restored to the plain form; 0 at the end, -1 on
// failure.
std::int64_t ScrambledFileRead(ScrambledFile* file, void* buffer, std::uint64_t length);

// Writes at the current position: the count, or -1. A scrambled file's bytes are scrambled
// in the caller's buffer itself, which is restored afterwards (also after a failed write)
// unless `keepScrambled` is set. A plain file's are written as they are.
std::int64_t ScrambledFileWrite(ScrambledFile* file, void* buffer, std::uint64_t length,
                                bool keepScrambled);
// The same from a private copy, so the data is never touched; a length of 0 writes nothing
// and answers 0.
std::int64_t ScrambledFileWriteCopy(ScrambledFile* file, const void* data, std::uint64_t length);
// Writes the printf text of the format, cut at 2,047 characters.
std::int64_t ScrambledFilePrintf(ScrambledFile* file, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// As OsFileSeek, OsFileGetSize, OsFileTruncate and OsFileFlush.
std::int64_t ScrambledFileSeek(ScrambledFile* file, std::int64_t offset, int origin);
std::int64_t ScrambledFileGetSize(ScrambledFile* file);
int ScrambledFileTruncate(ScrambledFile* file, std::uint64_t length);
int ScrambledFileFlush(ScrambledFile* file);

// Closes the OS handle and frees the record in any case: the close result. Null is 0.
int ScrambledFileClose(ScrambledFile* file);

// As OsDeleteFile.
int ScrambledFileDelete(const char* path);

// Copies the source file into the target (created or emptied), each plain or scrambled by
// its own attribute list: 0, or -1. The target is emptied only after it proved to be
// another file than the source, so a copy onto itself fails without losing the file.
int ScrambledFileCopyPath(const char* sourcePath, const void* sourceAttributes,
                          const char* targetPath, const void* targetAttributes);
// Copies from the source's position to the target's, up to the source's size or its end:
// 0, or -1.
int ScrambledFileCopy(ScrambledFile* source, ScrambledFile* target);

// Rewrite the whole file in place into the plain or the scrambled form and mark the handle
// so; the position is kept. The handle must be open for reading and writing. 0, or -1 (the
// file may then be partly converted). Converting into the form the file has already
// leaves its bytes as they are.
int ScrambledFileMakePlain(ScrambledFile* file);
int ScrambledFileMakeScrambled(ScrambledFile* file);

// Removes the first `count` bytes, moving the rest down; the position becomes the smaller of
// the old one and the new size. A count of 0 does nothing (0); one not below the size is
// refused (-1, layer code 10).
int ScrambledFileRemoveHead(ScrambledFile* file, std::uint64_t count);
