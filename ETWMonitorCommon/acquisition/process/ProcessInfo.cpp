#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"

namespace {

// Processes start with the same few command lines again and again, most with none, and each
// record's interning looked its text up in the shared table under the table's lock: the entry a
// thread interned last is kept and given again to a text of the very same characters (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: the 400 records' builds 0.471 M instructions
// before, 0.364 M after; the process starts 2.92 M to 2.82 M).
CommandLine internedCommandLine(const std::wstring& text) {
    // A long text would stay in the table for the thread's life; such texts are rare.
    constexpr std::size_t kKeptLength = 256;
    if (text.size() > kKeptLength) {
        return CommandLine(text);
    }
    thread_local std::optional<CommandLine> last;
    if (!last || last->get().get() != text) {
        last.emplace(text);
    }
    return *last;
}

// A record's texts are moved in only when they hold something. A moved short text is copied,
// by a call of the C library, and most records' principal name, working folder and shortcut
// are empty (callgrind with its cache model, BM_AgentEventPath/ecs:1 over 2,000 processes:
// the 2,000 records' constructions 0.65 M instructions and 49 k first-level instruction misses
// with every text moved, 0.38 M and 42 k with the empty ones left).
void takeText(std::wstring& into, std::wstring& from) {
    if (!from.empty()) {
        into = std::move(from);
    }
}

void takePath(Path& into, Path& from) {
    if (from.knownPathId() != known_path_ids::kWindowsRoot || !from.remainder().empty()) {
        into = std::move(from);
    }
}

}  // namespace

ProcessInfo::ProcessInfo(std::uint32_t pid, const UniqueModuleIdentifier& umid, bool fakeHash,
                         bool performanceExcluded, bool systemProcess, UserInfo&& owner,
                         Path&& imagePath, Path&& currentDirPath, const std::wstring& commandLine,
                         std::int64_t startTime, std::optional<IntegrityLevel> integrityLevel,
                         std::uint8_t compromiseState, Path&& lnkPath, bool forked)
    : pid(pid),
      startKey(pid),
      umid(umid),
      fakeHash(fakeHash),
      performanceExcluded(performanceExcluded),
      systemProcess(systemProcess),
      forked(forked),
      integrityLevel(integrityLevel),
      commandLine(internedCommandLine(commandLine)),
      startTime(startTime),
      compromiseState_(compromiseState) {
    static_assert(sizeof(UserInfo) == 3 * sizeof(std::wstring) + sizeof(std::uint64_t),
                  "each member of UserInfo is taken below: a new one needs its line");
    takeText(this->owner.userName, owner.userName);
    takeText(this->owner.userPrincipalName, owner.userPrincipalName);
    takeText(this->owner.sid, owner.sid);
    this->owner.sidNameUse = owner.sidNameUse;
    takePath(this->imagePath, imagePath);
    takePath(this->currentDirPath, currentDirPath);
    takePath(this->lnkPath, lnkPath);
}

ProcessInfo::ProcessInfo(const ProcessInfo& parent, std::uint32_t pid, std::int64_t startTime)
    : pid(pid),
      startKey(pid),
      umid(parent.umid),
      fakeHash(parent.fakeHash),
      performanceExcluded(parent.performanceExcluded),
      systemProcess(parent.systemProcess),
      forked(true),
      integrityLevel(parent.integrityLevel),
      owner{parent.owner.userName, parent.owner.userPrincipalName, parent.owner.sid, 0},
      imagePath(parent.imagePath),
      currentDirPath(parent.currentDirPath),
      commandLine(parent.commandLine),
      startTime(startTime),
      compromiseState_(parent.compromiseState()) {}

