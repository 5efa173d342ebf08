#pragma once
// Fetches what the agent lacks about a module in the background: its metadata from the
// endpoint product, its cloud reputation from the cloud service. Requests for one module
// are throttled; the work runs on the pool the caller passes, and the answers come back to
// the raw-packet parser as packets.

#include <functional>
#include <optional>
#include <string>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

template <typename Tag>
class TaggedThreadPoolTask;
template <typename Task>
class SimpleTasksQueue;
template <typename Tag, typename Task, template <typename> class Queue>
class ThreadPool;
class RawPacketsProcessor;

class IMetadataCollector {
public:
    using Pool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;
    // Asked on the pool, just before the request is made: is the metadata still needed?
    using StillNeeded = std::function<bool(const UniqueModuleIdentifier&)>;

    virtual ~IMetadataCollector() = default;
    // False when a metadata request for the module started less than 15 minutes ago;
    // otherwise the request is queued on `pool`.
    virtual bool collectMetadata(const UniqueModuleIdentifier& id,
                                 const std::optional<std::wstring>& path, StillNeeded&& stillNeeded,
                                 Pool* pool, RawPacketsProcessor* sink) = 0;
    // False when a cloud request for the module started less than 5 minutes ago; otherwise
    // queued, and the answer reaches `sink` as a packet.
    virtual bool collectNimbra(const UniqueModuleIdentifier& id, Pool* pool,
                               RawPacketsProcessor* sink) = 0;
    // Metadata of the module arrived; times a pending request.
    virtual void notifyMetadataCollection(const UniqueModuleIdentifier& id, Pool* pool) = 0;
};
