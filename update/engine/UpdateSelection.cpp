#include "update/engine/UpdateSelection.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "legacy/text/IniFile.h"
#include "update/engine/EngineLockGuard.h"

namespace {

constexpr int kHighestLevel = 9;
constexpr std::uint32_t kKeptOnReplace = kComponentSelected | kComponentMirrored;

bool selectionSameType(const _COMPONENT_INFO& a, const _COMPONENT_INFO& b) {
    return a.platform == b.platform && strcasecmp(a.type, b.type) == 0;
}

bool isLive(const _COMPONENT_INFO& entry) {
    return (entry.flags & kComponentWithdrawn) == 0;
}

// The server entry becomes the local copy; the local copy first takes the server's section
// name, and the server entry keeps its own selection and mirror bits.
void replaceByLocal(_COMPONENT_INFO& server, _COMPONENT_INFO local) {
    std::snprintf(local.name, sizeof(local.name), "%s", server.name);
    const std::uint32_t kept = server.flags & kKeptOnReplace;
    server = local;
    server.flags = (server.flags & ~kKeptOnReplace) | kept;
}

}  // namespace

ChainTop ChainTopFrom(const CListBase& list, std::size_t start) {
    ChainTop top;
    if (start >= list.size())
        return top;
    const _COMPONENT_INFO& first = list[start];
    top = {first.build, static_cast<long>(start)};
    for (int level = 1; level <= kHighestLevel; ++level) {
        long next = -1;
        for (std::size_t i = 0; i < list.size() && next < 0; ++i) {
            const _COMPONENT_INFO& e = list[i];
            if (isLive(e) && e.level == level && BaseIsBuild(e.base, top.build) &&
                e.categoryKind == first.categoryKind && selectionSameType(e, first)) {
                next = static_cast<long>(i);
            }
        }
        if (next < 0)
            break;
        top = {list[static_cast<std::size_t>(next)].build, next};
    }
    return top;
}

std::uint64_t ChainTopByType(const CListBase& list, const char* type, std::int32_t platform) {
    // The full file counts withdrawn or not, whatever its category.
    long current = -1;
    for (std::size_t i = 0; i < list.size() && current < 0; ++i) {
        if (list[i].level == 0 && list[i].platform == platform &&
            strcasecmp(list[i].type, type) == 0) {
            current = static_cast<long>(i);
        }
    }
    if (current < 0)
        return 0;
    for (;;) {
        const _COMPONENT_INFO& at = list[static_cast<std::size_t>(current)];
        long next = -1;
        for (std::size_t i = 0; i < list.size() && next < 0; ++i) {
            const _COMPONENT_INFO& e = list[i];
            if (isLive(e) && e.level == at.level + 1 && BaseIsBuild(e.base, at.build) &&
                selectionSameType(e, at)) {
                next = static_cast<long>(i);
            }
        }
        if (next < 0)
            return at.build;
        current = next;
    }
}

std::uint64_t BestChain(const CListBase& list, const char* type, std::int32_t platform,
                        std::vector<long>& chain) {
    chain.clear();
    // Per level: from the key (a step's base, 0 for a full file) to the highest build reachable
    // and to the entry that reaches it.
    std::map<std::uint64_t, std::uint64_t> reachAbove;
    std::map<std::uint64_t, long> bestEntry[kHighestLevel + 1];
    for (int level = kHighestLevel; level >= 0; --level) {
        std::map<std::uint64_t, std::uint64_t> reachHere;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const _COMPONENT_INFO& e = list[i];
            if (!isLive(e) || e.level != level || e.platform != platform ||
                strcasecmp(e.type, type) != 0) {
                continue;
            }
            const std::uint64_t key = level == 0 ? 0 : static_cast<std::uint32_t>(e.base);
            const auto above = reachAbove.find(e.build);
            std::uint64_t reach = above != reachAbove.end() ? above->second : e.build;
            if (reach < key)
                reach = key;
            const auto held = reachHere.find(key);
            if (held == reachHere.end() || reach > held->second) {
                reachHere[key] = reach;
                bestEntry[level][key] = static_cast<long>(i);
            }
        }
        reachAbove = std::move(reachHere);
    }
    const auto root = reachAbove.find(0);
    if (root == reachAbove.end())
        return 0;
    const std::uint64_t result = root->second;
    std::uint64_t key = 0;
    for (int level = 0; level <= kHighestLevel; ++level) {
        const auto found = bestEntry[level].find(key);
        if (found == bestEntry[level].end())
            break;
        chain.push_back(found->second);
        key = list[static_cast<std::size_t>(found->second)].build;
        if (key == result)
            break;
    }
    return result;
}

