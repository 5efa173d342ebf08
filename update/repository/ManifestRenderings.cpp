#include "update/repository/ManifestRenderings.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace {

// A record of ResourceInfo.h: it lists its fields.
template <typename R>
concept ManifestRecord = requires(const R& record) {
    R::fields(record, [](const char*, const auto&) {});
};

template <typename R>
void writeRecordBlock(std::ostream& stream, const R& record);
template <typename T>
void writeRecordValue(std::ostream& stream, const std::optional<T>& field);
template <typename T>
void writeRecordValue(std::ostream& stream, const std::vector<T>& list);
template <ManifestRecord R>
void writeRecordValue(std::ostream& stream, const R& record);

void writeRecordValue(std::ostream& stream, const std::string& text) {
    stream << text;
}

void writeRecordValue(std::ostream& stream, std::int64_t number) {
    stream << number;
}

void writeRecordValue(std::ostream& stream, std::int32_t number) {
    stream << number;
}

void writeRecordValue(std::ostream& stream, const std::map<std::string, std::string>& map) {
    stream << '{';
    bool first = true;
    for (const auto& [key, text] : map) {
        stream << (first ? "" : ",") << key << ':' << text;
        first = false;
    }
    stream << '}';
}

template <typename T>
void writeRecordValue(std::ostream& stream, const std::optional<T>& field) {
    if (field) {
        writeRecordValue(stream, *field);
    }
}

// Scalars joined by ","; record blocks likewise, each comma starting the line after a block.
template <typename T>
void writeRecordValue(std::ostream& stream, const std::vector<T>& list) {
    stream << '[';
    bool first = true;
    for (const T& element : list) {
        if (!first) {
            stream << ',';
        }
        writeRecordValue(stream, element);
        first = false;
    }
    stream << ']';
}

template <ManifestRecord R>
void writeRecordValue(std::ostream& stream, const R& record) {
    writeRecordBlock(stream, record);
}

template <typename R>
void writeRecordBlock(std::ostream& stream, const R& record) {
    R::fields(record, [&stream](const char* label, const auto& field) {
        stream << label << ": ";
        writeRecordValue(stream, field);
        stream << std::endl;
    });
}

}  // namespace

std::ostream& writeResourceInfo(std::ostream& stream, const ResourceInfo& record) {
    writeRecordBlock(stream, record);
    return stream;
}

std::string formatResourceInfo(const ResourceInfo& record) {
    std::ostringstream stream;
    writeResourceInfo(stream, record);
    return stream.str();
}

bool writeJsonValue(const norvjson::value& value, norvjson::writer<char>& writer, const char* key,
                    int maxDepth, int depth) {
    switch (value.type()) {
        case norvjson::node_bool:
            writer.writeValue(key, value.get_bool(false));
            return true;
        case norvjson::node_int:
            writer.writeValue(key, value.get_int64(0));
            return true;
        case norvjson::node_double:
            writer.writeValue(key, value.get_double(0.0));
            return true;
        case norvjson::node_string: {
            const norvjson::string text = value.get_string("");
            writer.writeValue(key, text.view());
            return true;
        }
        case norvjson::node_null:
            // The writer puts a bare null for a value that is not finite, with the separator
            // and key of any scalar, in a container or at the top level alike.
            writer.writeValue(key, std::numeric_limits<double>::quiet_NaN());
            return true;
        case norvjson::node_array: {
            if (depth >= maxDepth) {
                return false;
            }
            writer.beginArray(key);
            for (const norvjson::value& element : value) {
                writeJsonValue(element, writer, nullptr, maxDepth, depth + 1);
            }
            writer.endArray();
            return true;
        }
        case norvjson::node_object: {
            if (depth >= maxDepth) {
                return false;
            }
            writer.beginObject(key);
            for (auto member = value.begin(); member != value.end(); ++member) {
                writeJsonValue(*member, writer, member.key().c_str(""), maxDepth, depth + 1);
            }
            writer.endObject();
            return true;
        }
        default:
            return false;
    }
}

std::string jsonLogText(const norvjson::value& value) {
    norvjson::writer<char> writer(norvjson::writer<char>::root_none, false);
    writeJsonValue(value, writer, nullptr, 2, 0);
    return writer.str();
}
