/*
 * Loads component records from the sections of a cached version file into lists, and merges,
 * resolves, trims and searches those lists. Every reader walks the section names through
 * forEachSection, which holds the cache mutex, while the lists themselves are not locked here, so
 * the caller must keep other threads away from them. Entries are mostly taken out of play by the
 * withdrawn flag, which leaves the indexes of the others valid; RemoveFile and
 * RemoveOtherPlatforms really erase and also delete from disk. Searches return the index of the
 * first match or -1. ResolvePaths handles an entry once, and ResolveReferences clears that mark on
 * entries it replaces, so these need ResolvePaths again.
 */
#include "update/engine/ComponentLists.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "legacy/SipHash.h"
#include "legacy/platform/OsFile.h"
#include "legacy/text/IniFile.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterVersions.h"

namespace {

// Calls `visit(section)` for every section name of the cached version file, under the cache
// mutex. The names are copied first: the visitor may read the file again.
template <typename Visit>
void forEachSection(const char* versionFile, Visit visit) {
    if (versionFile == nullptr)
        return;
    // The guard lasts until the function returns, so each visit runs with the mutex held.
    EngineLockGuard guard(IniCacheMutex);
    CIniFile* file = IniFileCacheGet(versionFile);
    // A version file that is null, absent from the cache or not loaded gives no visits, so callers
    // see the same result as for a file without matching sections.
    if (file == nullptr || !file->IsLoaded())
        return;
    std::vector<std::string> names;
    names.reserve(file->GetSectionCount());
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i)
        names.emplace_back(file->GetSectionName(i));
    for (const std::string& name : names)
        visit(name.c_str());
}

