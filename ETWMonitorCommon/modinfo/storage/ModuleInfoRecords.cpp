#include "ETWMonitorCommon/modinfo/storage/ModuleInfoRecords.h"

#include <sstream>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

std::string moduleKey(const UniqueModuleIdentifier::Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.first), bytes.second);
}

std::string moduleAlias(const UniqueModuleIdentifier& id) {
    return std::string(kModuleAliasPrefix) + moduleKey(id.sha256Bytes());
}

// The puts of one module value, in the order they are made.
template <typename Put>
void putUnderModuleKeys(const UniqueModuleIdentifier& id, const std::string& value, Put&& put) {
    const bool hasSha256 = id.sha256().isValid();
    if (hasSha256) {
        put(moduleKey(id.sha256Bytes()), value);
    }
    if (id.sha1().isValid()) {
        put(moduleKey(id.sha1Bytes()), hasSha256 ? moduleAlias(id) : value);
    }
}

// Passes every replayed event to the visitor.
class ModuleInfoProvider final : public IEventsConsumer {
public:
    explicit ModuleInfoProvider(Visitor* visitor) : visitor_(visitor) {}
    bool consume(BaseEvent* event) override { return event->accept(*visitor_); }

private:
    Visitor* visitor_;
};

bool isModuleVersionKey(std::string_view key) {
    return key == kSafeFlagVersionKey || key == kModulesTagsVersionKey;
}

void forEachModuleRecord(utils::levelDb::Database* db, bool skipVersionKeys, Visitor* visitor) {
    db->forEachRecord([&](std::string_view key, std::string_view value) {
        if (isModuleAlias(value) || (skipVersionKeys && isModuleVersionKey(key))) {
            return;
        }
        processModuleInfoFromDb(std::string(value), visitor);
    });
}

// One JSON string per module record: the event's sequence text.
void serializeEntries(utils::levelDb::Database* db, bool metadata, IReporting* reporting,
                      ISerializer* serializer) {
    SequenceStreamWriter writer(reporting, true, false, false, false);
    std::ostringstream text;
    writer.setOutputStream(&text);
    serializer->key("entries", 7);
    serializer->beginArray();
    const auto writeEntry = [&](BaseEvent* event) {
        text.str(std::string());
        writer.consume(event);
        writer.flush();
        serializer->nextElement();
        serializer->value(text.str());
    };
    if (metadata) {
        forEachMetadataEntry(db, [&](MetadataEvent* event) { writeEntry(event); });
    } else {
        forEachNimbraEntry(db, [&](NimbraEvent* event) { writeEntry(event); });
    }
    serializer->endArray();
}

// The dumps open the folder without the failure handling of the store: a folder held by a
// running store (its lock taken) must fail here, not be repaired or moved aside.
std::unique_ptr<utils::levelDb::Database> openForDump(IReporting* reporting,
                                                      const boost::filesystem::path& path) {
    try {
        return std::make_unique<utils::levelDb::Database>(reporting, path, false);
    } catch (const utils::levelDb::Error& error) {
        logFormatted(reporting, ReportingLevelError,
                     "ModuleInfoStorage: cannot open {} for the dump (is an agent using it?): {}",
                     path.string(), error.what());
        return nullptr;
    }
}

}  // namespace

bool isModuleAlias(std::string_view value) {
    return value.size() == kModuleAliasLength &&
           value.substr(0, kModuleAliasPrefix.size()) == kModuleAliasPrefix;
}

void writeUnderModuleKeys(utils::levelDb::AbstractDatabase& db, const UniqueModuleIdentifier& id,
                          const std::string& value) {
    putUnderModuleKeys(id, value, [&db](const std::string& key, const std::string& bytes) {
        db.writeValue(key, bytes);
    });
}

void addUnderModuleKeys(utils::levelDb::Batch& batch, const UniqueModuleIdentifier& id,
                        const std::string& value) {
    putUnderModuleKeys(id, value, [&batch](const std::string& key, const std::string& bytes) {
        batch.put(key, bytes);
    });
}

std::optional<std::string> lookUpModule(utils::levelDb::AbstractDatabase& db,
                                        const UniqueModuleIdentifier& id) {
    if (id.sha256().isValid()) {
        if (auto value = db.readValue<std::string>(moduleKey(id.sha256Bytes()))) {
            return value;
        }
    }
    if (!id.sha1().isValid()) {
        return std::nullopt;
    }
    auto value = db.readValue<std::string>(moduleKey(id.sha1Bytes()));
    if (value && isModuleAlias(*value)) {
        return db.readValue<std::string>(value->substr(kModuleAliasPrefix.size()));
    }
    return value;
}

std::string encodeModuleRecord(BaseEvent& event) {
    return serializeEventToPbe(&event);
}

void processModuleInfoFromDb(const std::string& value, Visitor* visitor) {
    DummyIReporting silent;
    ModuleInfoProvider provider(visitor);
    PBEParser parser(&silent, &provider, 1);
    std::istringstream in(value);
    parser.load(in);
}

bool MetadataVisitor::visitMetadataEvent(MetadataEvent* event) {
    onEvent_(event);
    return true;
}

bool NimbraVisitor::visitNimbraEvent(NimbraEvent* event) {
    onEvent_(event);
    return true;
}

void forEachMetadataEntry(utils::levelDb::Database* db, std::function<void(MetadataEvent*)>&& f) {
    MetadataVisitor visitor(std::move(f));
    forEachModuleRecord(db, true, &visitor);
}

void forEachNimbraEntry(utils::levelDb::Database* db, std::function<void(NimbraEvent*)>&& f) {
    NimbraVisitor visitor(std::move(f));
    forEachModuleRecord(db, false, &visitor);
}

bool dumpMetadataDatabase(IReporting* reporting, const boost::filesystem::path& directory,
                          ISerializer* serializer) {
    const auto db = openForDump(reporting, directory / "cache" / "metadata");
    if (!db) {
        return false;
    }
    serializer->beginObject();
    serializer->key("safeFlagVersion", 15);
    serializer->value(db->readValue<std::int32_t>(kSafeFlagVersionKey).value_or(0));
    serializer->key("modulesTagsVersion", 18);
    serializer->value(db->readValue<std::int32_t>(kModulesTagsVersionKey).value_or(0));
    serializeEntries(db.get(), true, reporting, serializer);
    serializer->endObject();
    return true;
}

bool dumpNimbraDatabase(IReporting* reporting, const boost::filesystem::path& directory,
                        ISerializer* serializer) {
    const auto db = openForDump(reporting, directory / "cache" / "nimbra");
    if (!db) {
        return false;
    }
    serializer->beginObject();
    serializeEntries(db.get(), false, reporting, serializer);
    serializer->endObject();
    return true;
}
