#pragma once
// Lookups over parsed JSON documents (optional typed members, required members, member
// paths written with '.' or '/'), the builders of single JSON values from program values,
// and the SHA-1 shortcut for placeholder identities.
//
// Failures are the JsonParserError of the getters and of JsonObject::get; findJsonPath and
// getOptional report absence by an empty result instead. Nothing here keeps state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"

namespace utils {

// Empty for an absent member and for null; a member of another kind throws the getter's
// error. Instances: std::string, int, long long.
template <class T>
boost::optional<T> getOptional(const JsonObject& object, const std::string& name);

}  // namespace utils

// With a null name the document itself; otherwise the root must be an object holding the
// member.
std::shared_ptr<JsonValue> getJsonMember(const std::shared_ptr<JsonValue>& document,
                                         const char* name);
// The selected value converted into `result`; on an error `result` is left untouched.
void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name, bool& result);
void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name, int& result);
void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name, long long& result);
void getJsonMember(const std::shared_ptr<JsonValue>& document, const char* name,
                   std::string& result);

// Member names separated by '.' or '/' ("a.b", "a/b"); adjacent separators name a member
// with an empty name. A null path gives the document; a missing step throws.
std::shared_ptr<JsonValue> getJsonPath(const std::shared_ptr<JsonValue>& document,
                                       const char* path);
// As getJsonPath, but a component may also index an array ("a.2"), and a failing step
// (or a null path) gives an empty pointer.
std::shared_ptr<JsonValue> findJsonPath(const std::shared_ptr<JsonValue>& document,
                                        const char* path);

namespace utils {

// New values built in memory (line 0).
std::shared_ptr<JsonValue> toJsonValue(const std::string& text);
// The 36-character lower-case text.
std::shared_ptr<JsonValue> toJsonValue(const boost::uuids::uuid& uuid);
template <class Tag>
std::shared_ptr<JsonValue> toJsonValue(const uuidtags::TypedUuid<Tag>& uuid) {
    return toJsonValue(uuid.value());
}
// Both integer forms give a signed integer value.
std::shared_ptr<JsonValue> toJsonValue(std::int64_t number);
std::shared_ptr<JsonValue> toJsonValue(std::uint32_t number);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::shared_ptr<JsonValue> toJsonValue(TimePoint time);
// An array sharing (not copying) the given values, in order.
std::shared_ptr<JsonValue> toJsonValue(const std::shared_ptr<JsonValue>* values, std::size_t count);
std::shared_ptr<JsonValue> toJsonValue(const std::vector<std::shared_ptr<JsonValue>>& values);

}  // namespace utils

// SHA-1 of the data into the 20 bytes at `digest`. Always true.
bool computeSha1Hash(std::uint8_t* digest, const void* data, std::size_t length);