bool sameText(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

bool live(const _COMPONENT_INFO& entry) {
    return (entry.flags & kComponentWithdrawn) == 0;
}

// An entry a fetch pass takes: one to fetch, or with `modern` one the mirror wants.
bool toFetch(const _COMPONENT_INFO& e, bool modern) {
    // The masked bits must equal kComponentToFetch exactly: a further bit of the fetch mask, or
    // the withdrawn bit, rules the entry out. The second test wants the mirrored bit set with both
    // the available and the withdrawn bit clear.
    return (e.flags & (kComponentFetchMask | kComponentWithdrawn)) == kComponentToFetch ||
           (modern && (e.flags & (kComponentMirrored | kComponentAvailable |
                                  kComponentWithdrawn)) == kComponentMirrored);
}

// Linear search from `start`; a start at or past the end gives -1. To go on to the next match,
// pass the last index plus one.
template <typename Match>
long findFrom(const CListBase& list, std::size_t start, bool withdrawnToo, Match match) {
    for (std::size_t i = start; i < list.size(); ++i) {
        if ((withdrawnToo || live(list[i])) && match(list[i]))
            return static_cast<long>(i);
    }
    return -1;
}

// A name as sameText compares it: equal folded names are names sameText finds equal.
std::string foldedName(const char* name) {
    std::string folded(name);
    // The cast to unsigned char matters for bytes above 127: tolower is undefined for negative
    // values other than EOF.
    for (char& c : folded)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// The names come from the version file: hashed under the process key, so that no file can
// choose names that share a bucket.
struct FoldedNameHash {
    std::size_t operator()(const std::string& name) const {
        // The hash and the set's own comparison both work on exact bytes, so names must go through
        // foldedName before they are inserted or looked up.
        SipHasher hasher(ProcessSipHashKey());
        hasher.add(name.data(), name.size());
        return static_cast<std::size_t>(hasher.finish());
    }
};

// Deletes the entry's file and then the entry. The result of the deletion is not looked at, so the
// entry goes even when the file stays. Later entries move down by one, which is why callers walk
// the list from its end.
void eraseDeleting(CListBase& list, std::size_t index) {
    OsDeleteFile(list[index].file, nullptr);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace

void ZIdoduvList::ClearAll() {
    // The casts give the braced list a single pointer type, without which the loop could not
    // deduce one. The first element is this object's own entries, the others its member lists.
    for (CListBase* list :
         {static_cast<CListBase*>(this), static_cast<CListBase*>(&continuous),
          static_cast<CListBase*>(&preliminary), static_cast<CListBase*>(&reverse),
          static_cast<CListBase*>(&local), static_cast<CListBase*>(&components)}) {
        list->clear();
        // clear keeps the capacity; shrink_to_fit asks the library to give the memory back as
        // well.
        list->shrink_to_fit();
    }
}

// A base of -1 matches no build; without that test it would convert to 4294967295 and match a
// build of that number. Other bases compare as unsigned 32-bit values, so a build of 4294967296 or
// more matches none.
bool BaseIsBuild(std::int32_t base, std::uint64_t build) {
    return base != -1 && build == static_cast<std::uint32_t>(base);
}

// Overwrites the list from index 0 and grows it only when needed. Entries past the returned count
// are left from before: a list of five that receives three records returns 3 and still holds five,
// so the count, not size(), tells what was read.
std::size_t ReadPrefixedSections(CListBase& list, const char* versionFile, std::int32_t prefixKind,
                                 std::int32_t categoryKind) {
    std::size_t count = 0;
    _COMPONENT_INFO record;
    forEachSection(versionFile, [&](const char* section) {
        // The prefix test needs only the section name, so it comes first and spares reading
        // records of other kinds. `record` is reused between visits and copied into the list only
        // after all three tests pass.
        if (SectionPrefixKind(section) != prefixKind ||
            !ReadComponentRecord(versionFile, section, &record, false) ||
            record.categoryKind != categoryKind) {
            return;
        }
        if (list.size() <= count)
            list.resize(count + 1);
        list[count++] = record;
    });
    return count;
}

// This reader and the two after it differ only in the prefix kind; all take engine records alone
// and overwrite as ReadPrefixedSections does.
std::size_t ReadContinuous(CListBase& list, const char* versionFile) {
    return ReadPrefixedSections(list, versionFile, kPrefixContinuous, kCategoryEngine);
}
std::size_t ReadPreliminary(CListBase& list, const char* versionFile) {
    return ReadPrefixedSections(list, versionFile, kPrefixPreliminary, kCategoryEngine);
}
std::size_t ReadReverse(CListBase& list, const char* versionFile) {
    return ReadPrefixedSections(list, versionFile, kPrefixReverse, kCategoryEngine);
}

namespace {
// Unlike ReadPrefixedSections, this keeps what the list holds, adds behind it and returns the
// whole size: four entries plus two matching sections give 6. There is no check for duplicates, so
// a second call with the same file adds the records again.
std::size_t appendPrefixed(CListBase& list, const char* versionFile, std::int32_t prefixKind,
                           std::int32_t categoryKind) {
    _COMPONENT_INFO record;
    forEachSection(versionFile, [&](const char* section) {
        if (SectionPrefixKind(section) == prefixKind &&
            ReadComponentRecord(versionFile, section, &record, false) &&
            record.categoryKind == categoryKind) {
            list.push_back(record);
        }
    });
    return list.size();
}
}  // namespace

std::size_t AppendContinuous(CListBase& list, const char* versionFile, std::int32_t categoryKind) {
    return appendPrefixed(list, versionFile, kPrefixContinuous, categoryKind);
}
std::size_t AppendReverse(CListBase& list, const char* versionFile, std::int32_t categoryKind) {
    return appendPrefixed(list, versionFile, kPrefixReverse, categoryKind);
}

std::size_t ReadMain(ZIdoduvList& list, const char* versionFile, CInstalledList& installed,
                     const UPDATER_SETTINGS* settings) {
    // Either option bit is enough to skip the main sections. The installed engine modules are then
    // flagged as having nothing to do and the list stays as it was. Null settings mean a normal
    // read.
    if (settings != nullptr && (settings->options & (kUpdaterOptionSkipMainSections1 |
                                                     kUpdaterOptionSkipMainSections2)) != 0) {
        for (_INSTALLED_COMPONENT_INFO& module : installed) {
            if (module.categoryKind == kCategoryEngine)
                module.flags |= kInstalledNothingToDo;
        }
        return list.size();
    }
    _COMPONENT_INFO record;
    forEachSection(versionFile, [&](const char* section) {
        // Sections with a prefix belong to the other readers. A record is taken only if its type
        // is installed for the same platform, so this adds no component that is not installed yet.
        if (SectionPrefixKind(section) != kPrefixNone ||
            !ReadComponentRecord(versionFile, section, &record, false) ||
            record.categoryKind != kCategoryEngine ||
            InstalledByTypePlatform(installed, record.type, record.platform) < 0) {
            return;
        }
        // These bits make the entry visible to the later steps: toFetch and DownloadSize look for
        // the first, CopyInstalledPaths for the second.
        record.flags |= kComponentToFetch | kComponentSelected;
        list.push_back(record);
    });
    return list.size();
}

// On a match the held entry only gains the bits, and the rest of the new record is dropped. The
// lookup skips withdrawn entries, so a withdrawn one of the same name does not stop the record
// from being appended. `record` is taken by value, so adding the bits leaves the caller's copy
// alone.
std::size_t MergeRecord(CListBase& list, _COMPONENT_INFO record, std::uint32_t bits) {
    record.flags |= bits;
    const long held = ByCategoryName(list, record.categoryKind, record.name);
    if (held >= 0)
        list[static_cast<std::size_t>(held)].flags |= bits;
    else
        list.push_back(record);
    return list.size();
}

std::size_t MergeMain(CListBase& list, const char* versionFile, std::int32_t categoryKind) {
    // MergeRecord with no bits, for every record: what a live entry of the category already
    // names is left as it is, the rest is appended. The names held are kept in a set, as a
    // search of the list for each record would cost the list's length squared.
    std::unordered_set<std::string, FoldedNameHash> held;
    // Withdrawn entries stay out of the set, as MergeRecord's lookup would pass over them too.
    for (const _COMPONENT_INFO& entry : list) {
        if (live(entry) && entry.categoryKind == categoryKind)
            held.insert(foldedName(entry.name));
    }
    _COMPONENT_INFO record;
    forEachSection(versionFile, [&](const char* section) {
        // For categories up to and including kCategoryPico nothing is added. The insert must stay
        // last in the chain: it marks the name as held, which may happen only for a record that is
        // then appended. It also drops a repeated name within the file.
        if (categoryKind > kCategoryPico && SectionPrefixKind(section) == kPrefixNone &&
            ReadComponentRecord(versionFile, section, &record, false) &&
            record.categoryKind == categoryKind && held.insert(foldedName(record.name)).second) {
            list.push_back(record);
        }
    });
    return list.size();
}

std::size_t AddByNames(CListBase& list, const char* versionFile, const char* names,
                       std::uint32_t bits) {
    if (names == nullptr)
        return list.size();
    const char* at = names;
    _COMPONENT_INFO record;
    while (*at != '\0') {
        // Separators are skipped in runs, so "a, b,,c" gives a, b and c. After trailing separators
        // only the terminator is left, the length is 0 and the loop ends.
        at += std::strspn(at, ", \t");
        const std::size_t length = std::strcspn(at, ", \t");
        if (length == 0)
            break;
        char name[128];
        // A name of 128 characters or more is looked up by its first 127. `at` still advances by
        // the full length, so the remainder is not read as another name.
        std::snprintf(name, sizeof(name), "%.*s", static_cast<int>(length), at);
        at += length;
        // Names that cannot be read, or whose record has neither a build nor a version file
        // reference, are passed over without a sign to the caller.
        if (ReadComponentRecord(versionFile, name, &record, false) &&
            (record.flags & (kComponentHasBuild | kComponentNamesVersionFile)) != 0) {
            MergeRecord(list, record, bits);
        }
    }
    return list.size();
}

void ResolvePaths(CListBase& list, const char* source) {
    // Without a source the entries keep their unresolved state, so a later call with a source can
    // still handle them.
    if (source == nullptr || source[0] == '\0')
        return;
    char folder[1024];
    char root[1024] = {};
    std::snprintf(folder, sizeof(folder), "%s", source);
    NormalizeServerPath(folder, sizeof(folder), root, sizeof(root));
    // An absolute path of any kind stays as the version file wrote it, so the source's kind
    // goes with the entry: what a network server's file names is fetched from the network.
    const bool network = IsNetworkAddress(source);
    for (_COMPONENT_INFO& entry : list) {
        // Each entry is resolved against the source of the first call that meets it. Entries from
        // several sources can thus share a list if ResolvePaths runs after each addition, before
        // records of the next source come in.
        if ((entry.flags & kComponentResolved) != 0)
            continue;
        // A file name that begins with "data", in upper or lower case, stays as written, but is
        // still marked resolved below.
        if (strncasecmp(entry.file, "data", 4) != 0)
            ResolveAgainst(entry.file, sizeof(entry.file), folder, root);
        // The bit is set or cleared in every case, so it depends on the source alone and not on a
        // value the entry already carried.
        entry.flags = network ? entry.flags | kComponentNamedByNetwork
                              : entry.flags & ~kComponentNamedByNetwork;
        entry.flags |= kComponentResolved;
    }
}

void ResolveReferences(CListBase& list, const char* versionFile, const char* referencedFile,
                       const char* thirdFile) {
    if (referencedFile == nullptr)
        return;
    for (_COMPONENT_INFO& entry : list) {
        if ((entry.flags & kComponentNamesVersionFile) == 0 ||
            !PathsEqual(entry.file, referencedFile)) {
            continue;
        }
        // The read below writes into `entry`, which holds the name it is looking up, so the name
        // is copied first. The copy also serves the section removal afterwards.
        char name[sizeof(entry.name)];
        std::memcpy(name, entry.name, sizeof(name));
        if (!ReadComponentRecord(versionFile, name, &entry, true))
            continue;
        // The entry now describes a component itself, so FirstReference must no longer find it,
        // and its newly read file name has yet to go through ResolvePaths.
        entry.flags &= ~(kComponentNamesVersionFile | kComponentResolved);
        if (thirdFile != nullptr) {
            // The section is removed first and the cached copy dropped after it, so that the next
            // reader loads the file without the section.
            RemoveIniSection(name, thirdFile);
            EngineLockGuard guard(IniCacheMutex);
            IniFileCacheRemove(thirdFile);
        }
    }
}

// Copies withdrawn entries of level 0 too. The two lists must be different objects, as push_back
// could invalidate the loop over the source.
void CopyFullFiles(CListBase& target, const CListBase& source) {
    for (const _COMPONENT_INFO& entry : source) {
        if (entry.level == 0)
            target.push_back(entry);
    }
}

void RemoveFile(CListBase& list, const char* folder, const char* name) {
    // The separator is added here, so a folder ending in "/" would give a double slash and match
    // nothing. Case is ignored, and every entry with this path is removed.
    const std::string path = std::string(folder) + "/" + name;
    for (std::size_t i = list.size(); i-- > 0;) {
        if (sameText(list[i].file, path.c_str()))
            eraseDeleting(list, i);
    }
}

void RemoveOtherPlatforms(CListBase& list) {
    // Counting down keeps the unvisited indexes valid after an erase, and the test before the
    // decrement ends the loop at 0 and handles an empty list. The files of the other platforms are
    // deleted from disk too.
    for (std::size_t i = list.size(); i-- > 0;) {
        if (list[i].platform != ArchitectureOfBuild())
            eraseDeleting(list, i);
    }
}

// Adds to `start`, so one call's result can be passed to the next to total several lists. It
// counts what toFetch accepts with `modern` set, each entry once: from 100, an entry of 50 to
// fetch and a withdrawn one of 30 give 150.
std::int64_t DownloadSize(const CListBase& list, std::int64_t start) {
    for (const _COMPONENT_INFO& entry : list) {
        if (live(entry) &&
            ((entry.flags & kComponentFetchMask) == kComponentToFetch ||
             (entry.flags & (kComponentMirrored | kComponentAvailable)) == kComponentMirrored)) {
            start += entry.size;
        }
    }
    return start;
}

long FirstToFetch(const CListBase& list, bool modern) {
    // Withdrawn entries are let through because toFetch rejects them itself. CountToFetch uses the
    // same test, so it returns 0 exactly when this returns -1.
    return findFrom(list, 0, true,
                    [modern](const _COMPONENT_INFO& e) { return toFetch(e, modern); });
}

std::size_t CountToFetch(const CListBase& list, bool modern) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(),
                      [modern](const _COMPONENT_INFO& e) { return toFetch(e, modern); }));
}

