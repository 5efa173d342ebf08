#include "ETWMonitorCommon/acquisition/DependencyQueue.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Lexicographic on unsigned bytes; -1, 0 or 1.
int compareHashBytes(UniqueModuleIdentifier::Bytes a, UniqueModuleIdentifier::Bytes b) {
    const bool less =
        std::lexicographical_compare(a.first, a.first + a.second, b.first, b.first + b.second);
    if (less) {
        return -1;
    }
    return std::equal(a.first, a.first + a.second, b.first, b.first + b.second) ? 0 : 1;
}

bool moduleLess(const UniqueModuleIdentifier& a, const UniqueModuleIdentifier& b) {
    if (a.sha1().isValid() && b.sha1().isValid()) {
        return compareHashBytes(a.sha1Bytes(), b.sha1Bytes()) < 0;
    }
    if (a.sha256().isValid() && b.sha256().isValid()) {
        return compareHashBytes(a.sha256Bytes(), b.sha256Bytes()) < 0;
    }
    return false;
}

}  // namespace

std::string moduleHexText(const UniqueModuleIdentifier& module) {
    return module.writeHex(true, false).value_or("<empty>");
}

bool dependencyLess(const EventDependency& a, const EventDependency& b) {
    if (a.index() != b.index()) {
        return a.index() < b.index();
    }
    using namespace event_dependencies;
    switch (a.index()) {
        case 0:
            return moduleLess(std::get<WaitingForNimbra>(a).module,
                              std::get<WaitingForNimbra>(b).module);
        case 1:
            return moduleLess(std::get<WaitingFinalMetadata>(a).module,
                              std::get<WaitingFinalMetadata>(b).module);
        case 2:
            return std::get<WaitingProcess>(a).pid < std::get<WaitingProcess>(b).pid;
        default:
            return std::get<WaitingConnection>(a).connectionId <
                   std::get<WaitingConnection>(b).connectionId;
    }
}

std::size_t EventDependencyHash::operator()(const EventDependency& dependency) const noexcept {
    using namespace event_dependencies;
    const std::size_t value = std::visit(
        [](const auto& d) -> std::size_t {
            using Kind = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<Kind, WaitingProcess>) {
                return d.pid;
            } else if constexpr (std::is_same_v<Kind, WaitingConnection>) {
                return static_cast<std::size_t>(d.connectionId);
            } else {
                return std::hash<UniqueModuleIdentifier>()(d.module);
            }
        },
        dependency);
    std::size_t seed = dependency.index();
    seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed;
}

bool DependencySet::insert(const EventDependency& dependency) {
    if (contains(dependency)) {
        return false;
    }
    const auto at = std::upper_bound(items_.begin(), items_.end(), dependency, dependencyLess);
    items_.insert(at, dependency);
    return true;
}

bool DependencySet::erase(const EventDependency& dependency) {
    const auto found = std::find(items_.begin(), items_.end(), dependency);
    if (found == items_.end()) {
        return false;
    }
    items_.erase(found);
    return true;
}

bool DependencySet::contains(const EventDependency& dependency) const {
    return std::find(items_.begin(), items_.end(), dependency) != items_.end();
}

std::uint64_t DependencyQueue::charge(const StalledEventPacket& packet) {
    return packet.packet.capacity() + kSlotCost + kWaitCost * packet.depends.size() +
           (packet.resolves ? kResolverCost : 0);
}

DependencyQueue::DependencyQueue(std::uint64_t memoryLimit) : memoryLimit_(memoryLimit) {
    waiters_.max_load_factor(1.0F);
    resolvers_.max_load_factor(1.0F);
}

void DependencyQueue::push(StalledEventPacket&& packet) {
    if (packet.isHollow()) {
        throw std::invalid_argument("DependencyQueue: an empty packet cannot be queued");
    }
    dropHollowHead();
    bool inFront = false;
    if (!items_.empty() && packet.resolves) {
        const StalledEventPacket& head = *items_.front();
        // Two packets that wait for each other keep their arrival order; reorder breaks
        // the cycle when the pair reaches the head.
        inFront = head.depends.contains(*packet.resolves) &&
                  !(head.resolves && packet.depends.contains(*head.resolves));
    }
    auto slot = std::make_shared<StalledEventPacket>(std::move(packet));
    if (inFront) {
        items_.push_front(slot);
    } else {
        items_.push_back(slot);
    }
    enterWaiters(slot);
    if (slot->resolves) {
        Handle& resolver = resolvers_[*slot->resolves];
        if (resolver.expired()) {
            resolver = slot;
        }
    }
    memoryUsed_ += charge(*slot);
}

bool DependencyQueue::resolve(const EventDependency& dependency) {
    const auto found = waiters_.find(dependency);
    if (found == waiters_.end()) {
        return false;
    }
    const std::vector<Handle> waiting = std::move(found->second);
    waiters_.erase(found);
    bool resolved = false;
    for (const Handle& handle : waiting) {
        if (const Slot slot = handle.lock(); slot && !slot->isHollow()) {
            resolved = dropWait(*slot, dependency) || resolved;
        }
    }
    return resolved;
}

