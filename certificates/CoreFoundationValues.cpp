#include "certificates/CoreFoundationValues.h"

#include <cmath>
#include <ios>

#include "platform/base/HexText.h"

namespace cf {

namespace {

std::vector<const void*> rawRefs(const RefList& values) {
    std::vector<const void*> raw;
    raw.reserve(values.size());
    for (const Ref<>& value : values) {
        raw.push_back(value.get());
    }
    return raw;
}

Ref<CFStringRef> stringOf(const std::string& text) {
    return utils::makeCFString(text.data(), text.size());
}

}  // namespace

CFDateFormatterStyle formatterStyle(DateStyle style) {
    switch (style) {
        case DateStyle::Long:
            return kCFDateFormatterLongStyle;
        case DateStyle::Medium:
            return kCFDateFormatterMediumStyle;
        case DateStyle::Short:
            return kCFDateFormatterShortStyle;
        case DateStyle::None:
            return kCFDateFormatterNoStyle;
        case DateStyle::Full:
        default:
            return kCFDateFormatterFullStyle;
    }
}

FormattedDate formatDate(CFDateRef date, DateStyle dateStyle, DateStyle timeStyle) {
    FormattedDate formatted;
    formatted.date =
        Ref<CFDateRef>(static_cast<CFDateRef>(date != nullptr ? CFRetain(date) : nullptr));
    formatted.formatter = Ref<CFDateFormatterRef>(CFDateFormatterCreate(
        kCFAllocatorDefault, nullptr, formatterStyle(dateStyle), formatterStyle(timeStyle)));
    return formatted;
}

Ref<> retained(CFTypeRef value) {
    return Ref<>(value != nullptr ? CFRetain(value) : nullptr);
}

Ref<CFArrayRef> toArray(const RefList& values) {
    auto raw = rawRefs(values);
    return Ref<CFArrayRef>(CFArrayCreate(kCFAllocatorDefault, raw.data(),
                                         static_cast<CFIndex>(raw.size()), &kCFTypeArrayCallBacks));
}

RefList fromArray(CFArrayRef array, CFIndex first, CFIndex count) {
    RefList values;
    for (CFIndex i = first; i < first + count && i < CFArrayGetCount(array); ++i) {
        values.push_back(retained(CFArrayGetValueAtIndex(array, i)));
    }
    return values;
}

RefList fromArray(CFArrayRef array) {
    return fromArray(array, 0, CFArrayGetCount(array));
}

Ref<CFSetRef> toSet(const RefList& values) {
    auto raw = rawRefs(values);
    return Ref<CFSetRef>(CFSetCreate(kCFAllocatorDefault, raw.data(),
                                     static_cast<CFIndex>(raw.size()), &kCFCopyStringSetCallBacks));
}

RefList fromSet(CFSetRef set) {
    std::vector<const void*> raw(static_cast<std::size_t>(CFSetGetCount(set)));
    CFSetGetValues(set, raw.data());
    RefList values;
    for (const void* value : raw) {
        values.push_back(retained(value));
    }
    return values;
}

CFTypeRef findInSet(CFSetRef set, CFTypeRef value) {
    return CFSetGetValue(set, value);
}

Ref<CFDictionaryRef> toDictionary(const RefList& keys, const RefList& values) {
    Ref<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        CFDictionarySetValue(dictionary.get(), keys[i].get(), values[i].get());
    }
    return Ref<CFDictionaryRef>(static_cast<CFDictionaryRef>(CFRetain(dictionary.get())));
}

Ref<CFDictionaryRef> toDictionary(const std::map<std::string, std::string>& entries) {
    RefList keys;
    RefList values;
    for (const auto& [key, value] : entries) {
        keys.push_back(retained(stringOf(key).get()));
        values.push_back(retained(stringOf(value).get()));
    }
    return toDictionary(keys, values);
}

Ref<> getValue(CFDictionaryRef dictionary, CFTypeRef key) {
    Ref<> value = findValue(dictionary, key);
    return value ? std::move(value) : retained(kCFNull);
}

Ref<> findValue(CFDictionaryRef dictionary, CFTypeRef key) {
    return retained(CFDictionaryGetValue(dictionary, key));
}

Ref<CFMutableArrayRef> mutableCopy(CFArrayRef array, CFIndex capacity) {
    return Ref<CFMutableArrayRef>(CFArrayCreateMutableCopy(
        kCFAllocatorDefault, capacity < 0 ? CFArrayGetCount(array) : capacity, array));
}

Ref<CFMutableSetRef> mutableCopy(CFSetRef set, CFIndex capacity) {
    return Ref<CFMutableSetRef>(CFSetCreateMutableCopy(
        kCFAllocatorDefault, capacity < 0 ? CFSetGetCount(set) : capacity, set));
}

