#pragma once
// The engine's deferred removal: files that could not be deleted when the engine was done with
// them, kept with the tag their caller gave (removeUpdateFile gives "raw"), and deleted by a
// later call once they can go. The engine's cleanup after a modules update (UpdaterCleanup)
// makes that call, so a file refused during one run goes after it or after a later one.
//
// The list is the process's, shared by every engine instance, and lives in memory only: what
// is still listed when the process ends stays on disk, as it would have without the list. A
// path is listed once (its first tag kept). Every operation may be called from any thread.

#include <cstddef>
#include <string>
#include <vector>

struct UpdaterDeferredFile {
    std::string path;
    std::string tag;
};

// Lists the file for a later deletion; a null or empty path is ignored.
void UpdaterDeferRemoval(const char* path, const char* tag);
// Deletes an update file; one that cannot be deleted now is listed with the tag "raw". True
// when it went now.
bool removeUpdateFile(const char* path);
// Deletes every listed file that can go now (one that is no longer there counts as gone) and
// forgets it; the others stay listed. The number still listed.
std::size_t UpdaterRunDeferredRemovals();
// The files listed now, in the order they were listed.
std::vector<UpdaterDeferredFile> UpdaterDeferredRemovals();
