#include "server/sql/RuleIdAndName.h"

#include "ETWMonitorCommon/Utility/JsonSerializer.h"

namespace sql_common {

ISerializer& operator<<(ISerializer& serializer, const RuleIdAndName& rule) {
    serializer << ISerializer::beginObject << ISerializer::key("id");
    serializer.value(rule.id);
    serializer << ISerializer::key("name") << rule.name << ISerializer::endObject;
    return serializer;
}

}  // namespace sql_common
