#pragma once
// Where the installed modules' version file "mod.ver" came from, kept beside it, so that a
// process started later knows it as well as the run that copied it. A version file that an
// HTTP or HTTPS server sent, or anyone on the way, may name stream paths of any scheme: those
// paths lead to the network only (PicoInfo::namedByNetwork), whatever server a later run uses.
//
// The mark "mod.ver.local" in the update-files folder holds the SHA-256 of a "mod.ver" copied
// from a version file of a folder or a file share. It goes before every copy and is written
// after one from such a file, so that a copy cut short leaves no mark. A "mod.ver" without a
// mark of its own digest (none, an unreadable one, one of another file: a file an earlier
// version or another writer left) counts as from the network until a run copies it again.
//
// Used under the instance lock of the engine operation that owns the folder.

// False only when the mark says that the folder's "mod.ver" came from a folder or a share.
bool ModVersionFileFromNetwork(const char* updateFilesFolder);

// Copies the version file over the folder's "mod.ver" (creating the folder, flushing the copy)
// and marks where it came from; a copy that did not land may have left the old file or part of
// the new one, and keeps the network's mark when either came from there. True when the copy
// landed.
bool CopyModVersionFile(const char* versionFile, bool fromNetwork, const char* updateFilesFolder);
