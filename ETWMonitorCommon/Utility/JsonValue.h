#pragma once
// The in-house JSON value model: a tree of reference-counted nodes. Every node is a
// JsonValue; JsonArray and JsonObject are the two container kinds. Containers own their
// children through shared pointers, no node knows its parent, and subtrees are shared,
// never copied.
//
// The typed getters never convert between kinds (a string is never a number, null is
// nothing); a wrong kind throws JsonParserError with the value's document line, column 0.
//
// Thread safety: a tree may be read from several threads at once while nobody changes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/JsonParserError.h"

class JsonArray;
class JsonObject;

class JsonValue {
public:
    enum Type : std::uint32_t {
        Array = 0,
        Object = 1,
        Integer = 2,   // signed 64-bit
        Unsigned = 3,  // unsigned 64-bit, for integers above the signed range
        Double = 4,
        String = 5,
        True = 6,
        False = 7,
        Null = 8,
    };

    // `line` is the 1-based document line of the value's first character, 0 for values
    // built in memory. The numeric fields are meaningful once their setter has run.
    JsonValue(std::uint32_t type, std::uint64_t line) : line_(line), type_(type) {}
    virtual ~JsonValue() = default;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;

    std::uint32_t getType() const { return type_; }
    std::uint64_t line() const { return line_; }

    bool isArray() const { return type_ == Array; }
    bool isObject() const { return type_ == Object; }
    bool isInteger() const { return type_ == Integer; }
    bool isUnsigned() const { return type_ == Unsigned; }
    bool isDouble() const { return type_ == Double; }
    bool isString() const { return type_ == String; }
    bool isTrue() const { return type_ == True; }
    bool isFalse() const { return type_ == False; }
    bool isBool() const { return type_ == True || type_ == False; }
    bool isNull() const { return type_ == Null; }

    // The setters leave the type code alone. Set only the field of the value's own type:
    // integer, unsigned and double share one storage.
    void setString(std::string text) { text_ = std::move(text); }
    void setInt64(std::int64_t value) { integer_ = static_cast<std::uint64_t>(value); }
    void setUInt64(std::uint64_t value) { integer_ = value; }
    void setDouble(double value) { real_ = value; }

    std::string asString() const;
    // Integers give their 64 bits read as signed; a double is truncated toward zero and
    // must then fit the signed range (NaN and doubles outside it throw).
    std::int64_t asInt64() const;
    // asInt64, then the low 32 bits.
    std::int32_t asInt() const;
    // Integers give their 64 bits read as unsigned; a double is truncated toward zero and
    // must then fit the unsigned range.
    std::uint64_t asUInt64() const;
    // asUInt64, then the low 32 bits.
    std::uint32_t asUInt() const;
    // An unsigned value converts as the unsigned number it is.
    double asDouble() const;
    bool asBool() const;

    // The container views; a node of another kind throws.
    virtual const JsonArray* asArray() const;
    virtual const JsonObject* asObject() const;
    virtual JsonArray* asArray();
    virtual JsonObject* asObject();

    // The raw string field, without a type check (for writers that already know the type).
    const std::string& text() const { return text_; }
    std::uint64_t rawInteger() const { return integer_; }
    double rawDouble() const { return real_; }

protected:
    [[noreturn]] void throwConversion(const char* typeName) const;

private:
    // Ordered so that the type code ends the object and a derived class can place a small
    // member in the padding after it. A value is either integer or double, never both,
    // so the two share their storage; a node is then 64 bytes instead of 72 (a parsed
    // tree of small values is mostly node memory).
    std::string text_;
    union {
        std::uint64_t integer_ = 0;
        double real_;
    };
    std::uint64_t line_;
    std::uint32_t type_;
};

// How the vector conversions of JsonArray treat an element of the wrong kind, passed as
// an int. Any value other than Throw and ReturnEmpty skips the element.
struct JsonConversionPolicy {
    enum : int {
        Throw = 0,
        Skip = 1,
        ReturnEmpty = 2,
    };
};

