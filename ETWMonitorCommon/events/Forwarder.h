#pragma once
// Fan-out stages: each event goes to every consumer held, in the order they were added, and
// the result is the AND of their results (true with none). No consumer is skipped because an
// earlier one answered false. A forwarder holds at most 16 consumers and never drops one.
//
// Forwarder owns its consumers and destroys them in reverse order of addition;
// SimpleForwarder only points at them. Neither locks: fill them before sharing them, and call
// them from one thread at a time. BlockingForwarder holds one mutex across each consume,
// flush and finish, so several threads may call those. FilteringForwarder passes on only
// the events its filter (a ConstVisitor) accepts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class ConstVisitor;

namespace forwarder_detail {

// The fan-out over a fixed array of 16 entries; Pointer is an owning or a plain pointer.
template <typename Pointer>
class FanOut : public IEventsConsumer {
public:
    static constexpr std::size_t kMaxConsumers = 16;

    bool consume(BaseEvent* event) override {
        bool all = true;
        for (std::uint64_t i = 0; i < count_; ++i) {
            all = consumers_[i]->consume(event) && all;
        }
        return all;
    }
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override {
        if (count_ == 0) {
            return true;
        }
        bool all = true;
        for (std::uint64_t i = 0; i + 1 < count_; ++i) {
            all = consumers_[i]->consume(event.get()) && all;
        }
        return consumers_[count_ - 1]->consumeOwned(std::move(event)) && all;
    }
    void flush() override {
        for (std::uint64_t i = 0; i < count_; ++i) {
            consumers_[i]->flush();
        }
    }
    bool finish() override {
        bool all = true;
        for (std::uint64_t i = 0; i < count_; ++i) {
            all = consumers_[i]->finish() && all;
        }
        return all;
    }
    std::uint64_t count() const { return count_; }

protected:
    // Takes the consumer only when there is room; otherwise `consumer` is left as it was.
    bool add(Pointer& consumer) {
        if (count_ == kMaxConsumers) {
            return false;
        }
        consumers_[count_++] = std::move(consumer);
        return true;
    }
    // Empties the entries from the last one down.
    void releaseInReverse() {
        for (; count_ > 0; --count_) {
            consumers_[count_ - 1] = Pointer();
        }
    }

private:
    std::array<Pointer, kMaxConsumers> consumers_{};
    std::uint64_t count_ = 0;
};

}  // namespace forwarder_detail

class Forwarder : public forwarder_detail::FanOut<std::unique_ptr<IEventsConsumer>> {
public:
    Forwarder() = default;
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;
    ~Forwarder() override { releaseInReverse(); }

    // False when 16 consumers are held already; the consumer then stays with the caller.
    bool addConsumer(std::unique_ptr<IEventsConsumer>&& consumer) { return add(consumer); }
};

class SimpleForwarder : public forwarder_detail::FanOut<IEventsConsumer*> {
public:
    // False when 16 consumers are held already.
    bool addConsumer(IEventsConsumer* consumer) { return add(consumer); }
};

class BlockingForwarder : public Forwarder {
public:
    bool consume(BaseEvent* event) override;
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override;
    void flush() override;
    bool finish() override;

private:
    std::mutex mutex_;
};

class FilteringForwarder : public IEventsConsumer {
public:
    // Neither is owned; both must outlive the forwarder.
    FilteringForwarder(ConstVisitor* filter, IEventsConsumer* downstream)
        : filter_(filter), downstream_(downstream) {}

    // False, without forwarding, for an event the filter rejects; otherwise downstream's
    // result.
    bool consume(BaseEvent* event) override;
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override;
    void flush() override;
    bool finish() override;

private:
    ConstVisitor* filter_;
    IEventsConsumer* downstream_;
};
