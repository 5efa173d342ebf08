#pragma once
// Uniquely named temporary files of the OS layer.

#include <cstddef>

// The environment's TMPDIR, else "/tmp", ended with "/", cut to the buffer: 0.
int OsGetTempFolder(char* buffer, std::size_t size);

// Creates an empty file "<folder><prefix>.XXXXXX" (the X replaced by the system's unique
// name) with the permission bits 0600 and writes its path into `path`. A null folder means
// OsGetTempFolder's. 0, or -1 with the reason in the last error (layer code 8 when the path
// does not fit).
int OsCreateTempFile(const char* prefix, char* path, std::size_t size, const char* folder);
