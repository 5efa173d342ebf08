#pragma once
// What a run fetches per engine module: a full file (level 0), a chain of differential steps
// (levels 1 to 9, each applying to the build the previous one produced) or nothing; the
// reconciliation of the server's list with the update files found on disk; the marking of
// staged components; and the staged roll-out test with which a server holds back a share of
// its clients until a time limit.
//
// Nothing here keeps state between calls; the marks live in the lists until the run empties
// them. Withdrawn entries are skipped unless an operation says otherwise. The roll-out test
// takes its clock and random source from the caller, so that a run is repeatable; the engine
// passes the C library's time and rand().

#include <cstdint>
#include <vector>

#include "update/engine/ComponentLists.h"

struct ChainTop {
    std::uint64_t build = 0;
    long index = -1;
};

// Follows the levels 1 to 9 from the entry (same category, type and platform, each step's base
// the build reached): the build reached and the last entry's index.
ChainTop ChainTopFrom(const CListBase& list, std::size_t start);
// From the first full file of the type and platform (withdrawn or not): the build reached, 0
// without a full file.
std::uint64_t ChainTopByType(const CListBase& list, const char* type, std::int32_t platform);
// The highest build reachable from a full file of the type and platform; `chain` gets the
// entries of that chain, full file first (the first entry wins ties). 0 and an empty chain
// without a full file.
std::uint64_t BestChain(const CListBase& list, const char* type, std::int32_t platform,
                        std::vector<long>& chain);

struct StepChoice {
    long step = -1;
    long container = -1;
};
// The smallest continuous step (withdrawn ones too) of the full file's category, type and
// platform that reaches the target from the build of an installed container.
StepChoice PickStep(const CListBase& continuous, const _COMPONENT_INFO& full, std::uint64_t target,
                    const CListBase& containers);
// For every selected full file of the server list: when a single step from an installed
// container reaches the chain's top, that step replaces the server's files (marked 0x900 with
// the container as its installed path, its local copy taken when there is one) and the
// installed module records the choice.
void ChooseSteps(CListBase& continuous, CListBase& server, const CListBase& containers,
                 const CListBase& local, CInstalledList& installed);
// A staged component is to be fetched unless a local full file of the same component (the
// section name after its first "_") is at least as new.
void MarkPreliminary(CListBase& preliminary, const CListBase& local);
// Server entries whose local copy reaches at least as high become that copy (keeping their
// selection and mirror bits); without a copy they lose 0x900. A local copy of the same build
// but another size is fetched again.
void Reconcile(CListBase& server, const CListBase& local);

// The caller's clock (seconds since 1970) and random source (0 to 2^31-1, as rand()).
using RolloutClock = std::int64_t (*)();
using RolloutRandom = int (*)();
std::int64_t SystemRolloutClock();
int SystemRolloutRandom();

// The staged roll-out test over the version file's section: true when the caller may go on.
// `lastAttempt` -1 means none.
bool RolloutAllows(const char* versionFile, const char* section, const char* probabilityKey,
                   const char* limitKey, std::int64_t lastAttempt,
                   RolloutClock clock = SystemRolloutClock,
                   RolloutRandom random = SystemRolloutRandom);
bool SetupRolloutAllows(const char* versionFile, std::int64_t lastAttempt,
                        RolloutClock clock = SystemRolloutClock,
                        RolloutRandom random = SystemRolloutRandom);
bool PreliminaryRolloutAllows(const char* versionFile, std::int64_t lastAttempt,
                              RolloutClock clock = SystemRolloutClock,
                              RolloutRandom random = SystemRolloutRandom);
