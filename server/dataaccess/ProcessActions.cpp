/*
 * Counts what processes did, grouped by target, and turns the counts into action records.
 * ProcessInfoGenerator::consume sends each event through a short-lived ProcessInfoVisitor, which
 * adds it to one of the generator's category maps: the key is the text of the target, and the
 * entry keeps a counter per process start key. Once the events are consumed, fillActions copies
 * the maps into da::Actions and looks up the processes through the getter. Events without a
 * process are not counted.
 */
#include "server/dataaccess/ProcessActions.h"

#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "server/records/RecordJson.h"

namespace {

// The event must have a process; the visitor methods check that before they come here. A
// firstEventId of 0 means that none is recorded yet, so it keeps the first id to arrive, not the
// smallest: ids 9 then 4 give 9.
void recordAction(ActionCategoryEntry& entry, const BaseEvent& event) {
    ++entry.processes[static_cast<std::int64_t>(event.process->startKey)].counter;
    if (entry.firstEventId == 0) {
        entry.firstEventId = event.databaseEventId;
    }
}

void recordUnder(ActionCategoryMap& map, std::string key, const BaseEvent& event) {
    recordAction(map[std::move(key)], event);
}

std::string pathKey(const Path& path) {
    return utils::wideToUtf8(path.toString(false));
}

// The endpoint with its port, then " (<host>)" when the event names one; empty without an
// address.
std::string connectionText(const IpEndpoint& endpoint, const utils::ciwstring& hostName) {
    // An empty result tells the visitors to skip the event, so endpoints without an address are
    // not merged under one blank key.
    std::string text = ipEndpointToString(endpoint, true).value_or(std::string());
    if (!text.empty() && !hostName.empty()) {
        text += " (" + utils::wideToUtf8(hostName.str()) + ")";
    }
    return text;
}

// The JSON text itself is the map key. Drops of one path with another module id or other origin
// flags therefore form separate entries, and the members must keep a fixed order so that equal
// drops give equal keys.
std::string droppedExecutableKey(const ModuleDropEvent& event) {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    da::record_json::writeMember(serializer, "path", pathKey(event.path));
    da::record_json::writeMember(serializer, "moduleId", event.moduleId);
    // Each origin is one bit: flags of 5 give true for URL, false for email and true for rdpclip.
    da::record_json::writeMember(serializer, "hasUrlOrigin", (event.moduleOriginFlags & 1U) != 0);
    da::record_json::writeMember(serializer, "hasEmailOrigin", (event.moduleOriginFlags & 2U) != 0);
    da::record_json::writeMember(serializer, "hasRdpclipOrigin",
                                 (event.moduleOriginFlags & 4U) != 0);
    serializer.endObject();
    return serializer.str();
}

// The methods return true for events they skip as well, so the result does not tell whether an
// event was counted.
class ProcessInfoVisitor : public Visitor {
public:
    explicit ProcessInfoVisitor(ProcessInfoGenerator& maps) : maps_(maps) {}

