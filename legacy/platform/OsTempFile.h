#pragma once
// Uniquely named temporary files and folders of the platform layer.
//
// Names are "<folder><prefix>.XXXXXX", the six X replaced by the system's unique-name
// creation; the folder is the one given, or else OsGetTempFolder's, ended with "/". The
// whole name must fit the caller's buffer (layer code 8 otherwise, with an empty buffer).
// Paths go to the system as they are. Failures leave the reason in the calling thread's last
// error. Reentrant.

#include <cstddef>

struct OsFile;

// The environment's TMPDIR, "/tmp" when it is unset or empty, ended with "/", cut to the
// buffer: 0.
int OsGetTempFolder(char* buffer, std::size_t size);

// Creates a folder (permission bits 0700) and writes its path, ended with "/" when that
// fits, into `path`: the buffer, or null.
char* OsCreateTempDirectory(const char* prefix, char* path, std::size_t size, const char* folder);

// Creates a file (permission bits 0600) and writes its path into `path`: its close-on-exec
// descriptor, or -1.
int OsCreateTempFileDescriptor(const char* prefix, char* path, std::size_t size,
                               const char* folder);

// The same, closed again: 0, or -1.
int OsCreateTempFile(const char* prefix, char* path, std::size_t size, const char* folder);

// The same, as a handle for reading and writing ("w+"), or null.
OsFile* OsCreateTempFileHandle(const char* prefix, char* path, std::size_t size,
                               const char* folder);
