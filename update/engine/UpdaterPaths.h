#pragma once
// Text, path and address operations of the update engine. Paths are narrow UTF-8 texts with
// "/" as separator; operations on a caller's fixed buffer take its size in bytes (the
// terminator included) and never write past it. Reentrant; no state.
//
// The other half of the engine knows some of these by other names:
//   UpdaterJoinPath = JoinPath, UpdaterResolveUrl = ResolveAgainst,
//   UpdaterSplitServerRoot = NormalizeServerPath, UpdaterHostPort = ParseHostPort,
//   UpdaterLocalCopyPath = LocalPathForAddress, UpdaterFileErrorCode = MapDiskFull
//   (UpdaterFiles.h).

#include <cstddef>
#include <cstdint>
#include <string>

// Equal without regard to ASCII case, "/" and "\" counting as the same character.
bool PathsEqual(const char* first, const char* second);

// The text ends with the suffix (exactly, or with ASCII case folded).
bool EndsWith(const char* text, const char* suffix, bool ignoreCase = false);
bool EndsWith(const wchar_t* text, const wchar_t* suffix, bool ignoreCase = false);
bool EndsWithNoCase(const char* text, const char* suffix);
bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix);

// The last occurrence of the pattern, or null; an empty pattern gives the text's end.
const char* FindLast(const char* text, const char* pattern);

// Appends "/" to a non-empty text that does not end with one, when it fits.
void AppendSeparator(char* buffer, std::size_t size);
std::string WithTrailingSeparator(std::string path);
// Drops one trailing "/", then cuts at the last "/" (the text becomes empty without one).
void CutToParent(char* buffer);
std::string ParentPath(std::string path);
// Cuts at the last "." when it lies after the last "/".
std::string WithoutExtension(std::string path);

// Appends the part with exactly one "/" between it and a non-empty text; an empty part
// changes nothing. The result is cut to the buffer. Answers the buffer.
char* JoinPath(char* buffer, std::size_t size, const char* part);
// The other part when one is empty; exactly one "/" between them otherwise.
std::string JoinPaths(const std::string& first, const std::string& second);
std::wstring JoinPaths(const std::wstring& first, const std::wstring& second);

// Bit 0 when the address contains "://"; 0x101 when it begins with "//"; else 0.
inline constexpr std::uint32_t kAddressAbsolute = 0x1;
inline constexpr std::uint32_t kAddressSchemeRelative = 0x100;
std::uint32_t AddressKind(const char* address);
std::uint32_t AddressKind(const wchar_t* address);

// Turns "\" into "/", copies the server root (scheme and host; for a file share, "FILE:" or
// "//", also the share) into `prefix` when one is given, and ends the address with "/".
// True when the address ends with "/" afterwards.
bool NormalizeServerPath(char* address, std::size_t size, char* prefix, std::size_t prefixSize);

// Makes a path from a server's listing absolute: a network path ("\\") and a path with a
// drive letter or "://" stay; "//" takes the base address's scheme; "/" is appended to the
// base address (the server root); anything else to the base folder. Cut to the buffer.
void ResolveAgainst(char* path, std::size_t size, const char* baseFolder, const char* baseAddress);

// True when the address names a ".." segment. Dots may be percent-encoded ("%2e"), and
// segments end at "/", "\\", "%2f" and "%5c" (either case), as a server that decodes before
// it resolves dot segments splits them.
bool NamesParentSegment(const char* address);

// True for an address that the download context fetches over HTTP or HTTPS: "http://" or
// "https://" in any case at its start, a "\\" counting as "/".
bool IsNetworkAddress(const char* address);

// Where a file downloaded from `address` is cached below `baseFolder`: the base folder, "/",
// the address without its scheme (or "//"), "/" and the subfolder when one is given, with
// every ":" after the first two characters made "_". False, with an empty output, for an
// address of neither form, one that names a ".." segment (as NamesParentSegment), or a path
// that does not fit the buffer.
bool LocalPathForAddress(const char* baseFolder, const char* address, const char* subfolder,
                         char* out, std::size_t size);

// "host:port" or "[address]:port": the host (without brackets) into the buffer and the port;
// 0 when there is no port, it is not a number from 1 to 65535, or the host does not fit.
std::uint32_t ParseHostPort(const char* text, char* host, std::size_t hostSize);

// The tokenizer state of SplitQuoted.
struct SplitQuotedState {
    char* position = nullptr;
    bool inQuote = false;
};

// strtok with quoting: a call with a text starts afresh, a call with null goes on. Leading
// delimiters are skipped while outside quotes (a quote character that is also a delimiter
// opens the quote and is skipped). A token ends at a delimiter outside quotes or at a
// delimiter that is the quote character (which toggles the quote); a quote character that is
// not a delimiter toggles the quote and stays in the token. The ending delimiter is
// overwritten with a terminator. Null when the token would be empty at the end of the text.
char* SplitQuoted(char* text, const char* delimiters, char quote, SplitQuotedState* state);

// Whole decimal numbers beginning with an ASCII digit (no sign, no space). ParseInt64 refuses
// values that reach the signed 64-bit maximum; ParseUInt32 refuses values above 32 bits.
bool ParseInt64(const char* text, std::int64_t* value);
bool ParseUInt32(const char* text, std::uint32_t* value);

// The text, or "NULL" for a null pointer.
const char* OrNullText(const char* text);