long FirstReference(const CListBase& list) {
    return findFrom(list, 0, true, [](const _COMPONENT_INFO& e) {
        return (e.flags & kComponentNamesVersionFile) != 0;
    });
}

// Returns how many entries matched, whether or not their bits were set. Withdrawn entries are
// included, so passing kComponentWithdrawn brings them back.
std::size_t ClearFlags(CListBase& list, const char* type, std::int32_t platform,
                       std::uint32_t bits) {
    std::size_t count = 0;
    for (_COMPONENT_INFO& entry : list) {
        if (entry.platform == platform && sameText(entry.type, type)) {
            entry.flags &= ~bits;
            ++count;
        }
    }
    return count;
}

// Marks every match whatever its build, base or language; the entries stay in place and the
// default lookups then skip them.
void Withdraw(CListBase& list, std::int32_t categoryKind, const char* type, std::int32_t platform,
              std::int32_t level, std::int32_t prefixKind) {
    for (_COMPONENT_INFO& entry : list) {
        if (entry.categoryKind == categoryKind && entry.platform == platform &&
            entry.level == level && entry.prefixKind == prefixKind && sameText(entry.type, type)) {
            entry.flags |= kComponentWithdrawn;
        }
    }
}

void CopyInstalledPaths(CListBase& list, const CListBase& containers) {
    for (_COMPONENT_INFO& entry : list) {
        if ((entry.flags & kComponentSelected) == 0)
            continue;
        // Only the first live entry read from a container is considered. With a base of 120, a
        // container of build 120 has its path copied, while one of build 121 leaves installedPath
        // unchanged.
        const long at = ByCategoryTypePlatformFlags(containers, entry.categoryKind, entry.type,
                                                    entry.platform, kComponentFromContainer);
        if (at < 0)
            continue;
        const _COMPONENT_INFO& container = containers[static_cast<std::size_t>(at)];
        if (BaseIsBuild(entry.base, container.build))
            std::snprintf(entry.installedPath, sizeof(entry.installedPath), "%s", container.file);
    }
}