StepChoice PickStep(const CListBase& continuous, const _COMPONENT_INFO& full, std::uint64_t target,
                    const CListBase& containers) {
    StepChoice choice;
    for (std::size_t i = 0; i < continuous.size(); ++i) {
        const _COMPONENT_INFO& step = continuous[i];
        if (step.categoryKind != full.categoryKind || !selectionSameType(step, full) ||
            step.build != target || step.base == -1) {
            continue;
        }
        const long container = ByTypePlatformBuild(containers, step.type, step.platform,
                                                   static_cast<std::uint32_t>(step.base));
        if (container < 0)
            continue;
        if (choice.step < 0 || static_cast<std::uint32_t>(step.size) <
                                   static_cast<std::uint32_t>(
                                       continuous[static_cast<std::size_t>(choice.step)].size)) {
            choice = {static_cast<long>(i), container};
        }
    }
    return choice;
}

void ChooseSteps(CListBase& continuous, CListBase& server, const CListBase& containers,
                 const CListBase& local, CInstalledList& installed) {
    for (std::size_t i = 0; i < server.size(); ++i) {
        const _COMPONENT_INFO full = server[i];
        if (full.level != 0 || (full.flags & kComponentSelected) == 0)
            continue;
        const std::uint64_t target = ChainTopFrom(server, i).build;
        const StepChoice choice = PickStep(continuous, full, target, containers);
        if (choice.step < 0 || choice.container < 0)
            continue;
        _COMPONENT_INFO& step = continuous[static_cast<std::size_t>(choice.step)];
        const long module = InstalledByTypePlatform(installed, step.type, step.platform);
        if (module < 0)
            continue;
        for (_COMPONENT_INFO& entry : server) {
            if (entry.categoryKind == kCategoryEngine && selectionSameType(entry, full))
                entry.flags &= ~(kComponentToFetch | kComponentSelected);
        }
        const _COMPONENT_INFO& container = containers[static_cast<std::size_t>(choice.container)];
        _INSTALLED_COMPONENT_INFO& record = installed[static_cast<std::size_t>(module)];
        record.flags |= kInstalledStepChosen;
        record.chosenStep = static_cast<std::int32_t>(choice.step);
        if ((container.flags & kComponentFromContainer) != 0)
            record.flags |= kInstalledBaseFromContainer;
        std::snprintf(step.installedPath, sizeof(step.installedPath), "%s", container.file);
        step.flags |= kComponentToFetch | kComponentSelected;
        const long copy =
            ByCategoryNameBuildBase(local, step.categoryKind, step.name, step.build, step.base);
        if (copy >= 0) {
            step.flags = (step.flags & ~kComponentFetchMask) | kComponentAvailable;
            std::snprintf(step.file, sizeof(step.file), "%s",
                          local[static_cast<std::size_t>(copy)].file);
        }
    }
}

void MarkPreliminary(CListBase& preliminary, const CListBase& local) {
    for (_COMPONENT_INFO& entry : preliminary) {
        const char* underscore = std::strchr(entry.name, '_');
        const char* component = underscore != nullptr ? underscore + 1 : entry.name;
        bool any = false;
        bool older = false;
        for (const _COMPONENT_INFO& held : local) {
            if (held.categoryKind != entry.categoryKind || strcasecmp(held.name, component) != 0)
                continue;
            any = true;
            older = older || (held.level == 0 && held.build < entry.build);
        }
        if (!any || older)
            entry.flags |= kComponentToFetch;
    }
}

