/*
 * Converts, orders and edits the nodes of a JSON tree. The scalar getters switch on the type code
 * and either return a result or end in throwConversion, which reports the value's line; an array's
 * vector conversions run those getters element by element and handle that error as the policy
 * asks. An object's lookups and changes start from lowerBound, so they rely on members_ staying
 * sorted and unique under less_.
 */
#include "ETWMonitorCommon/Utility/JsonValue.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <stdexcept>

#include <fmt/format.h>

// Node memory is most of a parsed tree's.
static_assert(sizeof(JsonValue) == 32);

namespace {

constexpr const char* kIntName = "int";
constexpr const char* kUnsignedName = "unsigned int";

// 2^63 and 2^64 are exact doubles; a truncated double fits the signed range when it
// lies in [-2^63, 2^63) and the unsigned one when it lies in [0, 2^64). NaN fails both.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Only a JsonParserError is subject to the policy; other exceptions pass through. For [1, "x", 3]
// read as ints, Throw lets the error out, ReturnEmpty drops the 1 already converted, and skipping
// gives {1, 3}, so result positions need not match array positions. Elements are dereferenced
// unchecked and must not be null.
template <class Result, class Convert>
std::vector<Result> convertAll(const JsonArray& array, int policy, Convert&& convert) {
    std::vector<Result> result;
    result.reserve(array.size());
    for (const auto& element : array) {
        try {
            result.push_back(convert(*element));
        } catch (const JsonParserError&) {
            if (policy == JsonConversionPolicy::Throw) {
                throw;
            }
            if (policy == JsonConversionPolicy::ReturnEmpty) {
                return {};
            }
        }
    }
    return result;
}

}  // namespace

void JsonValue::throwConversion(const char* typeName) const {
    throw JsonParserError(line_,
                          fmt::format("The value can not be converted to {} type", typeName));
}

void JsonValue::refuseStringType() {
    throw std::invalid_argument("A JSON string value is a JsonString");
}

// A static, because text() returns a reference that must outlive the call.
const std::string& JsonValue::noText() {
    static const std::string empty;
    return empty;
}

void JsonValue::setString(std::string text) {
    if (type_ != String) {
        throw std::logic_error("Only a JSON string value holds text");
    }
    // The downcast holds because only JsonString's constructor can produce the String type; the
    // public JsonValue constructor refuses it.
    static_cast<JsonString*>(this)->text_ = std::move(text);
}

std::string JsonValue::asString() const {
    if (type_ != String) {
        throwConversion("string");
    }
    return text();
}

std::int64_t JsonValue::asInt64() const {
    switch (type_) {
        case Integer:
        case Unsigned:
            return static_cast<std::int64_t>(integer_);
        case Double: {
            const double truncated = std::trunc(real_);
            // Checked before the cast, since converting a double outside the target range is
            // undefined behaviour. -3.9 gives -3; 2^63 itself is refused.
            if (truncated >= -kTwoTo63 && truncated < kTwoTo63) {
                return static_cast<std::int64_t>(truncated);
            }
            break;
        }
        default:
            break;
    }
    throwConversion(kIntName);
}

std::int32_t JsonValue::asInt() const {
    // Going through the unsigned type keeps the low bits without a range error: 4294967297 gives
    // 1. A failure is reported by asInt64, under the same type name.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(asInt64()));
}

std::uint64_t JsonValue::asUInt64() const {
    switch (type_) {
        case Integer:
        case Unsigned:
            return integer_;
        case Double: {
            const double truncated = std::trunc(real_);
            // -0.9 truncates to -0.0, which compares equal to 0.0 and gives 0; -1.0 throws. A
            // stored integer -1 takes the branch above instead and gives 2^64 - 1.
            if (truncated >= 0.0 && truncated < kTwoTo64) {
                return static_cast<std::uint64_t>(truncated);
            }
            break;
        }
        default:
            break;
    }
    throwConversion(kUnsignedName);
}

std::uint32_t JsonValue::asUInt() const {
    return static_cast<std::uint32_t>(asUInt64());
}

double JsonValue::asDouble() const {
    switch (type_) {
        case Integer:
            // The bits are kept unsigned, so the sign must be restored first; otherwise -1 would
            // become about 1.8e19.
            return static_cast<double>(static_cast<std::int64_t>(integer_));
        case Unsigned:
            return static_cast<double>(integer_);
        case Double:
            return real_;
        default:
            throwConversion("double");
    }
}

bool JsonValue::asBool() const {
    if (type_ == True) {
        return true;
    }
    if (type_ != False) {
        throwConversion("boolean");
    }
    return false;
}

// Reached by any node whose class does not override it: the class decides, not the type code.
const JsonArray* JsonValue::asArray() const {
    throwConversion("array");
}

const JsonObject* JsonValue::asObject() const {
    throwConversion("object");
}

JsonArray* JsonValue::asArray() {
    throwConversion("array");
}

JsonObject* JsonValue::asObject() {
    throwConversion("object");
}