long ByCategoryName(const CListBase& list, std::int32_t categoryKind, const char* name,
                    std::size_t start) {
    return findFrom(list, start, false, [&](const _COMPONENT_INFO& e) {
        return e.categoryKind == categoryKind && sameText(e.name, name);
    });
}

long ByCategoryNameBuildBase(const CListBase& list, std::int32_t categoryKind, const char* name,
                             std::uint64_t build, std::int32_t base) {
    return findFrom(list, 0, false, [&](const _COMPONENT_INFO& e) {
        return e.categoryKind == categoryKind && e.build == build && e.base == base &&
               sameText(e.name, name);
    });
}

long ByTypePlatformLevelKind(const CListBase& list, const char* type, std::int32_t platform,
                             std::int32_t level, std::int32_t prefixKind, std::size_t start) {
    return findFrom(list, start, false, [&](const _COMPONENT_INFO& e) {
        return e.platform == platform && e.level == level && e.prefixKind == prefixKind &&
               sameText(e.type, type);
    });
}

long ByTypePlatformBuildBase(const CListBase& list, const char* type, std::int32_t platform,
                             std::uint64_t build, std::int32_t base) {
    return findFrom(list, 0, false, [&](const _COMPONENT_INFO& e) {
        return e.platform == platform && e.build == build && e.base == base &&
               sameText(e.type, type);
    });
}

