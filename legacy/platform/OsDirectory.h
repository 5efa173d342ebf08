#pragma once
// Folders of the platform layer: creating and removing them, listing their entries and
// expanding wildcard patterns, each entry with its basic record (OsFileInfo.h).
//
// Creation and removal take paths as the system does (shorter than 1,024 bytes); listings
// open folders of any length (OsLongPath.h). Failures return -1 or null and leave the reason
// in the calling thread's last error. A listing or a search belongs to one thread at a time
// and to its caller until it is closed.

#include <sys/types.h>
#include <cstdint>

struct OsFileInfo;
struct OsFileInfoEx;
struct OsDirectoryListing;
struct OsFindSearch;

// OsCreateDirectoryEx with the permission bits 0755 and the owner left as it is.
int OsCreateDirectory(const char* path);

// Creates the folder and any missing parents with the permission bits (the umask applies)
// and gives the ones it made the owner (-1 leaves that part as it is). The last error is
// cleared first; a folder that already exists answers 0 with layer code 20 and keeps its
// owner. 0 or -1.
int OsCreateDirectoryEx(const char* path, mode_t mode, uid_t user, gid_t group);

// Removes an empty folder: 0 or -1.
int OsRemoveDirectory(const char* path);

// Entries of a folder, "." and ".." passed over. OsReadDirectory hands out the next
// entry's name (valid until the next read) and, when a record is given, its information
// (links followed; a failure to read that is not reported). -1 at the end of the listing,
// with the last error cleared (0), or on a read error with its system error.
OsDirectoryListing* OsOpenDirectory(const char* path);
int OsReadDirectory(OsDirectoryListing* listing, const char** name, OsFileInfo* info);
int OsReadDirectoryEx(OsDirectoryListing* listing, const char** name, OsFileInfoEx* info,
                      int follow);
// 0, or -1 when closing the folder failed; a null listing is ignored.
int OsCloseDirectory(OsDirectoryListing* listing);

// The matches of a wildcard pattern (glob(3), no flags: sorted, no braces or "~"), or the
// one descriptor path that a descriptor path names; null, without a last error, when nothing
// matches or the pattern cannot be expanded. OsFindNext hands out each match's name part
// (valid until the search is closed) and its information (links followed); -1 after the
// last, with the last error left alone.
OsFindSearch* OsFindFirst(const char* pattern, const void* reserved);
int OsFindNext(OsFindSearch* search, const char** name, OsFileInfo* info);
// A null search is ignored.
void OsFindClose(OsFindSearch* search);
