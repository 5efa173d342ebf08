#include "ETWMonitorCommon/acquisition/SensitiveFiles.h"

#include <array>
#include <cwctype>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"

namespace {

// Known-path ids the tables use.
constexpr std::uint32_t kHkcuPathId = 10;
constexpr std::uint32_t kHklmPathId = 11;
constexpr std::uint32_t kHomeMacPathId = 71;
constexpr std::uint32_t kLibraryPathId = 72;
constexpr std::uint32_t kLibraryKeychainsPathId = 75;
constexpr std::uint32_t kLibraryPreferencesPathId = 76;
constexpr std::uint32_t kSystemLibraryPathId = 88;
constexpr std::uint32_t kTmpDirVarPathId = 92;
constexpr std::uint32_t kUserLibraryPathId = 96;
constexpr std::uint32_t kUserLibraryAppSupportPathId = 97;
constexpr std::uint32_t kUserLibraryKeychainsPathId = 98;
constexpr std::uint32_t kUserLibraryPreferencesPathId = 99;

struct SensitivePrefixRow {
    Path prefix;
    std::wstring fileName;  // lower case; empty: every file under the prefix
    bool nameIsPrefix;
};

// Rows [begin, end) of one known folder, in the order the rows were added.
struct SensitiveRun {
    std::uint32_t id;
    std::size_t begin;
    std::size_t end;
    bool root;  // isRootId(id): a root row fits a path under any root

    // idsCompatible(id, pathId), with the path's side asked once for all runs.
    bool fits(std::uint32_t pathId, bool pathIsRoot) const {
        return (root && pathIsRoot) || id == pathId;
    }
};

template <typename Row, typename IdOf>
std::vector<SensitiveRun> runsOf(const std::vector<Row>& rows, IdOf idOf) {
    std::vector<SensitiveRun> runs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (runs.empty() || runs.back().id != idOf(rows[i])) {
            runs.push_back({idOf(rows[i]), i, i, isRootId(idOf(rows[i]))});
        }
        runs.back().end = i + 1;
    }
    return runs;
}

struct SensitiveFileTables {
    std::vector<Path> paths;
    std::vector<SensitivePrefixRow> prefixes;
    std::vector<SensitiveRun> pathRuns;
    std::vector<SensitiveRun> prefixRuns;
    // By known-path id, whether any row lies under that folder; ids past the end are searched.
    std::array<bool, 128> folderHasRows{};
};

const SensitiveFileTables& sensitiveFileTables() {
    static const SensitiveFileTables tables = [] {
        SensitiveFileTables t;
        const auto addPaths = [&t](std::uint32_t id, std::initializer_list<const wchar_t*> texts) {
            for (const wchar_t* text : texts) {
                t.paths.emplace_back(id, text);
            }
        };
        const auto addPrefixes = [&t](std::uint32_t id,
                                      std::initializer_list<const wchar_t*> texts) {
            for (const wchar_t* text : texts) {
                t.prefixes.push_back({Path(id, text), std::wstring(), false});
            }
        };
        addPaths(known_path_ids::kMacRoot,
                 {L"/etc/hosts", L"/etc/passwd", L"/etc/sudoers", L"/etc/ssh/sshd_config",
                  L"/private/etc/hosts", L"/private/etc/passwd", L"/private/etc/sudoers",
                  L"/private/var/run/utmpx", L"/private/var/log/install.log",
                  L"/private/var/log/system.log", L"/private/etc/kcpassword",
                  L"/System/Volumes/Data/.Spotlight-V100/Store-V2/VolumeConfiguration.plist",
                  L"/private/var/db/Spotlight-V100/BootVolume/Store-V2/"
                  L"VolumeConfiguration.plist",
                  L"/.DocumentRevisions-V100/db-V1/db.sqlite",
                  L"/System/Volumes/Data/.DocumentRevisions-V100/db-V1/db.sqlite",
                  L"/usr/libexec/logd_helper", L"/usr/sbin/spindump", L"/usr/libexec/logd"});
        addPaths(kHomeMacPathId, {L".bash_history", L".zsh_history"});
        addPaths(kLibraryPreferencesPathId,
                 {L"com.apple.loginwindow.plist", L"SystemConfiguration/preferences.plist"});
        addPaths(kSystemLibraryPathId,
                 {L"CoreServices/SystemVersion.plist",
                  L"Frameworks/Accounts.framework/Versions/A/Support/accountsd",
                  L"Frameworks/CoreServices.framework/Versions/A/Frameworks/FSEvents.framework/"
                  L"Versions/A/Support/fseventsd"});
        addPaths(kUserLibraryPathId,
                 {L"Metadata/CoreSpotlight/index.spotlightV3/store.db", L"Safari/History.db",
                  L"Safari/CloudTabs.db", L"Safari/BrowserState.db",
                  L"Group Containers/group.com.apple.notes/NoteStore.sqlite",
                  L"Group Containers/group.com.apple.notes/NoteStore.sqlite-shm",
                  L"Group Containers/group.com.apple.notes/NoteStore.sqlite-wal",
                  L"Containers/com.apple.Safari/Data/Library/Safari/WebExtensions/"
                  L"Extensions.plist",
                  L"Cookies/Cookies.binarycookies"});
        addPaths(kUserLibraryAppSupportPathId,
                 {L"com.apple.spotlight.Shortcuts", L"com.apple.spotlight.Shortcuts.v3",
                  L"com.apple.TCC/TCC.db"});
        addPaths(kUserLibraryPreferencesPathId,
                 {L"com.apple.spotlight.plist", L"com.apple.recentitems.plist",
                  L".GlobalPreferences.plist", L"com.apple.finder.plist",
                  L"com.apple.sidebarlists.plist", L"com.apple.LaunchServices.QuarantineEventsV2"});

        addPrefixes(
            known_path_ids::kMacRoot,
            {L"/private/var/db/diagnostics", L"/private/var/db/uuidtext",
             L"/System/Volumes/Data/.fseventsd", L"/private/var/log/asl", L"/private/var/audit"});
        t.prefixes.push_back({Path(known_path_ids::kMacRoot, L"/dev"), L"bpf", true});
        addPrefixes(kHomeMacPathId, {L".ssh/", L".aws", L".azure", L".config/gcloud"});
        addPrefixes(kLibraryPathId, {L"Logs/CrashReporter"});
        addPrefixes(kLibraryKeychainsPathId, {L""});
        addPrefixes(kLibraryPreferencesPathId, {L"OpenDirectory/Configurations/Active Directory"});
        t.prefixes.push_back({Path(kTmpDirVarPathId, L""), L"rmadminstore-local.sqlite", false});
        addPrefixes(kUserLibraryPathId, {L"Saved Application State/com.apple.Terminal.savedState/",
                                         L"Saved Application State", L"Accounts", L"Safari",
                                         L"Logs/DiagnosticReports"});
        addPrefixes(kUserLibraryAppSupportPathId,
                    {L"com.apple.sharedfilelist",
                     L"com.apple.sharedfilelist/com.apple.LSSharedFileList."
                     L"ApplicationRecentDocuments",
                     L"Google/Chrome/Default", L"Firefox/Profiles", L"com.operasoftware.Opera",
                     L"Vivaldi", L"Microsoft Edge/Default", L"BraveSoftware/Brave-Browser/Default",
                     L"AVAST Software/Browser/Default"});
        addPrefixes(kUserLibraryKeychainsPathId, {L""});
        t.pathRuns = runsOf(t.paths, [](const Path& row) { return row.knownPathId(); });
        t.prefixRuns = runsOf(
            t.prefixes, [](const SensitivePrefixRow& row) { return row.prefix.knownPathId(); });
        for (const auto* runs : {&t.pathRuns, &t.prefixRuns}) {
            for (const SensitiveRun& run : *runs) {
                if (run.id < t.folderHasRows.size()) {
                    t.folderHasRows[run.id] = true;
                }
            }
        }
        return t;
    }();
    return tables;
}

}  // namespace

