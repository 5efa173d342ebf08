#pragma once
// Keeps the agent's four kinds of rules-evaluation data (rules, exclusions, module safe
// flags, module tags) in step with the detection-and-response server. The control channel
// reports the stored versions and passes on the server's; a version that differs starts a
// download of the changes since the stored version, over HTTPS, on a thread of its own. The
// job stores what it received (rules and exclusions in the rules data storage, flags and tags
// in the module information cache) and asks the rules host to rebuild its engine.
//
// One job per kind at a time, up to four at once. A finished job is collected, and its error
// logged, by the next version query or start of its kind, or by the destructor, which waits
// for every running job. Nothing is retried here: a failed job leaves the stored version as it
// was, so the next status exchange starts it again.
//
// Threads: the object itself holds no lock; its one caller (the control channel's rules-data
// handler) serialises every call under its own mutex. Jobs touch only the borrowed pointers,
// never a job slot. The collaborators are borrowed and outlive the downloader.
//
// Reply bodies are inflated into a buffer of the length the server announces, at most
// Agent.MaxRuleEvaluationDataUncompressedLength bytes (64 MiB by default); a longer or
// negative announcement is refused and the request is made once more without compression.
// The computer's identity is one percent-encoded path segment of the request.
//
// The methods are virtual so that the control channel's tests can put a fake in its place.

#include <cstdint>
#include <future>
#include <optional>
#include <string>

class ConfigurationManager;
class HttpReply;
class IMachineStateManager;
class IModuleInfoCache;
class IReporting;
class IRozerededRulesEvaluator;
class RulesEvaluationDataStorage;
struct EncodedPath;

class RulesEvaluationDataDownloader {
public:
    // The default of the setting that caps the announced uncompressed length of a reply.
    static constexpr std::uint64_t kDefaultMaxUncompressedLength = 64ull * 1024 * 1024;

    // `rulesHost` may be null (an agent without local rules host: nothing is rebuilt), as may
    // `machineStateManager` (the requests then name no computer).
    RulesEvaluationDataDownloader(IReporting* reporting, ConfigurationManager* configuration,
                                  IModuleInfoCache* moduleInfoCache,
                                  RulesEvaluationDataStorage* storage,
                                  IRozerededRulesEvaluator* rulesHost,
                                  IMachineStateManager* machineStateManager);
    // Waits for the running jobs, in the order safe flags, exclusions, rules, module tags.
    virtual ~RulesEvaluationDataDownloader();
    RulesEvaluationDataDownloader(const RulesEvaluationDataDownloader&) = delete;
    RulesEvaluationDataDownloader& operator=(const RulesEvaluationDataDownloader&) = delete;

    // The stored version of each kind, or -1 while a download of that kind still runs.
    virtual int currentRulesVersion();
    virtual int currentExclusionsVersion();
    virtual int currentSafeFlagsVersion();
    virtual int currentModulesTagsVersion();

    // Starts a download of that kind up to `version` and returns at once, unless the version
    // is the stored one or a download of that kind still runs. A version below the stored one
    // is downloaded too. std::system_error when no thread can be started.
    virtual void downloadAndStoreRulesToVersion(int version);
    virtual void downloadAndStoreExclusionsToVersion(int version);
    virtual void downloadAndStoreSafeFlagsToVersion(int version);
    virtual void downloadAndStoreModulesTagsToVersion(int version);

private:
    enum class Kind { Rules, Exclusions, SafeFlags, ModulesTags };
    using Job = std::optional<std::future<void>>;

    Job& jobOf(Kind kind);
    std::int32_t storedVersion(Kind kind);
    int currentVersion(Kind kind);
    void start(Kind kind, int target);
    // True when the slot holds no running job; collects a finished one and logs its error.
    bool jobFinished(Job& job);

    void runJob(Kind kind, int target, int current);
    EncodedPath requestPath(Kind kind, int current);
    // The content of the reply to the kind's request, inflated when it came compressed, and
    // whether that reply declared its bodies "base64-with-xor".
    std::string fetch(Kind kind, const EncodedPath& path, bool& bodiesEncoded);
    HttpReply exchange(Kind kind, const EncodedPath& path, bool compressed);
    std::optional<std::string> inflate(const HttpReply& reply);

    IReporting* reporting_;
    ConfigurationManager* configuration_;
    IModuleInfoCache* moduleInfoCache_;
    RulesEvaluationDataStorage* storage_;
    IRozerededRulesEvaluator* rulesHost_;
    IMachineStateManager* machineStateManager_;
    Job rulesJob_;
    Job exclusionsJob_;
    Job safeFlagsJob_;
    Job modulesTagsJob_;
};
