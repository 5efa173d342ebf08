#pragma once
// Unique names for new files of the OS layer: a template whose name part is a printf format
// for one unsigned 32-bit number ("update-%08x.tmp"), tried with a sequence of numbers until
// a probe accepts one.
//
// The number starts from the current time and steps by a value taken from the process id,
// so that processes started together walk different sequences. The name part may hold at
// most one conversion, of the kinds d, i, o, u, x or X with flags, width and precision
// (no '*' and no length modifier), and any number of "%%"; another format is refused with
// layer code 10 before anything is created. Failures leave the reason in the calling
// thread's last error (legacy/platform/OsLastError.h). Reentrant.

#include <cstddef>

// Answers 0 when it accepts the path (and has done with it whatever it needed).
using OsUniqueNameProbe = int (*)(const char* path);

// Splits the template at its last "/": its folder is created (permission bits 0700; an
// existing one is fine) and the name part is the format; a template without "/" names a
// file in the temporary folder (OsGetTempFolder). Writes each candidate path into `buffer`
// and asks the probe, up to 32 times: 0 with the accepted path in the buffer, or -1 with an
// empty buffer and layer code 20 when all were refused, 8 when a path does not fit the
// buffer, 10 for a missing argument or a refused format.
int OsMakeUniqueName(const char* templatePath, char* buffer, std::size_t size,
                     OsUniqueNameProbe probe);

// OsMakeUniqueName with a probe that creates the file (creation mode 1, so that an existing
// file refuses the name) and closes it again.
int OsCreateUniqueFile(const char* templatePath, char* buffer, std::size_t size);