// Name, file, size and flags are not compared, so two records that differ only in these count as
// the same component.
long ByAll(const CListBase& list, const _COMPONENT_INFO& like) {
    return findFrom(list, 0, false, [&](const _COMPONENT_INFO& e) {
        return e.categoryKind == like.categoryKind && e.prefixKind == like.prefixKind &&
               e.platform == like.platform && e.level == like.level && e.base == like.base &&
               e.build == like.build && e.language == like.language && sameText(e.type, like.type);
    });
}

long ByTypePlatformBuild(const CListBase& list, const char* type, std::int32_t platform,
                         std::uint64_t build) {
    return findFrom(list, 0, false, [&](const _COMPONENT_INFO& e) {
        return e.platform == platform && e.build == build && sameText(e.type, type);
    });
}

long ByTypePlatformLevel(const CListBase& list, const char* type, std::int32_t platform,
                         std::int32_t level) {
    return findFrom(list, 0, false, [&](const _COMPONENT_INFO& e) {
        return e.platform == platform && e.level == level && sameText(e.type, type);
    });
}

// One of the given bits is enough for a match; with `bits` 0 nothing matches.
long ByCategoryTypePlatformFlags(const CListBase& list, std::int32_t categoryKind, const char* type,
                                 std::int32_t platform, std::uint32_t bits) {
    return findFrom(list, 0, false, [&](const _COMPONENT_INFO& e) {
        return e.categoryKind == categoryKind && e.platform == platform && (e.flags & bits) != 0 &&
               sameText(e.type, type);
    });
}

