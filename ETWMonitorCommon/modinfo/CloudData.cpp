#include "ETWMonitorCommon/modinfo/CloudData.h"

#include <string>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/TextForms.h"

namespace {

template <typename T>
void writeCloudMember(ISerializer& serializer, const char* name, const std::optional<T>& value) {
    serializer << ISerializer::key(name);
    serializer.raw(value ? std::to_string(*value) : std::string("null"));
}

std::optional<std::int32_t> statusNumber(const cloudutils::CloudData& data) {
    if (!data.status) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*data.status);
}

}  // namespace

namespace cloudutils {

void writeCloudData(ISerializer& serializer, const CloudData& data) {
    serializer << ISerializer::beginObject;
    writeCloudMember(serializer, "age", data.age);
    writeCloudMember(serializer, "reputation", data.reputation);
    writeCloudMember(serializer, "status", statusNumber(data));
    writeCloudMember(serializer, "volume", data.volume);
    serializer << ISerializer::endObject;
}

}  // namespace cloudutils

fmt::format_context::iterator fmt::formatter<cloudutils::CloudData>::format(
    const cloudutils::CloudData& data, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "age = {}, reputation = {}, status = {}, volume = {}, hvReputation = {}, hvPopularity = {}",
        data.age, data.reputation, data.status, data.volume, data.hvReputation(),
        data.hvPopularity());
}