    bool visitRegistryEvent(RegistryEvent* event) override {
        if (event->process && (event->type == 34 || (event->type >= 36 && event->type <= 38))) {
            recordUnder(maps_.registry, pathKey(event->keyPath), *event);
        }
        return true;
    }
    bool visitFileIoCreateEvent(FileIoCreateEvent* event) override {
        if (event->process && (event->type == 255 || event->type == 2)) {
            recordUnder(maps_.fileModifications, pathKey(event->path), *event);
        }
        return true;
    }
    bool visitFileIoInfoEvent(FileIoInfoEvent* event) override {
        if (event->process && event->type >= 69 && event->type <= 72) {
            recordUnder(maps_.fileModifications, pathKey(event->path), *event);
        }
        return true;
    }
    bool visitFileRenameEvent(FileRenameEvent* event) override {
        if (event->process) {
            recordUnder(maps_.fileModifications, pathKey(event->path), *event);
        }
        return true;
    }
    bool visitFileIoReadWriteEvent(FileIoReadWriteEvent* event) override {
        if (!event->process) {
            return true;
        }
        // Types 68 and 73 go to modifications, 67 and 1 to reads, so one path can have an entry in
        // both maps; other types are not counted.
        if (event->type == 68 || event->type == 73) {
            recordUnder(maps_.fileModifications, pathKey(event->path), *event);
        } else if (event->type == 67 || event->type == 1) {
            recordUnder(maps_.fileReads, pathKey(event->path), *event);
        }
        return true;
    }
    bool visitTcpIpEvent(TcpIpEvent* event) override {
        if (event->process && (event->type == 12 || event->type == 15)) {
            std::string key = connectionText(event->endpoint, event->hostName);
            if (!key.empty()) {
                recordUnder(maps_.networkConnections, std::move(key), *event);
            }
        }
        return true;
    }
    bool visitTcpIpProtocolIdentifiedEvent(TcpIpProtocolIdentifiedEvent* event) override {
        if (!event->process || event->protocol.empty()) {
            return true;
        }
        const std::string key = connectionText(event->endpoint, event->hostName);
        if (key.empty()) {
            return true;
        }
        // A protocol only annotates a connection already counted for the same endpoint, host name
        // and process, so this event has an effect only after the connection's own. find, unlike
        // operator[], creates no uncounted entry when there is none.
        const auto entry = maps_.networkConnections.find(key);
        if (entry == maps_.networkConnections.end()) {
            return true;
        }
        const auto counted =
            entry->second.processes.find(static_cast<std::int64_t>(event->process->startKey));
        if (counted != entry->second.processes.end()) {
            counted->second.parameters.insert(utils::wideToUtf8(event->protocol.str()));
        }
        return true;
    }
    bool visitHttpEvent(HttpEvent* event) override {
        if (event->process) {
            recordUnder(maps_.urlConnections, utils::wideToUtf8(event->url), *event);
        }
        return true;
    }
    bool visitModuleDropEvent(ModuleDropEvent* event) override {
        if (event->process) {
            recordUnder(maps_.droppedExecutables, droppedExecutableKey(*event), *event);
        }
        return true;
    }
    bool visitDnsResolveEvent(DnsResolveEvent* event) override {
        if (event->process) {
            // The replies are part of the key, so one name resolved to different replies gives
            // several entries.
            recordUnder(maps_.dnsResolutions,
                        utils::wideToUtf8(L"REQUEST: " + event->query.str() + L"; REPLIES: " +
                                          formatDnsReplies(*event, false)),
                        *event);
        }
        return true;
    }

private:
    ProcessInfoGenerator& maps_;
};

}  // namespace

bool ProcessInfoGenerator::consume(BaseEvent* event) {
    // The visitor holds nothing but a reference to this generator, so making one per event loses
    // nothing; the totals live in the maps.
    ProcessInfoVisitor visitor(*this);
    return event->accept(static_cast<Visitor&>(visitor));
}

bool fillActionCategory(std::vector<da::ActionEntry>* out, const ActionCategoryMap& map,
                        const ActionProcessGetter& getter,
                        std::map<long long, da::Process>& cache) {
    for (const auto& [key, entry] : map) {
        // This reference stays valid through the inner loop because `out` grows only here, once
        // per key.
        da::ActionEntry& added = out->emplace_back();
        added.value = key;
        added.firstEventId = entry.firstEventId;
        for (const auto& [processId, quantity] : entry.processes) {
            auto& pair =
                added.processesAndQuantities.emplace_back(da::ActionProcessInfo{}, quantity);
            // The caller passes one cache for all categories, so a process that appears under
            // several keys is asked for once.
            auto cached = cache.find(processId);
            if (cached == cache.end()) {
                cached = cache.emplace(processId, da::Process{}).first;
                // A failed lookup ends the fill, and what was appended so far stays in `out`, so
                // after false the list is incomplete. The entry just added to the cache stays too,
                // so the cache must not be used again after a failure.
                if (!getter(&cached->second, processId)) {
                    return false;
                }
            }
            const da::Process& process = cached->second;
            pair.first.processId = process.processId;
            pair.first.moduleId = process.moduleId;
            pair.first.moduleName = process.moduleName;
            pair.first.modulePath = process.modulePath;
            pair.first.systemProcessId = process.systemProcessId;
            pair.first.integrityLevel = process.integrityLevel;
            pair.first.status = process.status;
        }
    }
    return true;
}

bool fillActions(da::Actions* actions, const ProcessInfoGenerator& generator,
                 const ActionProcessGetter& getter) {
    std::map<long long, da::Process> cache;
    // The && chain stops at the first category that fails and leaves the later ones unfilled.
    return fillActionCategory(&actions->regKeysModifications, generator.registry, getter, cache) &&
           fillActionCategory(&actions->fileModifications, generator.fileModifications, getter,
                              cache) &&
           fillActionCategory(&actions->fileReads, generator.fileReads, getter, cache) &&
           fillActionCategory(&actions->networkConnections, generator.networkConnections, getter,
                              cache) &&
           fillActionCategory(&actions->urlConnections, generator.urlConnections, getter, cache) &&
           fillActionCategory(&actions->droppedExecutables, generator.droppedExecutables, getter,
                              cache) &&
           fillActionCategory(&actions->dnsResolutions, generator.dnsResolutions, getter, cache);
}