JsonArray::~JsonArray() {
    // The children must die while the batch lives. Left to the member's own destructor, they would
    // go after this body, when the batch has already ended.
    const JsonReleaseBatch batch;
    elements_.clear();
}

std::vector<int> JsonArray::toIntVector(int policy) const {
    return convertAll<int>(*this, policy, [](const JsonValue& v) { return v.asInt(); });
}

std::vector<std::int64_t> JsonArray::toInt64Vector(int policy) const {
    return convertAll<std::int64_t>(*this, policy, [](const JsonValue& v) { return v.asInt64(); });
}

std::vector<double> JsonArray::toDoubleVector(int policy) const {
    return convertAll<double>(*this, policy, [](const JsonValue& v) { return v.asDouble(); });
}

std::vector<bool> JsonArray::toBoolVector(int policy) const {
    return convertAll<bool>(*this, policy, [](const JsonValue& v) { return v.asBool(); });
}

std::vector<std::string> JsonArray::toStringVector(int policy) const {
    return convertAll<std::string>(*this, policy, [](const JsonValue& v) { return v.asString(); });
}

bool JsonKeyLess::operator()(std::string_view a, std::string_view b) const {
    if (caseSensitive) {
        // char_traits<char>::compare orders bytes as unsigned values.
        return a < b;
    }
    // The locale is looked up on each call, so an object's members stay in order only while the
    // global locale's upper-casing stays the same.
    const std::locale global;
    const auto& ctype = std::use_facet<std::ctype<char>>(global);
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Bytes from 0x80 up become negative and sort before ASCII, the reverse of the
        // case-sensitive order.
        const auto x = static_cast<signed char>(ctype.toupper(a[i]));
        const auto y = static_cast<signed char>(ctype.toupper(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

JsonObject::~JsonObject() {
    const JsonReleaseBatch batch;
    members_.clear();
}

JsonObject::JsonObject(std::uint64_t line, bool caseSensitive, Members sortedMembers)
    : JsonValue(Object, line), less_{caseSensitive}, members_(std::move(sortedMembers)) {
    for (std::size_t i = 1; i < members_.size(); ++i) {
        // Comparing neighbours is enough, and demanding strictly less also rejects duplicates: "a"
        // and "A" fail when case is ignored. Empty and single-member lists pass.
        if (!less_(members_[i - 1].first, members_[i].first)) {
            throw std::invalid_argument("JSON object members out of order or not unique");
        }
    }
}

JsonObject::Members::iterator JsonObject::lowerBound(std::string_view name) {
    return std::lower_bound(
        members_.begin(), members_.end(), name,
        [this](const Member& m, std::string_view n) { return less_(m.first, n); });
}

JsonObject::Members::const_iterator JsonObject::lowerBound(std::string_view name) const {
    return std::lower_bound(
        members_.begin(), members_.end(), name,
        [this](const Member& m, std::string_view n) { return less_(m.first, n); });
}

std::shared_ptr<JsonValue> JsonObject::find(std::string_view name) const {
    const auto it = lowerBound(name);
    return matches(it, name) ? it->second : nullptr;
}

std::shared_ptr<JsonValue> JsonObject::get(std::string_view name) const {
    const auto it = lowerBound(name);
    if (!matches(it, name)) {
        throw JsonParserError(line(),
                              fmt::format("The requested field can not be found: {}", name));
    }
    return it->second;
}

bool JsonObject::insert(std::string name, std::shared_ptr<JsonValue> value) {
    const auto it = lowerBound(name);
    if (matches(it, name)) {
        return false;
    }
    addAt(it, std::move(name), std::move(value));
    return true;
}

bool JsonObject::set(std::string name, std::shared_ptr<JsonValue> value) {
    const auto it = lowerBound(name);
    if (matches(it, name)) {
        // The stored name keeps its spelling: setting "ID" over "Id" without case sensitivity
        // changes only the value. Nothing grows, so the storage can stay in the arena.
        it->second = std::move(value);
        return false;
    }
    addAt(it, std::move(name), std::move(value));
    return true;
}

void JsonObject::addAt(Members::iterator it, std::string name, std::shared_ptr<JsonValue> value) {
    // Kept as an index because leaving the arena moves the members to new storage, which
    // invalidates the iterator.
    const auto index = it - members_.begin();
    leaveJsonArena(members_, 1);
    members_.emplace(members_.begin() + index, std::move(name), std::move(value));
}

void JsonObject::renameMember(std::string_view oldName, std::string newName) {
    const auto it = lowerBound(oldName);
    if (!matches(it, oldName)) {
        return;
    }
    auto value = std::move(it->second);
    // Removed before inserting, so that a new name equal to the old one under the ordering, such
    // as "id" to "ID" ignoring case, does not collide with the member itself.
    members_.erase(it);
    insert(std::move(newName), std::move(value));
}

JsonObject::Members::const_iterator JsonObject::erase(std::string_view name) {
    const auto it = lowerBound(name);
    return matches(it, name) ? members_.erase(it) : members_.end();
}
