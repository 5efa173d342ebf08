#pragma once
// The streaming writer of every JSON body the agent sends. A caller opens objects and
// arrays, writes member names, separators and values in order, and takes the text at the
// end:
//   object: beginObject, then per member key and one value (or a nested container),
//           then endObject;
//   array:  beginArray, then per element nextElement and one value, then endArray.
// Strings go through value(); numbers, true, false and null through raw() or a
// WrappedValue. Containers must be opened and closed in matching pairs.
//
// JsonSerializer writes into memory, with CR LF line breaks (plus the indentation unit
// once per open level) or compact. Member names and string values are escaped alike.
// Non-finite doubles are written as null: JSON has no inf or nan.
//
// A serializer belongs to one thread at a time.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "localisation/Language.h"

class JsonValue;
class UniqueModuleIdentifier;

class ISerializer {
public:
    // A value that writes its own text.
    class ISerializableValue {
    public:
        virtual ~ISerializableValue() = default;
        virtual std::string toString() const = 0;
        virtual std::ostream& print(std::ostream& out) const = 0;
    };

    // Writes a value of the caller's with the stream's insertion operator (numbers in
    // decimal, a bool as 1 or 0, a one-byte enumeration as its character). Holds a
    // pointer: the value must outlive the wrapper.
    template <class T>
    class WrappedValue : public ISerializableValue {
    public:
        explicit WrappedValue(const T& value) : value_(&value) {}
        std::string toString() const override { return std::to_string(*value_); }
        std::ostream& print(std::ostream& out) const override {
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(*value_)) {
                    return out << "null";
                }
            }
            return out << *value_;
        }

    private:
        const T* value_;
    };

    // A member name for operator<<.
    struct Key {
        const char* name;
    };
    static Key key(const char* name) { return Key{name}; }

    explicit ISerializer(std::unique_ptr<std::ostream> stream);
    ISerializer(std::unique_ptr<std::ostream> stream, Language language);
    virtual ~ISerializer();
    ISerializer(const ISerializer&) = delete;
    ISerializer& operator=(const ISerializer&) = delete;

    // The text written so far; the base has none.
    virtual std::string str() const;
    virtual std::string toString() const;
    virtual void beginObject() {}
    virtual void endObject() {}
    virtual void beginArray() {}
    virtual void endArray() {}
    virtual void nextElement() {}
    virtual void key(const char* name, std::size_t length) = 0;
    // A string value.
    virtual void value(const char* text, std::size_t length) = 0;
    // Text written unchanged: numbers, true, false, null.
    virtual void raw(const char* text, std::size_t length);
    // A ready JSON document; the base writes it as a string value.
    virtual void json(const std::string& document);
    virtual void value(const ISerializableValue& value);

    std::ostream& stream() { return *stream_; }
    const std::ostream& stream() const { return *stream_; }
    bool hasStream() const { return stream_ != nullptr; }
    // Null when no language was given; writers of localised texts then use the default.
    const Language* language() const { return language_ ? &*language_ : nullptr; }

    void key(const wchar_t* name, std::size_t length);
    void value(std::string_view text) { value(text.data(), text.size()); }
    void value(const wchar_t* text);
    // A number, through the operation for nested values; returns the serializer for chaining.
    ISerializer& value(std::int32_t number);
    void raw(std::string_view text) { raw(text.data(), text.size()); }
    void raw(const wchar_t* text, std::size_t length);

    // Manipulators for operator<<.
    static ISerializer& beginObject(ISerializer& s);
    static ISerializer& endObject(ISerializer& s);
    static ISerializer& beginArray(ISerializer& s);
    static ISerializer& endArray(ISerializer& s);
    ISerializer& operator<<(ISerializer& (*manipulator)(ISerializer&)) {
        return manipulator(*this);
    }
    ISerializer& operator<<(const Key& k);
    ISerializer& operator<<(std::string_view text);

    // Times and UUIDs go straight to the stream, without a separator. A broken-down time
    // whose year field is 0 (a zero-initialised record) is null, as is an absent one and
    // a time point the C library cannot break down; others are "YYYY-MM-DDTHH:MM:SSZ".
    void writeTime(const std::tm& time);
    void writeTime(const std::optional<std::tm>& time);
    void writeTime(utils::TimePoint time);
    // The quoted 36-character lower-case text.
    void writeUuid(const boost::uuids::uuid& uuid);
    void writeUuidElement(const boost::uuids::uuid& uuid);
    // [uuid, number] as an array of two elements.
    void writeUuidAndInt(const boost::uuids::uuid& uuid, std::int32_t number);
    // {"sha1": ..., "sha256": ...}, each hash in upper-case hex or null. Defined by the module
    // library, with the identifier: link it to call this.
    void writeHashes(const UniqueModuleIdentifier& identifier);

private:
    std::unique_ptr<std::ostream> stream_;
    std::optional<Language> language_;
};

// The hash bytes as a string of upper-case hex digits, or null when every byte is zero.
template <std::size_t N>
ISerializer& writeHashOrNull(ISerializer& serializer, const StaticBufferHash<N>& hash);

class JsonSerializer : public ISerializer {
public:
    JsonSerializer(bool compact, std::string indent);
    JsonSerializer(Language language, bool compact, std::string indent);

    using ISerializer::beginArray;
    using ISerializer::beginObject;
    using ISerializer::endArray;
    using ISerializer::endObject;
    using ISerializer::key;
    using ISerializer::value;

    std::string str() const override;
    std::string toString() const override;
    void beginObject() override;
    void endObject() override;
    void beginArray() override;
    void endArray() override;
    void nextElement() override;
    void key(const char* name, std::size_t length) override;
    void value(const char* text, std::size_t length) override;
    // Parses the document (JsonParserError when it is no valid document, and nothing is
    // written) and writes its compact form.
    void json(const std::string& document) override;

    // Continues with another serializer's open containers and text, in that order.
    void append(const JsonSerializer& other);

private:
    void open(char bracket);
    void close(char bracket);
    void separate();
    void newLine();

    bool compact_;
    std::string indent_;
    // One entry per open container, innermost last: 1 until something is written in it.
    std::deque<std::uint8_t> levels_;
};

// The tree as compact JSON without any white space; an empty pointer gives empty text.
std::stringstream toCompactJson(const std::shared_ptr<JsonValue>& root);
std::stringstream toCompactJson(const JsonValue* root);
// The same, appended to `out`.
void appendCompactJson(std::string& out, const JsonValue* root);
