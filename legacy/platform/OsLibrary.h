#pragma once
// Shared libraries by name, and the small host services of loaded modules that the platform
// layer answers itself: library loading (700-703), text output (2000, 2017) and the platform
// values (2023).
//
// Names follow the platform's library naming: a name is tried with ".dylib" appended unless it
// already ends in ".dylib" or holds ".dylib." (a versioned name); a name ending in ".dll" is
// refused. A relative name that the dynamic loader cannot open is looked for as "<name>*" in
// the standard library folders, in order, and the first match that opens is taken. Failures
// answer null with the layer code in the calling thread's last error: 10 for a null or too
// long name, 24 when no library was found. A close that the loader refuses ends the process:
// code of the library may still be running.
//
// The host services answer host result codes (legacy/HostResultCodes.h): a library that cannot
// be loaded is a null handle with success. Reentrant.

#include <cstdint>

// `flags` bit 0: the library's symbols become visible to later loads; otherwise they stay
// local. Symbols are bound lazily.
void* OsDlopen(const char* name, int flags);
// Null is ignored.
void OsDlclose(void* handle);
// The symbol's address, or null (layer code 10 for a null handle or name).
void* OsDlsym(void* handle, const char* name);

// Loads the library at the UTF-16 path with local symbols and stores its handle, null when it
// did not load (700). 7010 for a null path or out pointer.
std::uint32_t OsLoadLibrary(const char16_t* path, void** handle);
std::uint32_t OsFreeLibrary(void* handle);  // 701
// Stores the symbol's address, null when the library lacks it (702); 7010 for a null out
// pointer.
std::uint32_t OsGetLibrarySymbol(void* handle, const char* name, void** address);
// Always 7000: a service this host does not offer (703).
std::uint32_t HostServiceNotSupported(void* first, void* second);

// The length in bytes of the text a module asks to print (2000 for UTF-16 converted to the
// locale's set in 4,096 bytes, 2017 for narrow text): the format itself, or, when it is
// exactly "%s", the text in the first slot of the argument list. Nothing is formatted further
// and nothing is written anywhere. `length` is optional; 7010 for a null format.
std::uint32_t HostPrintWide(const char16_t* format, const void* const* arguments,
                            std::uint32_t* length);
std::uint32_t HostPrintNarrow(const char* format, const void* const* arguments,
                              std::uint32_t* length);

// Stores the two 32-bit values 3 and 5747, in that order (2023); 7010 for a null pointer.
std::uint32_t HostQueryPlatformValues(std::uint32_t* values);
