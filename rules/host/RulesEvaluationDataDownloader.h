#pragma once
// The download of the rules-evaluation data (rules, exclusions, module safe flags, module
// tags) as the control channel reaches it; the downloader itself comes with the rules host.
//
// Each kind has one download job at a time, run on a thread of its own. A version query
// collects a finished job of its kind first; the download requests return at once.

class RulesEvaluationDataDownloader {
public:
    virtual ~RulesEvaluationDataDownloader() = default;

    // The stored version of each kind, or -1 while a download of that kind still runs.
    virtual int currentRulesVersion() = 0;
    virtual int currentExclusionsVersion() = 0;
    virtual int currentSafeFlagsVersion() = 0;
    virtual int currentModulesTagsVersion() = 0;

    // Starts a download of that kind up to `version`, unless the version is the stored one or
    // a download of that kind still runs.
    virtual void downloadAndStoreRulesToVersion(int version) = 0;
    virtual void downloadAndStoreExclusionsToVersion(int version) = 0;
    virtual void downloadAndStoreSafeFlagsToVersion(int version) = 0;
    virtual void downloadAndStoreModulesTagsToVersion(int version) = 0;
};
