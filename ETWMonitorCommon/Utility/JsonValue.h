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
#include <type_traits>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/JsonParserError.h"

class JsonArray;
class JsonObject;
class JsonString;

// The memory of one parsed document (JsonParser.cpp). Parsed containers keep their
// element and member storage in it, beside their nodes.
class JsonDocumentArena;
// Storage for a container's vector, taken from `arena` by the parser while it runs.
void* allocateJsonArenaStorage(JsonDocumentArena* arena, std::size_t bytes);

// The allocator of container storage: a parsed container's storage lies in its document's
// arena, where taking it is a bump of a pointer and giving it back is nothing (the arena
// goes when the document's last value dies); every other container's lies on the heap.
// The arena serves only the parse that owns it, so a container leaves it (leaveJsonArena)
// before its storage can grow; copies are always on the heap. Parsing the nested document
// of norvs_bench went from 0.74 to 0.97 of boost.json's speed with it (one core).
template <class T>
class JsonAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    JsonAllocator() noexcept = default;
    explicit JsonAllocator(JsonDocumentArena* arena) noexcept : arena_(arena) {}
    template <class U>
    JsonAllocator(const JsonAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t n) {
        if (arena_ == nullptr) {
            return std::allocator<T>().allocate(n);
        }
        static_assert(alignof(T) <= 8, "the document arena aligns to 8 bytes");
        return static_cast<T*>(allocateJsonArenaStorage(arena_, n * sizeof(T)));
    }
    void deallocate(T* storage, std::size_t n) noexcept {
        if (arena_ == nullptr) {
            std::allocator<T>().deallocate(storage, n);
        }
    }
    JsonAllocator select_on_container_copy_construction() const noexcept { return {}; }

    JsonDocumentArena* arena() const noexcept { return arena_; }
    template <class U>
    bool operator==(const JsonAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    JsonDocumentArena* arena_ = nullptr;
};

// While one lives on a thread, the parsed nodes that die on that thread are counted off
// their document when the outermost one ends, in one atomic step per document rather than
// one per node. Containers hold one while their children die.
class JsonReleaseBatch {
public:
    JsonReleaseBatch() noexcept;
    ~JsonReleaseBatch();
    JsonReleaseBatch(const JsonReleaseBatch&) = delete;
    JsonReleaseBatch& operator=(const JsonReleaseBatch&) = delete;
};

// Moves a container's storage out of its document's arena onto the heap, with room for
// `extra` more entries; nothing when it is on the heap already.
template <class Vector>
void leaveJsonArena(Vector& storage, std::size_t extra) {
    if (storage.get_allocator().arena() == nullptr) {
        return;
    }
    Vector onHeap;
    onHeap.reserve(storage.size() + extra);
    for (auto& entry : storage) {
        onHeap.push_back(std::move(entry));
    }
    storage = std::move(onHeap);
}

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
    // built in memory. The numeric fields are meaningful once their setter has run. A
    // string is a JsonString: the String type throws std::invalid_argument here.
    JsonValue(std::uint32_t type, std::uint64_t line) : line_(line), type_(type) {
        if (type == String) {
            refuseStringType();
        }
    }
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
    // integer, unsigned and double share one storage. setString throws std::logic_error
    // on a value that is not a string.
    void setString(std::string text);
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

    // The string's text, without a type check (for writers that already know the type);
    // empty for a value that is not a string.
    const std::string& text() const;
    std::uint64_t rawInteger() const { return integer_; }
    double rawDouble() const { return real_; }

protected:
    struct StringNode {};
    JsonValue(StringNode, std::uint64_t line) : line_(line), type_(String) {}

    [[noreturn]] void throwConversion(const char* typeName) const;

private:
    [[noreturn]] static void refuseStringType();
    static const std::string& noText();

    // Ordered so that the type code ends the object and a derived class can place a small
    // member in the padding after it. A value is either integer or double, never both,
    // so the two share their storage, and only a string carries text: a node is then 32
    // bytes instead of 72. A parsed tree of small values is mostly node memory: the nested
    // document of norvs_bench took 19.9 MB instead of 26.2.
    union {
        std::uint64_t integer_ = 0;
        double real_;
    };
    std::uint64_t line_;
    std::uint32_t type_;
};

// A string value: the one kind of node with text.
class JsonString : public JsonValue {
public:
    explicit JsonString(std::uint64_t line, std::string text = {})
        : JsonValue(StringNode{}, line), text_(std::move(text)) {}

private:
    friend class JsonValue;
    std::string text_;
};

inline const std::string& JsonValue::text() const {
    return type_ == String ? static_cast<const JsonString*>(this)->text_ : noText();
}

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
    using Elements =
        std::vector<std::shared_ptr<JsonValue>, JsonAllocator<std::shared_ptr<JsonValue>>>;

    explicit JsonArray(std::uint64_t line) : JsonValue(Array, line) {}
    ~JsonArray() override;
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
    void add(std::shared_ptr<JsonValue> value) {
        leaveJsonArena(elements_, 1);
        elements_.push_back(std::move(value));
    }
    void reserve(std::size_t count) {
        leaveJsonArena(elements_, count > size() ? count - size() : 0);
        elements_.reserve(count);
    }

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
    using Members = std::vector<Member, JsonAllocator<Member>>;

    // What only the parser can make: its word that the members it hands over are in order
    // and unique, as it has checked them while it read them.
    class CheckedOrder {
        friend class JsonParserAccess;
        CheckedOrder() = default;
    };

    explicit JsonObject(std::uint64_t line) : JsonObject(line, true) {}
    ~JsonObject() override;
    JsonObject(std::uint64_t line, bool caseSensitive)
        : JsonValue(Object, line), less_{caseSensitive} {}
    // Takes members already in order with unique names (std::invalid_argument otherwise).
    JsonObject(std::uint64_t line, bool caseSensitive, Members sortedMembers);
    JsonObject(std::uint64_t line, bool caseSensitive, Members sortedMembers, CheckedOrder)
        : JsonValue(Object, line), less_{caseSensitive}, members_(std::move(sortedMembers)) {}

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
    // Adds a member at its place in the order, on the heap.
    void addAt(Members::iterator it, std::string name, std::shared_ptr<JsonValue> value);
    bool matches(Members::const_iterator it, std::string_view name) const {
        return it != members_.end() && !less_(name, it->first);
    }

    JsonKeyLess less_;
    Members members_;
};