ProcessInfo::ProcessInfo(const ProcessInfo& other)
    : pid(other.pid),
      startKey(other.startKey),
      uuid(other.uuid),
      umid(other.umid),
      fakeHash(other.fakeHash),
      performanceExcluded(other.performanceExcluded),
      systemProcess(other.systemProcess),
      exited(other.exited),
      forked(other.forked),
      forkStartReported(other.forkStartReported),
      pendingForkCount(other.pendingForkCount),
      integrityLevel(other.integrityLevel),
      owner(other.owner),
      imagePath(other.imagePath),
      currentDirPath(other.currentDirPath),
      commandLine(other.commandLine),
      trafficWindowStart(other.trafficWindowStart),
      lastSendTime(other.lastSendTime),
      pendingSentBytes(other.pendingSentBytes),
      sentBytesSumTotal(other.sentBytesSumTotal),
      pendingSendCount(other.pendingSendCount),
      startTime(other.startTime),
      stop(other.stop),
      lnkPath(other.lnkPath),
      parent_(other.parent_),
      compromiseState_(other.compromiseState()) {
    {
        std::lock_guard lock(other.marksMutex_);
        suspiciousModules_ = other.suspiciousModules_;
        anySuspiciousModule_.store(!suspiciousModules_.empty(), std::memory_order_release);
        riskScore_.store(other.riskScore_.load());
        riskScoreTime_.store(other.riskScoreTime_.load());
    }
    std::lock_guard lock(other.childrenMutex_);
    children_ = other.children_;
    // The children erase their entries from the source only.
    for (ChildEntry& entry : children_) {
        entry.erasedByChild = false;
    }
    childrenCount_.store(other.childrenCount_.load(std::memory_order_relaxed),
                         std::memory_order_release);
}

ProcessInfo::~ProcessInfo() {
    if (parent_) {
        parent_->forgetChild(*this);
        parent_.reset();
    }
}

void ProcessInfo::forgetChild(ProcessInfo& child) {
    std::lock_guard lock(childrenMutex_);
    if (child.listedIn_ == this) {
        children_.erase(child.childEntry_);
        child.listedIn_ = nullptr;
    }
    // Entries that came with a copy, or whose child took another parent, expire unseen: the
    // list is walked for them once as many children have gone as it holds.
    if (++childrenGoneSincePrune_ >= children_.size()) {
        pruneChildrenLocked();
    }
}

void ProcessInfo::pruneChildrenLocked() {
    children_.remove_if(
        [](const ChildEntry& entry) { return !entry.erasedByChild && entry.child.expired(); });
    childrenGoneSincePrune_ = 0;
}

void ProcessInfo::setParent(const std::shared_ptr<ProcessInfo>& parent, std::uint32_t maxDepth) {
    if (const char* refusal = parentRefusal(parent, maxDepth)) {
        throw std::runtime_error(refusal);
    }
    if (listedIn_ != nullptr && listedIn_ != parent.get()) {
        // The old parent's entry becomes one its passes remove once this record goes.
        std::lock_guard lock(listedIn_->childrenMutex_);
        childEntry_->erasedByChild = false;
        listedIn_ = nullptr;
    }
    parent_ = parent;
}

const char* ProcessInfo::parentRefusal(const std::shared_ptr<ProcessInfo>& parent,
                                       std::uint32_t maxDepth) const {
    if (!parent || parent.get() == this) {
        return "Missing process ancestor or self parenting";
    }
    std::uint64_t count = 1;
    for (const ProcessInfo* ancestor = parent->parent_.get(); ancestor != nullptr;
         ancestor = ancestor->parent_.get()) {
        if (ancestor == this) {
            return "Circular dependency in process hierarchy";
        }
        ++count;
    }
    if (count > maxDepth) {
        return "Process hierarchy too long";
    }
    return nullptr;
}

std::uint32_t ProcessInfo::depth() const {
    std::uint32_t depth = 1;
    for (const ProcessInfo* ancestor = parent_.get(); ancestor != nullptr;
         ancestor = ancestor->parent_.get()) {
        ++depth;
    }
    return depth;
}