bool isSensitiveFile(const Path& path) {
    const SensitiveFileTables& tables = sensitiveFileTables();
    // A row under another known folder cannot match: its id is compared first, before two
    // views are made and the texts compared for each of the seventy rows (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: 2.62 M to 1.05 M instructions for 800 paths,
    // the whole path 214.8 M to 213.4 M). The rows come in runs of one known folder, passed
    // over whole when the path's folder does not fit (1.05 M to 0.62 M for 800 paths with the
    // fit asked once a run), and a row of another length than the path's, with or without a
    // trailing separator, is not compared (0.69 M to 0.27 M for 401 paths).
    // The fit of a run asked without a call for each of the twenty runs, which was two thirds
    // of the search for a path that no run fits (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 401 searches 0.20 M instructions before, 0.07 M after, besides the
    // tables' one build; the delivering thread 19.87 M to 19.74 M, the whole path 62.27 M to
    // 62.15 M).
    const std::uint32_t id = path.knownPathId();
    const bool rootPath = isRootId(id);
    // A path under a known folder that no row lies under fits no run: most opens are of such
    // paths, whose twenty runs were each asked and passed over (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 401 searches, with the tables' one build,
    // 136 k instructions before, 81 k after).
    if (!rootPath && id < tables.folderHasRows.size() && !tables.folderHasRows[id]) {
        return false;
    }
    const std::size_t length = path.remainderW().size();
    for (const SensitiveRun& run : tables.pathRuns) {
        if (!run.fits(id, rootPath)) {
            continue;
        }
        for (std::size_t i = run.begin; i < run.end; ++i) {
            const Path& row = tables.paths[i];
            const std::size_t rowLength = row.remainderW().size();
            if ((rowLength == length || rowLength + 1 == length) &&
                row.equalsIgnoringTrailingSeparator(path)) {
                return true;
            }
        }
    }
    for (const SensitiveRun& run : tables.prefixRuns) {
        if (!run.fits(id, rootPath)) {
            continue;
        }
        for (std::size_t i = run.begin; i < run.end; ++i) {
            const SensitivePrefixRow& row = tables.prefixes[i];
            if (!row.prefix.isPrefixOf(path)) {
                continue;
            }
            if (row.fileName.empty()) {
                return true;
            }
            const std::wstring fileName = utils::toLower(path.fileNameW());
            if (row.nameIsPrefix ? fileName.starts_with(row.fileName) : fileName == row.fileName) {
                return true;
            }
        }
    }
    return false;
}

Path registryKeyPath(const RawPacketReader& reader) {
    static const KnownPathPattern kMachineHive(known_path_ids::kWindowsRoot, L"hkey_local_machine");
    static const KnownPathPattern kUserHives(known_path_ids::kWindowsRoot, L"hkey_users\\*");
    const std::wstring text =
        utils::toLower(requireRawPacketText(reader, hv::ATT_PROCESS_REGISTRY_KEY1));

    std::uint32_t id = known_path_ids::kWindowsRoot;
    std::wstring rest = text;
    const wchar_t* after = nullptr;
    if (kMachineHive.match(text.c_str(), after)) {
        id = kHklmPathId;
    } else if (kUserHives.match(text.c_str(), after)) {
        id = kHkcuPathId;
    }
    if (id != known_path_ids::kWindowsRoot) {
        rest.assign(after);
        if (!rest.empty() && rest.front() == L'\\') {
            rest.erase(0, 1);
        }
    }
    Path path(id, std::move(rest));
    path.truncate();
    return path;
}