void Reconcile(CListBase& server, const CListBase& local) {
    for (std::size_t i = 0; i < server.size(); ++i) {
        const _COMPONENT_INFO full = server[i];
        if (full.categoryKind != kCategoryEngine || full.level != 0)
            continue;
        const long localFull =
            ByTypePlatformLevelKind(local, full.type, full.platform, 0, full.prefixKind);
        if (localFull < 0)
            continue;
        const _COMPONENT_INFO& copy = local[static_cast<std::size_t>(localFull)];
        if (copy.build == full.build && copy.size != full.size &&
            (copy.flags & kComponentFromContainer) == 0) {
            continue;
        }
        const bool localLower = ChainTopFrom(local, static_cast<std::size_t>(localFull)).build <
                                ChainTopFrom(server, i).build;
        for (_COMPONENT_INFO& entry : server) {
            if (!selectionSameType(entry, full))
                continue;
            if (localLower) {
                for (const _COMPONENT_INFO& held : local) {
                    if (!isLive(held) || !selectionSameType(held, entry) ||
                        held.level != entry.level || held.prefixKind != entry.prefixKind) {
                        continue;
                    }
                    const bool matches =
                        (held.flags & kComponentFromContainer) != 0
                            ? held.build == entry.build && (entry.flags & kComponentMirrored) == 0
                            : held.build == entry.build && held.base == entry.base;
                    if (matches) {
                        replaceByLocal(entry, held);
                        break;
                    }
                }
            } else {
                const long counterpart = ByTypePlatformLevelKind(local, entry.type, entry.platform,
                                                                 entry.level, entry.prefixKind);
                if (counterpart >= 0)
                    replaceByLocal(entry, local[static_cast<std::size_t>(counterpart)]);
                else
                    entry.flags &= ~(kComponentToFetch | kComponentSelected);
            }
        }
    }
    for (_COMPONENT_INFO& entry : server) {
        if (entry.categoryKind != kCategoryEngine)
            continue;
        const long counterpart = ByTypePlatformLevelKind(local, entry.type, entry.platform,
                                                         entry.level, entry.prefixKind);
        if (counterpart < 0)
            continue;
        const _COMPONENT_INFO& held = local[static_cast<std::size_t>(counterpart)];
        if (held.build == entry.build && held.size != entry.size)
            entry.flags |= kComponentToFetch;
    }
}

std::int64_t SystemRolloutClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

int SystemRolloutRandom() {
    return std::rand();
}

bool RolloutAllows(const char* versionFile, const char* section, const char* probabilityKey,
                   const char* limitKey, std::int64_t lastAttempt, RolloutClock clock,
                   RolloutRandom random) {
    const std::int64_t now = clock();
    std::uint32_t probability = 0;
    std::uint32_t limit = 0;
    {
        EngineLockGuard guard(IniCacheMutex);
        const CIniFile* file = versionFile == nullptr ? nullptr : IniFileCacheGet(versionFile);
        if (file != nullptr && file->IsLoaded()) {
            probability = static_cast<std::uint32_t>(file->GetInt(section, probabilityKey, 0));
            limit = static_cast<std::uint32_t>(
                std::strtoul(file->GetValue(section, limitKey, "0"), nullptr, 10));
        }
    }
    // A client that has not tried for hours is held back less: the share shrinks with every
    // whole hour since its last attempt.
    if (lastAttempt != -1 && now - lastAttempt >= 3600)
        probability /= static_cast<std::uint32_t>((now - lastAttempt) / 3600);
    if (probability == 0)
        return true;
    if (limit <= static_cast<std::uint32_t>(now))
        return true;
    // The servers' rule, kept as it is: the signed 32-bit product of the draw and the share
    // decides, so a share of 1 holds back only a draw of 0, and products that wrap negative
    // hold back too.
    const auto product =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(random()) * probability);
    return product > 0;
}

bool SetupRolloutAllows(const char* versionFile, std::int64_t lastAttempt, RolloutClock clock,
                        RolloutRandom random) {
    return RolloutAllows(versionFile, "SETUP", "UpdateProb", "UpdateMaxDelay", lastAttempt, clock,
                         random);
}

bool PreliminaryRolloutAllows(const char* versionFile, std::int64_t lastAttempt, RolloutClock clock,
                              RolloutRandom random) {
    return RolloutAllows(versionFile, "PRELIMINARY", "UpdateProb", "UpdateMaxDelay", lastAttempt,
                         clock, random);
}