Ref<CFMutableDataRef> mutableCopy(CFDataRef data) {
    return Ref<CFMutableDataRef>(
        CFDataCreateMutableCopy(kCFAllocatorDefault, CFDataGetLength(data), data));
}

Ref<CFMutableStringRef> mutableCopy(CFStringRef string) {
    return Ref<CFMutableStringRef>(
        CFStringCreateMutableCopy(kCFAllocatorDefault, CFStringGetLength(string), string));
}

Ref<CFMutableDictionaryRef> mutableCopy(CFDictionaryRef dictionary, CFIndex extraCapacity) {
    Ref<CFMutableDictionaryRef> copy(CFDictionaryCreateMutable(
        kCFAllocatorDefault, CFDictionaryGetCount(dictionary) + extraCapacity,
        &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<std::size_t>(count));
    std::vector<const void*> values(static_cast<std::size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        CFDictionarySetValue(copy.get(), keys[i], values[i]);
    }
    return copy;
}

Ref<CFStringRef> join(CFArrayRef strings, CFStringRef separator) {
    return Ref<CFStringRef>(
        CFStringCreateByCombiningStrings(kCFAllocatorDefault, strings, separator));
}

std::string toStdString(CFTypeRef string) {
    if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID()) {
        return {};
    }
    return utils::cfStringToString(static_cast<CFStringRef>(string));
}

std::string toHex(CFDataRef data) {
    if (data == nullptr) {
        return {};
    }
    return platform_base::hexText(CFDataGetBytePtr(data),
                                  static_cast<std::size_t>(CFDataGetLength(data)), false);
}

std::string numberToStdString(CFNumberRef number) {
    auto read = [number](CFNumberType type, auto value) {
        CFNumberGetValue(number, type, &value);
        return value;
    };
    switch (CFNumberGetType(number)) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            return std::to_string(read(kCFNumberSInt8Type, std::int8_t{}));
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            return std::to_string(read(kCFNumberSInt16Type, std::int16_t{}));
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            return std::to_string(read(kCFNumberSInt32Type, std::int32_t{}));
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return std::to_string(read(kCFNumberFloat32Type, float{}));
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType:
            return std::to_string(read(kCFNumberFloat64Type, double{}));
        default:
            return std::to_string(read(kCFNumberSInt64Type, std::int64_t{}));
    }
}

Ref<CFStringRef> numberToString(CFNumberRef number) {
    return stringOf(numberToStdString(number));
}

CFAbsoluteTime toAbsoluteTime(double secondsSince1970) {
    return secondsSince1970 - kCFAbsoluteTimeIntervalSince1970;
}

std::int64_t fromAbsoluteTime(CFAbsoluteTime time) {
    return static_cast<std::int64_t>(std::trunc(time + kCFAbsoluteTimeIntervalSince1970));
}

std::string resolveAliasFile(const std::string& path) {
    const Ref<CFStringRef> text = stringOf(path);
    if (!text) {
        return {};
    }
    const Ref<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(),
                                                          kCFURLPOSIXPathStyle, false));
    const Ref<CFDataRef> bookmark(
        url ? CFURLCreateBookmarkDataFromFile(kCFAllocatorDefault, url.get(), nullptr) : nullptr);
    const Ref<CFURLRef> target(
        bookmark ? CFURLCreateByResolvingBookmarkData(kCFAllocatorDefault, bookmark.get(),
                                                      kCFURLBookmarkResolutionWithoutUIMask,
                                                      nullptr, nullptr, nullptr, nullptr)
                 : nullptr);
    const Ref<CFStringRef> targetPath(
        target ? CFURLCopyFileSystemPath(target.get(), kCFURLPOSIXPathStyle) : nullptr);
    return toStdString(targetPath.get());
}

}  // namespace cf

