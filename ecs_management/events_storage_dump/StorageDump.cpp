#include "ecs_management/events_storage_dump/StorageDump.h"

#include <memory>

#include <google/protobuf/message.h>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/Database.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/events_storage/IncrementalKeysComparator.h"
#include "ipc/Halvik.pb.h"

namespace events_storage {

namespace {

bool isNextKey(std::string_view key) {
    return key == "next_key";
}

template <typename Record>
std::string recordText(std::string_view bytes) {
    Record record;
    if (record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return record.DebugString();
    }
    return utils::toHex(bytes.data(), bytes.size(), false, 0);
}

void writeMember(ISerializer* serializer, std::string_view name, std::string_view text) {
    serializer->key(name.data(), name.size());
    serializer->value(text.data(), text.size());
}

}  // namespace

void dumpStorage(IReporting* reporting, const boost::filesystem::path& folder,
                 ISerializer* serializer, const std::function<bool(std::string_view)>& isPlainKey,
                 const std::function<std::string(std::string_view)>& valueToText) {
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(folder, ec)) {
        throw utils::levelDb::Error("Leveldb " + folder.string() + ": no store to dump");
    }
    // Without failHard: a store that does not open (held by the running agent, or damaged)
    // is reported to the caller and left where it is.
    utils::levelDb::Database database(reporting, folder, false, incrementalKeysComparator());
    serializer->beginObject();
    serializer->key("entries", 7);
    serializer->beginArray();
    database.forEachRecord([&](std::string_view key, std::string_view value) {
        serializer->nextElement();
        serializer->beginObject();
        writeMember(serializer, "key", key);
        if (isPlainKey(key)) {
            writeMember(serializer, "value", value);
        } else {
            const std::string text = valueToText(value);
            writeMember(serializer, "value", text);
        }
        serializer->endObject();
    });
    serializer->endArray();
    serializer->endObject();
}

void dumpEcsIndicatorsStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                              ISerializer* serializer) {
    dumpStorage(reporting, baseFolder / "ecs", serializer, isNextKey,
                recordText<ecs::norv::v1::IncidentIndicatorLog>);
}

void dumpEcsTelemetryStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                             ISerializer* serializer) {
    dumpStorage(reporting, baseFolder / "ecs_telemetry", serializer, isNextKey,
                recordText<ecs::norv::v1::TelemetryEventLog>);
}

void dumpRuleActionsStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                            ISerializer* serializer) {
    dumpStorage(reporting, baseFolder / "rmd", serializer, isNextKey,
                recordText<GetRemediationActionsResponse::RemediationAction>);
}

}  // namespace events_storage
