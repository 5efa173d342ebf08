#pragma once
// The install transaction of one module install run: the finished module files are first
// moved into the staging folder ("Modules/" below the modules folder), checked against what
// the update lists promised, and then moved into place all together, each replaced file kept
// beside its target as ".old". When one move fails, a rollback moves every new file back to
// staging and every ".old" file back into place; destroying the transaction deletes what is
// left in staging and at ".old". A file installed from a local folder (the direct form) goes
// straight into place and is not part of the transaction.
//
// A commit never replaces a target whose previous file it could not set aside: that failure
// ends the commit like a failed placement, so the caller's rollback restores everything. A
// target that does not exist yet needs no backup.
//
// File names come from update-file headers and are joined to the modules folder: a name that
// is empty, absolute or holds a ".." segment is refused (0x1301), so that no header can place
// a file outside the modules folder.
//
// One transaction per run, on the run's thread under the instance lock; it borrows the
// instance for its lifetime.

#include <cstdint>
#include <string>
#include <vector>

#include "update/engine/ComponentLists.h"

struct UPDATER_INSTANCE;

// What the transaction did with an entry.
inline constexpr std::uint32_t kInstallBackedUp = 0x1;  // the previous file is at the backup path
inline constexpr std::uint32_t kInstallPlaced = 0x2;    // the new file is at the target path

struct InstallEntry {
    std::uint32_t build = 0;
    std::int32_t platform = 0;
    std::string stagedPath;  // modules folder + "Modules/" + file name
    std::string targetPath;  // modules folder + file name
    std::string backupPath;  // target path + ".old"
    std::string fileName;
    std::string type;
    std::uint32_t state = 0;
};

class InstallTransaction {
public:
    explicit InstallTransaction(UPDATER_INSTANCE& engine);
    // Deletes every entry's backup and staged file (missing ones are no error).
    ~InstallTransaction();
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;

    // Moves the finished file into staging (or, direct, into place) with the mode 0644 and
    // records the loader's folder when the type is the loader's. 0, 0x1301 for a file name
    // the modules folder cannot hold, or the move's result; a failed add records nothing and
    // leaves the file where it was.
    std::uint32_t addFile(const char* path, const char* fileName, const char* type,
                          std::uint32_t build, std::int32_t platform, bool direct);
    // True when every selected level-0 entry of the update list and every selected entry of
    // the continuous list has an entry of its type and platform whose build is the chain top
    // of that type and platform in the update list.
    bool matchesLists(const CListBase& update, const CListBase& continuous) const;
    // Entry by entry, in the order added: the target to ".old", the staged file to the
    // target. 0 or the first failing move's result.
    std::uint32_t commit();
    // Undoes every move recorded in the entries' states: 0 or the last failing move's result;
    // every entry is tried.
    std::uint32_t rollback();
    // The installed containers (flag 0x4000) of each entry's type and platform take its build.
    void recordInstalledBuilds(CBaseNupList& containers) const;
    // Deletes, keeping their files, the backup snapshots that hold one of the entries' modules
    // (by file name and platform) with a build above the entry's: 0.
    std::uint32_t dropNewerSnapshots();
    // The folder that holds the loader file added in this transaction (staging, or the modules
    // folder for a direct add), or null.
    const char* loaderFolder() const;

    const std::vector<InstallEntry>& entries() const { return entries_; }

private:
    UPDATER_INSTANCE& engine_;
    std::vector<InstallEntry> entries_;
    std::string loaderFolder_;
};
