/*
 * Reads members out of parsed JSON trees and wraps program values as new nodes. The typed getters
 * all go through convertMember and the pointer-returning getJsonMember, so they share its errors.
 * The two path walkers split the path the same way but differ on failure: getJsonPath lets the
 * accessors throw, while findJsonPath tests each node's kind before stepping into it. The
 * toJsonValue overloads funnel into a few that build the node.
 */
#include "ETWMonitorCommon/Utility/JsonAccess.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ETWMonitorCommon/Utility/FormatTimestamp.h"
#include "ETWMonitorCommon/Utility/Sha1.h"

namespace {

// Components of a path split at every '.' and '/'; an empty path is one empty component.
std::vector<std::string> splitPath(std::string_view path) {
    // A separator at either end also yields an empty component: "a." gives "a" and "", and "a..b"
    // gives "a", "" and "b".
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = path.find_first_of("./", start);
        components.emplace_back(path.substr(start, stop - start));
        if (stop == std::string_view::npos) {
            return components;
        }
        start = stop + 1;
    }
}

// The element a path component names, read as the C library reads an unsigned number
// (leading blanks and a sign accepted, digits up to the first other character). An index
// too large for 64 bits saturates and so lies past the end like any other.
std::shared_ptr<JsonValue> elementAt(const JsonArray& array, const std::string& component) {
    char* end = nullptr;
    const unsigned long long index = std::strtoull(component.c_str(), &end, 10);
    // An unmoved end means that no digits were read, as for "" or "abc". "2x" reads as 2, and "-1"
    // wraps to the largest value and so fails the size test.
    if (end == component.c_str() || index >= array.size()) {
        return nullptr;
    }
    return array.at(static_cast<std::size_t>(index));
}

// The conversion finishes before the assignment, so a getter that throws leaves result as it was.
// The member is dereferenced at once, which relies on a missing one having thrown already.
template <class T, class Convert>
void convertMember(const std::shared_ptr<JsonValue>& document, const char* name, T& result,
                   Convert&& convert) {
    result = convert(*getJsonMember(document, name));
}

}  // namespace

namespace utils {

template <class T>
boost::optional<T> getOptional(const JsonObject& object, const std::string& name) {
    const auto member = object.find(name);
    // Null is tested before the typed getter runs, because the getter would treat it as a member
    // of the wrong kind.
    if (!member || member->isNull()) {
        return boost::none;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return member->asString();
    } else if constexpr (std::is_same_v<T, int>) {
        return member->asInt();
    } else {
        static_assert(std::is_same_v<T, long long>);
        // The cast makes the type exactly long long, which on some platforms is distinct from the
        // 64-bit integer type.
        return static_cast<long long>(member->asInt64());
    }
}

// The template's body is visible only in this source file, so a further type needs both a branch
// above and an instantiation here, or its callers will not link.
template boost::optional<std::string> getOptional<std::string>(const JsonObject&,
                                                               const std::string&);
template boost::optional<int> getOptional<int>(const JsonObject&, const std::string&);
template boost::optional<long long> getOptional<long long>(const JsonObject&, const std::string&);

}  // namespace utils

// With a name given, document must not be null, as it is dereferenced directly.
std::shared_ptr<JsonValue> getJsonMember(const std::shared_ptr<JsonValue>& document,
                                         const char* name) {
    if (name == nullptr) {
        return document;
    }
    return document->asObject()->get(name);
}

void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name, bool& result) {
    convertMember(document, name, result, [](const JsonValue& v) { return v.asBool(); });
}

void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name, int& result) {
    convertMember(document, name, result, [](const JsonValue& v) { return v.asInt(); });
}

void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name,
                   long long& result) {
    convertMember(document, name, result, [](const JsonValue& v) { return v.asInt64(); });
}

void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name,
                   std::string& result) {
    convertMember(document, name, result, [](const JsonValue& v) { return v.asString(); });
}

// Steps only through objects: a component such as "2" is looked up as a member name, and an array
// on the way is an error. An empty path is not a null one; it looks up the member with the empty
// name.
std::shared_ptr<JsonValue> getJsonPath(const std::shared_ptr<JsonValue>& document,
                                       const char* path) {
    if (path == nullptr) {
        return document;
    }
    std::shared_ptr<JsonValue> current = document;
    for (const auto& component : splitPath(path)) {
        current = current->asObject()->get(component);
    }
    return current;
}

std::shared_ptr<JsonValue> findJsonPath(const std::shared_ptr<JsonValue>& document,
                                        const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    std::shared_ptr<JsonValue> current = document;
    for (const auto& component : splitPath(path)) {
        // Catches both a null document and a step that found nothing. The last step needs no test,
        // since its empty pointer is returned as the result.
        if (!current) {
            return nullptr;
        }
        if (current->isObject()) {
            current = current->asObject()->find(component);
        } else if (current->isArray()) {
            current = elementAt(*current->asArray(), component);
        } else {
            // A scalar or a JSON null cannot be stepped into. A JSON null reached by the last
            // component is still returned, as a non-empty pointer to a null value.
            return nullptr;
        }
    }
    return current;
}

namespace utils {

std::shared_ptr<JsonValue> toJsonValue(const std::string& text) {
    return std::make_shared<JsonString>(0, text);
}

std::shared_ptr<JsonValue> toJsonValue(const boost::uuids::uuid& uuid) {
    return toJsonValue(boost::uuids::to_string(uuid));
}

std::shared_ptr<JsonValue> toJsonValue(std::int64_t number) {
    auto value = std::make_shared<JsonValue>(JsonValue::Integer, 0);
    value->setInt64(number);
    return value;
}

std::shared_ptr<JsonValue> toJsonValue(std::uint32_t number) {
    // The cast selects the 64-bit overload; without it this function would call itself without
    // end. Widening keeps the whole range, so 4294967295 stays positive.
    return toJsonValue(static_cast<std::int64_t>(number));
}

std::shared_ptr<JsonValue> toJsonValue(TimePoint time) {
    return toJsonValue(formatTimestamp(time, "{:%Y-%m-%dT%H:%M:%SZ}", false, false));
}

// With a count of 0 values is never read, so it may be null, as the data of an empty vector can
// be.
std::shared_ptr<JsonValue> toJsonValue(const std::shared_ptr<JsonValue>* values,
                                       std::size_t count) {
    auto array = std::make_shared<JsonArray>(0);
    array->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        array->add(values[i]);
    }
    return array;
}

std::shared_ptr<JsonValue> toJsonValue(const std::vector<std::shared_ptr<JsonValue>>& values) {
    return toJsonValue(values.data(), values.size());
}

}  // namespace utils

// The caller provides room for 20 bytes at digest. The digest is copied only after sha1_final,
// which pads and processes the last block.
bool computeSha1Hash(std::uint8_t* digest, const void* data, std::size_t length) {
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, data, length);
    sha1_final(&context);
    std::memcpy(digest, sha1_digest(&context), 20);
    return true;
}
