#pragma once
// Version numbers, language tags, the platform's own names and the hex digests of the update
// engine. A version is a 64-bit value of four 16-bit parts a.b.c.d, a highest; the document
// form a.b.c holds a and b as 16-bit parts in bits 48-63 and 32-47 and c as 32 bits in bits
// 0-31. Pure functions over the caller's buffers; reentrant.

#include <cstddef>
#include <cstdint>

// Up to four numbers in the C library's automatic base (decimal, "0x" hexadecimal, leading
// "0" octal), each fitting 32 bits and cut to 16, separated by exactly one character of any
// kind. Stops at the first part that is not a number; 0 when the first is not.
std::uint64_t UpdaterParseVersion(const char* text);
// "%hu.%hu.%hu.%hu"; true unless the formatter failed (a cut text counts as formatted).
bool FormatVersion(std::uint64_t version, char* buffer, std::size_t size);
std::uint64_t ParseDocumentVersion(const char* text);
bool FormatDocumentVersion(std::uint64_t version, char* buffer, std::size_t size);
// Dots as separators, up to four signed decimal numbers (missing ones 0); the lower half
// (c, d) is taken as unsigned 32 bits, so it is never sign-extended into a and b.
void ParseDottedBuild(const char* text, std::uint64_t* build);

// The first "-" becomes "_" and the rest upper case ("en-us" -> "en_US"); answers the text.
char* NormalizeLanguageTag(char* text, std::size_t length);

const char* OsName();                               // "mac"
const char* ArchitectureNameOfBuild();              // "x64"
std::int32_t ArchitectureOfBuild();                 // 1
const char* LoaderBitness(const char* moduleName);  // "64"
// "loader64", or "mobile_loader64" for a name beginning "mobile_" (ASCII case ignored).
bool IsLoaderModuleName(const char* name);

// SHA-1 of a file in 4096-byte blocks as 40 upper-case hex digits (the buffer larger than 40
// bytes); false on a read error. Without a buffer only the hash is computed.
bool FileSha1Hex(const char* path, char* buffer, std::size_t size);
// 40 upper-case digits; the buffer at least 41 bytes.
bool Sha1Hex(const void* data, std::size_t length, char* buffer, std::size_t size);
// Lower-case digits: 64 for the SHA-2 forms, 32 for MD5; the buffer larger than that.
bool Sha256Hex(const void* data, std::size_t length, char* buffer, std::size_t size);
bool Sha512_256Hex(const void* data, std::size_t length, char* buffer, std::size_t size);
bool Md5Hex(const void* data, std::size_t length, char* buffer, std::size_t size);
