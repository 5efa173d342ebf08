#pragma once
// CoreFoundation values to and from standard strings and containers, and a text rendering of
// any value for diagnostics. The certificate library reads trust settings and certificate texts
// through these.
//
// Every operation that makes or copies an object returns an owning holder (cf::Ref); lists of
// objects are vectors of holders, each element retained once. Nothing throws except on heap
// exhaustion. Pure functions; any thread may call them on values it holds.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"

namespace cf {

template <typename T = CFTypeRef>
using Ref = utils::CFRef<T>;
using RefList = std::vector<Ref<>>;

// 0 full, 1 long, 2 medium, 3 short, 4 none.
enum class DateStyle : int { Full = 0, Long = 1, Medium = 2, Short = 3, None = 4 };
// The platform formatter style of a style (any other value counts as full).
CFDateFormatterStyle formatterStyle(DateStyle style);

// A date and the formatter that renders it.
struct FormattedDate {
    Ref<CFDateRef> date;
    Ref<CFDateFormatterRef> formatter;
};
FormattedDate formatDate(CFDateRef date, DateStyle dateStyle, DateStyle timeStyle);

// Takes one more reference of `value` (which may be null).
Ref<> retained(CFTypeRef value);

Ref<CFArrayRef> toArray(const RefList& values);
RefList fromArray(CFArrayRef array, CFIndex first, CFIndex count);
RefList fromArray(CFArrayRef array);
Ref<CFSetRef> toSet(const RefList& values);
RefList fromSet(CFSetRef set);
// The member equal to `value`, not retained; null when absent.
CFTypeRef findInSet(CFSetRef set, CFTypeRef value);
// The first min(keys, values) pairs.
Ref<CFDictionaryRef> toDictionary(const RefList& keys, const RefList& values);
Ref<CFDictionaryRef> toDictionary(const std::map<std::string, std::string>& entries);
// The value retained, or kCFNull when the key is absent.
Ref<> getValue(CFDictionaryRef dictionary, CFTypeRef key);
// The value retained, or empty.
Ref<> findValue(CFDictionaryRef dictionary, CFTypeRef key);
// A negative capacity means the current count.
Ref<CFMutableArrayRef> mutableCopy(CFArrayRef array, CFIndex capacity);
Ref<CFMutableSetRef> mutableCopy(CFSetRef set, CFIndex capacity);
Ref<CFMutableDictionaryRef> mutableCopy(CFDictionaryRef dictionary, CFIndex extraCapacity);
// At their current length.
Ref<CFMutableDataRef> mutableCopy(CFDataRef data);
Ref<CFMutableStringRef> mutableCopy(CFStringRef string);
Ref<CFStringRef> join(CFArrayRef strings, CFStringRef separator);

// UTF-8; empty for null or anything that is no string.
std::string toStdString(CFTypeRef string);
// Upper-case, two digits per byte.
std::string toHex(CFDataRef data);
// The number read in its own type, as std::to_string writes it.
std::string numberToStdString(CFNumberRef number);
Ref<CFStringRef> numberToString(CFNumberRef number);

CFAbsoluteTime toAbsoluteTime(double secondsSince1970);
std::int64_t fromAbsoluteTime(CFAbsoluteTime time);

// The target path of an alias or bookmark file, or empty.
std::string resolveAliasFile(const std::string& path);

// Any CoreFoundation value for a stream: `out << cf::Value{ref}` (references are untyped
// pointers, which the stream would print as addresses).
struct Value {
    CFTypeRef ref;
};
// Null renders as "(null)".
std::ostream& operator<<(std::ostream& out, Value value);
std::ostream& operator<<(std::ostream& out, const FormattedDate& date);

}  // namespace cf
