#pragma once
// Extended attributes of the OS layer (platform/xattr): by descriptor, by path and as an
// enumeration of a file's attribute names.
//
// The descriptor forms take a raw descriptor. The path forms act on a final symbolic link
// itself, never on its target, and take paths of any length (OsLongPath.h). A position other
// than 0 is refused (EINVAL). Every call answers a length or 0, or -1 with errno in the
// calling thread's last error (legacy/platform/OsLastError.h). Reentrant; an enumeration
// belongs to one thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct OsFile;
struct OsXattrEnum;

// 1 when the handle's file has at least one extended attribute, else 0 (also when they
// cannot be read).
int OsFileHasXattrs(OsFile* file);

// The attribute names, each NUL-terminated; with a null buffer or a size of 0 the size the
// list needs.
ssize_t OsXattrListHandle(int descriptor, char* names, std::size_t size);
ssize_t OsXattrListPath(const char* path, char* names, std::size_t size);

// The value's length, copied into the buffer when it is given (ERANGE when it is too small).
ssize_t OsXattrGetHandle(int descriptor, const char* name, void* value, std::size_t size,
                         std::uint32_t position);
ssize_t OsXattrGetPath(const char* path, const char* name, void* value, std::size_t size,
                       std::uint32_t position);

int OsXattrSetHandle(int descriptor, const char* name, const void* value, std::size_t size,
                     std::uint32_t position);
int OsXattrSetPath(const char* path, const char* name, const void* value, std::size_t size,
                   std::uint32_t position);

int OsXattrRemoveHandle(int descriptor, const char* name);
int OsXattrRemovePath(const char* path, const char* name);

// Reads the names of the file's attributes once (`options` are those of the list call:
// XATTR_NOFOLLOW lists a final symbolic link's own). A path that is a symbolic link is
// enumerated as its target when the list followed it; the path is kept without trailing
// "/". A new enumeration, or null: layer code 6 when the file has no attribute, 2 when
// memory runs out, else the system error.
OsXattrEnum* OsXattrEnumOpen(const char* path, int options);

// The next name and the enumeration's path (either out pointer may be null; both stay valid
// until the enumeration is closed): 0, or -1 with layer code 6 after the last name.
int OsXattrEnumNext(OsXattrEnum* enumeration, const char** path, const char** name);

// Frees the enumeration; null is ignored.
void OsXattrEnumClose(OsXattrEnum* enumeration);
