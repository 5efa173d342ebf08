#pragma once
// The value forms of the data-access records' JSON writers. A writer opens an object, writes
// each member of its fixed list with writeMember (the name, then the value in the form its
// type takes) and closes it. The forms:
//   integers and enumerations     decimal number, through ISerializer::WrappedValue
//   bool                          true or false
//   std::string                   quoted and escaped
//   std::tm                       "YYYY-MM-DDTHH:MM:SSZ", null when its year field is 0
//   boost::uuids::uuid            quoted 36-character lower-case text
//   std::optional<T>              T's form, or null; nothing at all once the stream failed
//   MD5/SHA bytes (std::array)    upper-case hex, null when every byte is 0
//   Sha1Hash, Sha256Hash          the same, null when absent as well
//   UniqueModuleIdentifier        {"sha1": ..., "sha256": ...} (ISerializer::writeHashes)
//   cloudutils::CloudData         {"age", "reputation", "status", "volume"}
//   vector, set, unordered_set    an array of the elements' forms, in iteration order
//   std::pair                     an array of the two forms
//   DescriptionItem               a string, or a process or module link object
//   a record                      the record's own writer (operator<<)
// For the server's records only: include it in the writers' sources and in tests, not in
// headers that others include.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/events/EventDescription.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/records/RecordConventions.h"

namespace da::record_json {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsList = false;
template <class T, class A>
inline constexpr bool kIsList<std::vector<T, A>> = true;
template <class T, class C, class A>
inline constexpr bool kIsList<std::set<T, C, A>> = true;
template <class T, class H, class E, class A>
inline constexpr bool kIsList<std::unordered_set<T, H, E, A>> = true;

template <class T>
inline constexpr bool kIsPair = false;
template <class A, class B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;

template <class T>
inline constexpr bool kIsHashBytes = false;
template <std::size_t N>
inline constexpr bool kIsHashBytes<std::array<std::uint8_t, N>> = true;

template <class T>
inline constexpr bool kIsHashPart = false;
template <std::size_t N>
inline constexpr bool kIsHashPart<Hash<StaticBufferHash<N>>> = true;

void writeNull(ISerializer& serializer);
void writeBool(ISerializer& serializer, bool value);
// Upper-case hex of the bytes, or null when every byte is 0.
void writeHashBytes(ISerializer& serializer, const std::uint8_t* bytes, std::size_t length);

// Integers narrower than int are written as int, so that a one-byte value is a number and
// not a character.
template <class T>
void writeNumber(ISerializer& serializer, T number) {
    using Wide = decltype(+number);
    const Wide wide = number;
    serializer.value(ISerializer::WrappedValue<Wide>(wide));
}

template <class T>
void writeValue(ISerializer& serializer, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        writeBool(serializer, value);
    } else if constexpr (std::is_enum_v<T>) {
        writeNumber(serializer, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T>) {
        writeNumber(serializer, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        serializer.value(std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::tm>) {
        serializer.writeTime(value);
    } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
        serializer.writeUuid(value);
    } else if constexpr (kIsOptional<T>) {
        if (!serializer.stream().good()) {
            return;
        }
        if (value) {
            writeValue(serializer, *value);
        } else {
            writeNull(serializer);
        }
    } else if constexpr (kIsHashBytes<T>) {
        writeHashBytes(serializer, value.data(), value.size());
    } else if constexpr (kIsHashPart<T>) {
        if (value.isValid()) {
            writeHashBytes(serializer, value.buffer().data(), value.buffer().size());
        } else {
            writeNull(serializer);
        }
    } else if constexpr (kIsList<T>) {
        serializer.beginArray();
        for (const auto& element : value) {
            serializer.nextElement();
            writeValue(serializer, element);
        }
        serializer.endArray();
    } else if constexpr (kIsPair<T>) {
        serializer.beginArray();
        serializer.nextElement();
        writeValue(serializer, value.first);
        serializer.nextElement();
        writeValue(serializer, value.second);
        serializer.endArray();
    } else if constexpr (std::is_same_v<T, UniqueModuleIdentifier>) {
        serializer.writeHashes(value);
    } else if constexpr (std::is_same_v<T, cloudutils::CloudData>) {
        cloudutils::writeCloudData(serializer, value);
    } else if constexpr (std::is_same_v<T, DescriptionItem>) {
        serializeDescriptionItem(serializer, value);
    } else {
        serializer << value;
    }
}

template <std::size_t N, class T>
void writeMember(ISerializer& serializer, const char (&name)[N], const T& value) {
    serializer.key(name, N - 1);
    writeValue(serializer, value);
}

// The tag names as a record's "tags" member carries them.
inline std::string joinedTags(const std::vector<LocalizedName>& tags) {
    return joinLocalizedNames(tags, kTagsSeparator);
}

}  // namespace da::record_json