namespace {

template <typename T>
T numberAs(CFNumberRef number, CFNumberType type) {
    T value{};
    if (!CFNumberGetValue(number, type, &value)) {
        return T{};
    }
    return value;
}

void renderNumber(std::ostream& out, CFNumberRef number) {
    switch (CFNumberGetType(number)) {
        case kCFNumberSInt8Type:
            out << "SInt8 : "
                << static_cast<char>(numberAs<std::int8_t>(number, kCFNumberSInt8Type));
            break;
        case kCFNumberSInt16Type:
            out << "SInt16 : " << numberAs<std::int16_t>(number, kCFNumberSInt16Type);
            break;
        case kCFNumberSInt32Type:
            out << "SInt32 : " << numberAs<std::int32_t>(number, kCFNumberSInt32Type);
            break;
        case kCFNumberSInt64Type:
            out << "SInt64 : " << numberAs<std::int64_t>(number, kCFNumberSInt64Type);
            break;
        case kCFNumberFloat32Type:
            out << "Float32 : " << numberAs<float>(number, kCFNumberFloat32Type);
            break;
        case kCFNumberFloat64Type:
            out << "Float64 : " << numberAs<double>(number, kCFNumberFloat64Type);
            break;
        case kCFNumberCharType:
            out << "Char : " << static_cast<char>(numberAs<std::int8_t>(number, kCFNumberCharType));
            break;
        case kCFNumberShortType:
            out << "Short : "
                << static_cast<std::uint16_t>(numberAs<std::int16_t>(number, kCFNumberShortType));
            break;
        case kCFNumberIntType:
            out << "Int : "
                << static_cast<std::uint32_t>(numberAs<std::int32_t>(number, kCFNumberIntType));
            break;
        case kCFNumberLongType:
            out << "Long : "
                << static_cast<std::uint64_t>(numberAs<std::int64_t>(number, kCFNumberLongType));
            break;
        case kCFNumberLongLongType:
            out << "LongLong : "
                << static_cast<std::uint64_t>(
                       numberAs<std::int64_t>(number, kCFNumberLongLongType));
            break;
        case kCFNumberFloatType:
            out << "Float : " << numberAs<float>(number, kCFNumberFloatType);
            break;
        case kCFNumberDoubleType:
            out << "Double : " << numberAs<double>(number, kCFNumberDoubleType);
            break;
        case kCFNumberCFIndexType:
            out << "CFIndex : " << numberAs<std::int64_t>(number, kCFNumberCFIndexType);
            break;
        case kCFNumberNSIntegerType:
            out << "NSInteger : " << numberAs<long>(number, kCFNumberLongType);
            break;
        case kCFNumberCGFloatType:
            out << "CGFloat : " << numberAs<double>(number, kCFNumberDoubleType);
            break;
        default:
            break;
    }
}

void renderString(std::ostream& out, CFStringRef string) {
    out << "(" << CFStringGetLength(string) << ") \"" << cf::toStdString(string) << "\"";
}

template <typename Render>
void renderEach(std::ostream& out, const cf::RefList& values, Render render) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out << ", ";
        }
        render(values[i].get());
    }
}

}  // namespace

namespace cf {

std::ostream& operator<<(std::ostream& out, Value rendered) {
    const CFTypeRef value = rendered.ref;
    const CFTypeID type = CFGetTypeID(value);
    if (value == nullptr || type == CFNullGetTypeID()) {
        out << "(null)";
    } else if (type == CFArrayGetTypeID()) {
        out << "[";
        renderEach(out, cf::fromArray(static_cast<CFArrayRef>(value)),
                   [&out](CFTypeRef element) { out << Value{element}; });
        out << "]" << std::endl;
    } else if (type == CFSetGetTypeID()) {
        out << "(";
        renderEach(out, cf::fromSet(static_cast<CFSetRef>(value)),
                   [&out](CFTypeRef member) { out << Value{member}; });
        out << ")" << std::endl;
    } else if (type == CFDictionaryGetTypeID()) {
        const auto dictionary = static_cast<CFDictionaryRef>(value);
        const CFIndex count = CFDictionaryGetCount(dictionary);
        std::vector<const void*> keys(static_cast<std::size_t>(count));
        std::vector<const void*> values(static_cast<std::size_t>(count));
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        out << "{" << std::endl;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const cf::Ref<> key = cf::retained(keys[i]);
            const cf::Ref<> entry = cf::retained(values[i]);
            out << "\t" << Value{key.get()} << " : " << Value{entry.get()} << std::endl;
        }
        out << "}";
    } else if (type == CFBooleanGetTypeID()) {
        out << (CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false")
            << std::endl;
    } else if (type == CFNumberGetTypeID()) {
        renderNumber(out, static_cast<CFNumberRef>(value));
    } else if (type == CFStringGetTypeID()) {
        renderString(out, static_cast<CFStringRef>(value));
    } else if (type == CFDataGetTypeID()) {
        const auto data = static_cast<CFDataRef>(value);
        const CFIndex length = CFDataGetLength(data);
        out << "(" << length << ") ";
        const UInt8* bytes = CFDataGetBytePtr(data);
        out << std::hex;
        for (CFIndex i = 0; i < length; ++i) {
            out << "[" << static_cast<unsigned>(bytes[i]) << "] ";
        }
        out << std::dec;
    } else if (type == CFURLGetTypeID()) {
        const cf::Ref<CFStringRef> path(
            CFURLCopyFileSystemPath(static_cast<CFURLRef>(value), kCFURLPOSIXPathStyle));
        renderString(out, path.get());
    } else {
        out << "{id=" << type << " ptr=0x" << std::hex << reinterpret_cast<std::uintptr_t>(value)
            << "}" << std::dec;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const FormattedDate& date) {
    const Ref<CFStringRef> text(CFDateFormatterCreateStringWithDate(
        kCFAllocatorDefault, date.formatter.get(), date.date.get()));
    renderString(out, text.get());
    return out;
}

}  // namespace cf