long EngineLevel(const CListBase& list, const char* type, std::int32_t platform, std::int32_t level,
                 bool withdrawnToo) {
    return CategoryLevel(list, kCategoryEngine, type, platform, level, withdrawnToo);
}

// The prefix kind is not compared, so a continuous or reverse entry can be the one found;
// ByTypePlatformLevelKind tells them apart.
long CategoryLevel(const CListBase& list, std::int32_t categoryKind, const char* type,
                   std::int32_t platform, std::int32_t level, bool withdrawnToo) {
    return findFrom(list, 0, withdrawnToo, [&](const _COMPONENT_INFO& e) {
        return e.categoryKind == categoryKind && e.platform == platform && e.level == level &&
               sameText(e.type, type);
    });
}

// Withdrawn entries are found as well, so a caller that wants live ones must test the flag on the
// result.
long CategoryTypePlatform(const CListBase& list, std::int32_t categoryKind, const char* type,
                          std::int32_t platform, std::size_t start) {
    return findFrom(list, start, true, [&](const _COMPONENT_INFO& e) {
        return e.categoryKind == categoryKind && e.platform == platform && sameText(e.type, type);
    });
}

long InstalledByTypePlatform(const CInstalledList& list, const char* type, std::int32_t platform) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].platform == platform && sameText(list[i].type, type))
            return static_cast<long>(i);
    }
    return -1;
}

// When a type is installed for several platforms, the one earliest in the list is returned.
long InstalledByType(const CInstalledList& list, const char* type) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (sameText(list[i].type, type))
            return static_cast<long>(i);
    }
    return -1;
}

long GroupIndex(const std::vector<std::uint32_t>& values, std::uint32_t value) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == value)
            return static_cast<long>(i);
    }
    return -1;
}
