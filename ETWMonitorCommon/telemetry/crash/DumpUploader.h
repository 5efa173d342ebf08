#pragma once
// Finding the crash dumps that earlier runs left in the dumps folder, and the uploaders
// that the start-up asks once to deal with them. `uploadDumps` is called once per uploader,
// from the start-up thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConfigurationManager;
class IReporting;

namespace crash {

// `Common.DumpUpload`: "No" 0, "Yes" 1, "Debug" 2 (names in any case, or their numbers);
// anything else is Yes.
enum class DumpUploadMode : std::int32_t { No = 0, Yes = 1, Debug = 2 };
DumpUploadMode readDumpUploadMode(const ConfigurationManager& configuration);

class IDumpUploader {
public:
    virtual ~IDumpUploader() = default;
    // True when at least one dump was found (whether or not it could be sent).
    virtual bool uploadDumps() = 0;
};

// Dump upload switched off.
class DummyUploader final : public IDumpUploader {
public:
    bool uploadDumps() override { return false; }
};

// Only tells whether the folder holds any regular file; sends, changes and removes nothing.
class DummyAgentUploader final : public IDumpUploader {
public:
    explicit DummyAgentUploader(std::string dumpsFolder) : dumpsFolder_(std::move(dumpsFolder)) {}
    bool uploadDumps() override;

private:
    std::string dumpsFolder_;
};

// The uploader the start-up keeps: none for "No", the lister when `listOnly`, else the one that
// sends to the crash-report service (its testing host for "Debug"), identifying the machine by
// OsGetMachineGuid. Throws when the credentials store cannot be had.
std::unique_ptr<IDumpUploader> createDumpUploader(IReporting* reporting,
                                                  const ConfigurationManager* configuration,
                                                  bool listOnly);

// The dumps in `folder` (one level; regular files, symbolic links followed, whose extension
// is ".dmp" or ".mdmp" in any case), newest first; those whose time cannot be read come last.
// A folder that cannot be listed, or whose listing breaks off, yields what was found so far.
std::vector<std::string> findCrashDumps(const std::string& folder);

}  // namespace crash