void ProcessInfo::addChild(const std::shared_ptr<ProcessInfo>& child) {
    if (!child) {
        return;
    }
    std::lock_guard lock(childrenMutex_);
    // Only a child whose parent_ is this record can rely on it to outlive its entry.
    const bool erasedByChild = child->parent_.get() == this && child->listedIn_ == nullptr;
    children_.push_back({child, erasedByChild});
    if (erasedByChild) {
        child->listedIn_ = this;
        child->childEntry_ = std::prev(children_.end());
    }
    childrenCount_.fetch_add(1, std::memory_order_release);
}

void ProcessInfo::forEachChild(const std::function<void(const ProcessInfo&)>& function) const {
    forEachChild([&function](const ProcessInfo& child) { function(child); });
}

void ProcessInfo::forEachChildThrough(void* context,
                                      void (*call)(void*, const ProcessInfo&)) const {
    // A child may lose its last other holder while we hold it; its destructor then runs
    // when `alive` goes, and it prunes this record's children. That must happen after the
    // mutex is released, or the destructor would block on it forever.
    std::vector<std::shared_ptr<ProcessInfo>> alive;
    std::lock_guard lock(childrenMutex_);
    for (const ChildEntry& entry : children_) {
        if (auto child = entry.child.lock()) {
            alive.push_back(std::move(child));
            call(context, *alive.back());
        }
    }
}

void ProcessInfo::pruneChildren() {
    std::lock_guard lock(childrenMutex_);
    pruneChildrenLocked();
}

std::uint32_t ProcessInfo::childrenCount() const {
    return childrenCount_.load(std::memory_order_acquire);
}

bool ProcessInfo::addRiskScore(std::uint32_t increment, std::int64_t now, std::int64_t interval) {
    std::lock_guard lock(marksMutex_);
    std::uint64_t score = riskScore_.load();
    if (score != 0) {
        if (clockElapsed(now, riskScoreTime_.load()) >= interval) {
            score = 0;
        } else if (score >= kMaxRiskScore) {
            return false;
        }
    }
    // Summed in 64 bits: a 32-bit sum would wrap a huge increment into a lower score.
    riskScore_.store(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(score + increment, kMaxRiskScore)));
    riskScoreTime_.store(now);
    return true;
}

bool ProcessInfo::addSuspiciousModule(const UniqueModuleIdentifier& module) {
    std::lock_guard lock(marksMutex_);
    const bool added = suspiciousModules_.insert(module).second;
    anySuspiciousModule_.store(!suspiciousModules_.empty(), std::memory_order_release);
    return added;
}

bool ProcessInfo::isSuspiciousModule(const UniqueModuleIdentifier& module) const {
    std::lock_guard lock(marksMutex_);
    return suspiciousModules_.count(module) != 0;
}

std::unordered_set<UniqueModuleIdentifier> ProcessInfo::suspiciousModules() const {
    std::lock_guard lock(marksMutex_);
    return suspiciousModules_;
}

std::uint64_t ProcessInfo::computeStartKey() const {
    return computeProcessStartKey(pid, startTime, umid.sha1(), parent_);
}

namespace {

const char* integrityLevelName(ProcessInfo::IntegrityLevel level) {
    using L = ProcessInfo::IntegrityLevel;
    switch (level) {
        case L::INTEGRITY_LEVEL_LOW:
            return "INTEGRITY_LEVEL_LOW";
        case L::INTEGRITY_LEVEL_MEDIUM:
            return "INTEGRITY_LEVEL_MEDIUM";
        case L::INTEGRITY_LEVEL_HIGH:
            return "INTEGRITY_LEVEL_HIGH";
        case L::INTEGRITY_LEVEL_SYSTEM:
            return "INTEGRITY_LEVEL_SYSTEM";
        case L::INTEGRITY_LEVEL_PROTECTED_PROCESS:
            return "INTEGRITY_LEVEL_PROTECTED_PROCESS";
        case L::INTEGRITY_LEVEL_UNTRUSTED:
            break;
    }
    return "INTEGRITY_LEVEL_UNTRUSTED";
}

}  // namespace

fmt::format_context::iterator fmt::formatter<ProcessInfo::IntegrityLevel>::format(
    ProcessInfo::IntegrityLevel level, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(integrityLevelName(level), ctx);
}