DependencyQueue::readyResult DependencyQueue::popReady(std::int64_t now, bool force) {
    readyResult result;
    // The head is normalised before it is judged, not only after a packet left: a push in
    // front, or a wait of the head resolved from outside, may leave a head whose resolver
    // sits further back, and that head would otherwise hold the queue until its deadline.
    reorder(force || memoryUsed_ >= memoryLimit_);
    if (items_.empty()) {
        return result;
    }
    StalledEventPacket& head = *items_.front();
    if (!head.depends.empty()) {
        if (now <= head.deadline) {
            return result;
        }
        result.timedOut = true;
    }
    result.packet.emplace(std::move(head));
    items_.pop_front();
    release(charge(*result.packet));
    if (result.timedOut) {
        for (const EventDependency& dependency : result.packet->depends) {
            resolve(dependency);
        }
        rememberAbandoned(result.packet->depends);
    }
    if (const auto& resolves = result.packet->resolves) {
        resolve(*resolves);
        if (const auto entry = resolvers_.find(*resolves);
            entry != resolvers_.end() && entry->second.expired()) {
            resolvers_.erase(entry);
        }
    }
    reorder(false);
    return result;
}

void DependencyQueue::reorder(bool force) {
    DependencySet visited;
    while (!items_.empty()) {
        if (items_.front()->isHollow()) {
            dropHollowHead();
            continue;
        }
        const Slot head = items_.front();
        if (head->depends.empty()) {
            return;
        }
        // The first of the head's dependencies that a queued packet resolves, in the set's
        // order: a creation queued behind the head is handled now even while the head still
        // waits for something else (its image's metadata, say), so that nothing it would
        // release waits for the head's other dependencies, or for their deadline.
        const EventDependency* dependency = nullptr;
        Slot resolver;
        for (const EventDependency& candidate : head->depends) {
            resolver = liveResolver(candidate);
            if (resolver) {
                dependency = &candidate;
                break;
            }
        }
        if (dependency == nullptr) {
            if (!force) {
                return;  // the head keeps waiting
            }
            // A forced flush: what no queued packet resolves is given up.
            const EventDependency given = head->depends.front();
            resolve(given);
            dropWait(*head, given);
            continue;
        }
        const EventDependency awaited = *dependency;
        if (resolver != head && visited.insert(awaited)) {
            // The resolver's content moves in front of the head; its old slot stays where
            // it was, hollow, until it reaches the head itself.
            auto promoted = std::make_shared<StalledEventPacket>(std::move(*resolver));
            resolver->packet.clear();
            resolver->depends.clear();
            resolver->resolves.reset();
            ++hollow_;
            // The content's charge moved with it; the old slot's block stays.
            memoryUsed_ += kSlotCost;
            items_.push_front(promoted);
            resolvers_[awaited] = promoted;
            enterWaiters(promoted);
            continue;
        }
        // A chain of resolvers that came back to itself: given up.
        resolve(awaited);
        dropWait(*head, awaited);
    }
}

DependencyQueue::Slot DependencyQueue::liveResolver(const EventDependency& dependency) {
    const auto entry = resolvers_.find(dependency);
    if (entry == resolvers_.end()) {
        return nullptr;
    }
    Slot resolver = entry->second.lock();
    if (!resolver || resolver->isHollow()) {
        resolvers_.erase(entry);
        return nullptr;
    }
    return resolver;
}

std::optional<std::int64_t> DependencyQueue::nextDeadline() const {
    for (const Slot& slot : items_) {
        if (!slot->isHollow()) {
            return slot->depends.empty() ? std::numeric_limits<std::int64_t>::min()
                                         : slot->deadline;
        }
    }
    return std::nullopt;
}

void DependencyQueue::rememberAbandoned(const DependencySet& depends) {
    if (abandoned_.size() >= kMaxAbandoned) {
        abandoned_.clear();
    }
    for (const EventDependency& dependency : depends) {
        // A pid that was waited for in vain may still start later; waiting for it again
        // costs only that packet's own stall.
        if (!std::holds_alternative<event_dependencies::WaitingProcess>(dependency)) {
            abandoned_.insert(dependency);
        }
    }
}

bool DependencyQueue::isAbandoned(const EventDependency& dependency) const {
    return abandoned_.count(dependency) != 0;
}

void DependencyQueue::enterWaiters(const Slot& slot) {
    for (const EventDependency& dependency : slot->depends) {
        waiters_[dependency].push_back(slot);
    }
}

void DependencyQueue::dropHollowHead() {
    while (!items_.empty() && items_.front()->isHollow()) {
        items_.pop_front();
        --hollow_;
        release(kSlotCost);
    }
}

bool DependencyQueue::dropWait(StalledEventPacket& packet, const EventDependency& dependency) {
    if (!packet.depends.erase(dependency)) {
        return false;
    }
    release(kWaitCost);
    return true;
}

void DependencyQueue::release(std::uint64_t bytes) {
    memoryUsed_ -= std::min(memoryUsed_, bytes);
}

std::string describeDependency(const EventDependency& dependency) {
    using namespace event_dependencies;
    return std::visit(
        [](const auto& d) -> std::string {
            using Kind = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<Kind, WaitingForNimbra>) {
                return fmt::format("Waiting for nimbra data ({})", moduleHexText(d.module));
            } else if constexpr (std::is_same_v<Kind, WaitingFinalMetadata>) {
                return fmt::format("Waiting for final metadata({})", moduleHexText(d.module));
            } else if constexpr (std::is_same_v<Kind, WaitingProcess>) {
                return fmt::format("Waiting for process creation({})", d.pid);
            } else {
                return fmt::format("Waiting for connection id({})", d.connectionId);
            }
        },
        dependency);
}

std::string describeStalledPacket(const StalledEventPacket& packet) {
    std::string depends;
    for (const EventDependency& dependency : packet.depends) {
        if (!depends.empty()) {
            depends += ", ";
        }
        depends += describeDependency(dependency);
    }
    return fmt::format("depends: {}, resolves: {}", depends,
                       packet.resolves ? describeDependency(*packet.resolves) : "NONE");
}
