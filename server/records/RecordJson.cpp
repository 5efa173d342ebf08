/*
 * Writes null, boolean and hash-byte values for the records' JSON and converts tag lists between
 * stored JSON, records and joined text. The writeValue template calls the value writers here,
 * while a tag's own writer goes back through writeMember, so an absent translation comes out as
 * null by the rule for optionals. The calendar comparisons serve the records' equality operators,
 * since std::tm has no == of its own.
 */
#include "server/records/RecordJson.h"

#include <algorithm>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"

namespace da {

namespace record_json {

void writeNull(ISerializer& serializer) {
    serializer.raw("null");
}

void writeBool(ISerializer& serializer, bool value) {
    serializer.raw(value ? "true" : "false");
}

// A length of 0 is written as null too, because all_of holds for an empty range.
void writeHashBytes(ISerializer& serializer, const std::uint8_t* bytes, std::size_t length) {
    if (std::all_of(bytes, bytes + length, [](std::uint8_t byte) { return byte == 0; })) {
        writeNull(serializer);
        return;
    }
    serializer.value(utils::toHex(bytes, length, false, 0));
}

}  // namespace record_json

std::string joinLocalizedNames(const std::vector<LocalizedName>& names,
                               const std::string& separator) {
    std::string joined;
    for (const auto& name : names) {
        // Comparing addresses finds the first element even when names repeat, and front() is
        // reached only inside the loop, so an empty list gives an empty string. Names "a" and "b"
        // with separator "," give "a,b".
        if (&name != &names.front()) {
            joined += separator;
        }
        joined += name.name;
    }
    return joined;
}

std::vector<LocalizedName> loadLocalizedNames(const std::string& text) {
    const auto root = parseJsonText(text, true);
    const JsonArray& elements = *root->asArray();
    std::vector<LocalizedName> names;
    names.reserve(elements.size());
    for (const auto& element : elements) {
        const JsonObject& object = *element->asObject();
        LocalizedName name;
        name.name = object.get("name")->asString();
        if (const auto localized = object.find("localizedName");
            localized && !localized->isNull()) {
            name.localizedName = localized->asString();
        }
        names.push_back(std::move(name));
    }
    return names;
}

ISerializer& writeLocalizedName(ISerializer& serializer, const LocalizedName& name) {
    serializer.beginObject();
    record_json::writeMember(serializer, "name", name.name);
    record_json::writeMember(serializer, "localizedName", name.localizedName);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const LocalizedName& name) {
    return writeLocalizedName(serializer, name);
}

bool sameCalendarTime(const std::tm& a, const std::tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
           a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

bool sameCalendarTime(const std::optional<std::tm>& a, const std::optional<std::tm>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Here both hold a value or neither does: an empty a means two absent times, which are equal,
    // and otherwise both can be dereferenced.
    return !a || sameCalendarTime(*a, *b);
}

}  // namespace da