class JsonArray : public JsonValue {
public:
    using Elements = std::vector<std::shared_ptr<JsonValue>>;

    explicit JsonArray(std::uint64_t line) : JsonValue(Array, line) {}
    JsonArray(std::uint64_t line, Elements elements)
        : JsonValue(Array, line), elements_(std::move(elements)) {}

    const JsonArray* asArray() const override { return this; }
    JsonArray* asArray() override { return this; }

    Elements::const_iterator begin() const { return elements_.begin(); }
    Elements::const_iterator end() const { return elements_.end(); }
    std::size_t size() const { return elements_.size(); }
    bool empty() const { return elements_.empty(); }

    // std::out_of_range at or past the end.
    std::shared_ptr<JsonValue> at(std::size_t index) const { return elements_.at(index); }
    void add(std::shared_ptr<JsonValue> value) { elements_.push_back(std::move(value)); }
    void reserve(std::size_t count) { elements_.reserve(count); }

    // Every element through asInt, asInt64, asDouble, asBool or asString, in order.
    std::vector<int> toIntVector(int policy) const;
    std::vector<std::int64_t> toInt64Vector(int policy) const;
    std::vector<double> toDoubleVector(int policy) const;
    std::vector<bool> toBoolVector(int policy) const;
    std::vector<std::string> toStringVector(int policy) const;

private:
    Elements elements_;
};

// Member order. Case-sensitive: byte-wise over unsigned bytes, a prefix first.
// Case-insensitive: each character upper-cased under the global std::locale and the
// two compared as signed 8-bit values, a prefix first.
struct JsonKeyLess {
    bool caseSensitive = true;

    bool operator()(std::string_view a, std::string_view b) const;
};

// Members are kept in one vector sorted by the ordering: lookups are binary searches over
// contiguous memory, and a parsed object costs one allocation for all its members instead
// of one per member (a 1 MiB document of event records: 88,000 allocations instead of
// 128,000). Iteration is read-only, so that names stay in order; adding or removing a
// member invalidates iterators.
class JsonObject : public JsonValue {
public:
    using Member = std::pair<std::string, std::shared_ptr<JsonValue>>;
    using Members = std::vector<Member>;

    explicit JsonObject(std::uint64_t line) : JsonObject(line, true) {}
    JsonObject(std::uint64_t line, bool caseSensitive)
        : JsonValue(Object, line), less_{caseSensitive} {}
    // Takes members already in order with unique names (std::invalid_argument otherwise).
    JsonObject(std::uint64_t line, bool caseSensitive, Members sortedMembers);

    const JsonObject* asObject() const override { return this; }
    JsonObject* asObject() override { return this; }

    // Empty when no member has that name under the object's ordering.
    std::shared_ptr<JsonValue> find(std::string_view name) const;
    // Throws "The requested field can not be found: <name>" (the object's line).
    std::shared_ptr<JsonValue> get(std::string_view name) const;
    // Adds a new member; false, and nothing changed, when the name is taken.
    bool insert(std::string name, std::shared_ptr<JsonValue> value);
    // Adds or replaces; true when the member is new.
    bool set(std::string name, std::shared_ptr<JsonValue> value);
    // Moves a member to a new name. When the new name is taken, the moved member is
    // dropped and the existing one stays.
    void renameMember(std::string_view oldName, std::string newName);
    // The position after the removed member; end() when there was none.
    Members::const_iterator erase(std::string_view name);

    Members::const_iterator begin() const { return members_.begin(); }
    Members::const_iterator end() const { return members_.end(); }
    std::size_t size() const { return members_.size(); }

private:
    // The first member not ordered before `name`.
    Members::iterator lowerBound(std::string_view name);
    Members::const_iterator lowerBound(std::string_view name) const;
    bool matches(Members::const_iterator it, std::string_view name) const {
        return it != members_.end() && !less_(name, it->first);
    }

    JsonKeyLess less_;
    Members members_;
};
