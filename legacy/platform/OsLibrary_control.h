#pragma once
// Test-only steering of OsLibrary.h. Not for production code.

#include <string>
#include <vector>

namespace legacy_control {

// The folders that OsDlopen searches for a relative name, in place of the standard ones;
// restoreLibrarySearchFolders goes back to those.
void setLibrarySearchFolders(std::vector<std::string> folders);
void restoreLibrarySearchFolders();

}  // namespace legacy_control
