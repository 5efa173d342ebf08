#include "crypto/pki/NameText.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

constexpr uint8_t kBmpStringTag = 0x1E;
constexpr uint8_t kTeletexStringTag = 0x14;
constexpr size_t kNameTextFirstSize = 256;
constexpr size_t kNameTextLastSize = 4096;
constexpr size_t kNameValueBufferSize = 512;
constexpr const wchar_t* kUnknownAttributeName = L"OID.Unknown";
// Characters that make a value quoted (besides a leading or trailing space).
constexpr const wchar_t* kQuotedValueCharacters = L",+\"\\<>;";

// The OIDs as content octets, their dotted form beside each row.
struct AttributeNameRow {
    std::string_view oidContent;
    const wchar_t* shortName;
};

constexpr AttributeNameRow kAttributeNameTable[] = {
    {"\x55\x04\x03", L"CN"},                               // 2.5.4.3
    {"\x55\x04\x07", L"L"},                                // 2.5.4.7
    {"\x55\x04\x0A", L"O"},                                // 2.5.4.10
    {"\x55\x04\x0B", L"OU"},                               // 2.5.4.11
    {"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", L"E"},        // 1.2.840.113549.1.9.1
    {"\x55\x04\x06", L"C"},                                // 2.5.4.6
    {"\x55\x04\x08", L"S"},                                // 2.5.4.8
    {"\x55\x04\x09", L"STREET"},                           // 2.5.4.9
    {"\x55\x04\x0C", L"T"},                                // 2.5.4.12
    {"\x55\x04\x2A", L"G"},                                // 2.5.4.42
    {"\x55\x04\x2B", L"I"},                                // 2.5.4.43
    {"\x55\x04\x04", L"SN"},                               // 2.5.4.4
    {"\x55\x04\x05", L"SERIALNUMBER"},                     // 2.5.4.5
    {"\x09\x92\x26\x89\x93\xF2\x2C\x64\x01\x19", L"DC"},   // 0.9.2342.19200300.100.1.25
    {"\x55\x04\x0D", L"Description"},                      // 2.5.4.13
    {"\x55\x04\x11", L"PostalCode"},                       // 2.5.4.17
    {"\x55\x04\x12", L"POBox"},                            // 2.5.4.18
    {"\x55\x04\x14", L"Phone"},                            // 2.5.4.20
    {"\x55\x04\x18", L"X21Address"},                       // 2.5.4.24
    {"\x55\x04\x2E", L"dnQualifier"},                      // 2.5.4.46
    {"\x09\x92\x26\x89\x93\xF2\x2C\x64\x01\x01", L"UID"},  // 0.9.2342.19200300.100.1.1
};

// A wide text in C-heap memory, freed at the end of its scope.
class NameWideText {
public:
    NameWideText() noexcept = default;
    NameWideText(const NameWideText&) = delete;
    NameWideText& operator=(const NameWideText&) = delete;
    ~NameWideText() { std::free(text_); }

    // Room for `length` characters and the terminator, holding the empty text.
    bool reserve(size_t length) noexcept {
        std::free(text_);
        text_ = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
        if (text_ != nullptr) {
            text_[0] = L'\0';
        }
        return text_ != nullptr;
    }
    wchar_t* get() const noexcept { return text_; }
    // Ends the text after `length` characters; text holding a NUL becomes empty.
    void finish(size_t length) noexcept {
        text_[length] = L'\0';
        if (std::wmemchr(text_, L'\0', length) != nullptr) {
            text_[0] = L'\0';
        }
    }

private:
    wchar_t* text_ = nullptr;
};

// Big-endian UTF-16 code units, one character each, without surrogate pairing.
bool bmpStringText(const ByteArray& content, NameWideText& text) {
    const auto units = static_cast<size_t>(content.length() / 2);
    if (!text.reserve(units)) {
        return false;
    }
    for (size_t i = 0; i < units; ++i) {
        text.get()[i] = static_cast<wchar_t>(content.at(2 * i) << 8 | content.at(2 * i + 1));
    }
    text.finish(units);
    return true;
}

// The C library's multibyte conversion in the current locale; empty text on an error.
bool teletexStringText(const ByteArray& content, NameWideText& text) {
    const auto length = static_cast<size_t>(content.length());
    if (!text.reserve(length)) {
        return false;
    }
    std::mbstate_t state{};
    const char* bytes = reinterpret_cast<const char*>(content.data());
    size_t used = 0;
    size_t count = 0;
    while (used < length) {
        wchar_t character = 0;
        const size_t taken = std::mbrtowc(&character, bytes + used, length - used, &state);
        if (taken == static_cast<size_t>(-1) || taken == static_cast<size_t>(-2)) {
            text.get()[0] = L'\0';
            return true;
        }
        // A NUL byte converts to a NUL character and counts as one byte.
        used += taken == 0 ? 1 : taken;
        text.get()[count++] = character;
    }
    text.finish(count);
    return true;
}

// UTF-8; empty text when the bytes are not UTF-8.
bool utf8StringText(const ByteArray& content, NameWideText& text) {
    const auto length = static_cast<size_t>(content.length());
    if (!text.reserve(length)) {
        return false;
    }
    const std::int32_t count = utils::utf8ToWideBuffer(
        std::string_view(reinterpret_cast<const char*>(content.data()), length), text.get(),
        length + 1);
    if (count < 0) {
        text.get()[0] = L'\0';
        return true;
    }
    text.finish(static_cast<size_t>(count));
    return true;
}

bool needsQuotes(const wchar_t* text) {
    const size_t length = std::wcslen(text);
    return length > 0 && (std::wcspbrk(text, kQuotedValueCharacters) != nullptr ||
                          text[0] == L' ' || text[length - 1] == L' ');
}

}  // namespace

const wchar_t* AttributeShortName(const ASN1& oid) noexcept {
    for (const AttributeNameRow& row : kAttributeNameTable) {
        if (oid.valueEqualsBytes(static_cast<int64_t>(row.oidContent.size()),
                                 row.oidContent.data())) {
            return row.shortName;
        }
    }
    return nullptr;
}

int32_t AppendWideText(wchar_t* buffer, size_t capacity, const wchar_t* text) noexcept {
    if (buffer == nullptr || text == nullptr) {
        return kWideTextDoesNotFit;
    }
    const size_t used = std::wcslen(buffer);
    const size_t length = std::wcslen(text);
    if (used + length + 1 > capacity) {
        return kWideTextDoesNotFit;
    }
    std::wmemcpy(buffer + used, text, length + 1);
    return 0;
}

bool FormatAttributeValue(ASN1& value, wchar_t* buffer, size_t capacity, bool quote) noexcept {
    const ByteArray& content = value.getValue();
    NameWideText text;
    if (value.tag() == kBmpStringTag) {
        return bmpStringText(content, text) && AppendWideText(buffer, capacity, text.get()) == 0;
    }
    if (content.isEmpty()) {
        return AppendWideText(buffer, capacity, L"\"\"") == 0;
    }
    const bool converted = value.tag() == kTeletexStringTag ? teletexStringText(content, text)
                                                            : utf8StringText(content, text);
    if (!converted) {
        return false;
    }
    if (quote && needsQuotes(text.get())) {
        return AppendWideText(buffer, capacity, L"\"") == 0 &&
               AppendWideText(buffer, capacity, text.get()) == 0 &&
               AppendWideText(buffer, capacity, L"\"") == 0;
    }
    return AppendWideText(buffer, capacity, text.get()) == 0;
}

bool FormatRdn(wchar_t* buffer, size_t capacity, ASN1& rdn) noexcept {
    bool first = true;
    const int64_t count = rdn.childCount();
    for (int64_t i = 0; i < count; ++i) {
        ASN1& pair = rdn.child(i);
        if (pair.childCount() < 2) {
            continue;
        }
        const wchar_t* shortName = AttributeShortName(pair.child(0));
        if ((!first && AppendWideText(buffer, capacity, L", ") != 0) ||
            AppendWideText(buffer, capacity,
                           shortName != nullptr ? shortName : kUnknownAttributeName) != 0 ||
            AppendWideText(buffer, capacity, L"=") != 0 ||
            !FormatAttributeValue(pair.child(1), buffer, capacity, true)) {
            return false;
        }
        first = false;
    }
    return true;
}

bool FormatName(ASN1& name, wchar_t* buffer, size_t capacity) noexcept {
    if (buffer == nullptr || capacity == 0) {
        return false;
    }
    buffer[0] = L'\0';
    const int64_t count = name.childCount();
    for (int64_t i = 0; i < count; ++i) {
        if ((i > 0 && AppendWideText(buffer, capacity, L", ") != 0) ||
            !FormatRdn(buffer, capacity, name.child(i))) {
            return false;
        }
    }
    return true;
}

bool NameToText(ASN1& name, wchar_t*& text) noexcept {
    std::free(text);
    text = nullptr;
    for (size_t size = kNameTextFirstSize;; size *= 2) {
        auto* buffer = static_cast<wchar_t*>(std::malloc(size * sizeof(wchar_t)));
        if (buffer == nullptr) {
            return false;
        }
        // The largest buffer keeps what fitted: the text is for display.
        if (FormatName(name, buffer, size) || size >= kNameTextLastSize) {
            text = buffer;
            return true;
        }
        std::free(buffer);
    }
}

int32_t FindNameAttribute(const NameAttributeList& list, const wchar_t* attribute,
                          const wchar_t* value, int32_t& index) noexcept {
    index = -1;
    if (attribute == nullptr || value == nullptr) {
        return kNameAttributeNotListed;
    }
    for (int32_t i = 0; i < list.count; ++i) {
        const NameAttributePair& pair = list.pairs[i];
        if (pair.name != nullptr && std::wcscmp(pair.name, attribute) == 0) {
            index = i;
            return pair.value != nullptr && std::wcscmp(pair.value, value) == 0 ? kNameMatchExact
                                                                                : kNameMatchDiffers;
        }
    }
    return kNameAttributeNotListed;
}

int32_t MatchNameAttributes(ASN1* name, const NameAttributeList* list) noexcept {
    if (name == nullptr || list == nullptr || list->count <= 0 || list->pairs == nullptr ||
        name->childCount() == 0) {
        return kNameMatchNothingToMatch;
    }
    auto* records =
        static_cast<int32_t*>(std::calloc(static_cast<size_t>(list->count), sizeof(int32_t)));
    NameWideText value;
    if (records == nullptr || !value.reserve(kNameValueBufferSize - 1)) {
        std::free(records);
        return kNameMatchNoMemory;
    }
    int32_t result = kNameMatchExact;
    bool extra = false;
    const int64_t rdnCount = name->childCount();
    for (int64_t i = 0; i < rdnCount && result == kNameMatchExact; ++i) {
        ASN1& rdn = name->child(i);
        if (rdn.childCount() == 0 || rdn.child(0).childCount() < 2) {
            result = kNameMatchMalformed;
            break;
        }
        ASN1& pair = rdn.child(0);
        wchar_t* oidText = nullptr;
        const wchar_t* attribute = AttributeShortName(pair.child(0));
        if (attribute == nullptr) {
            if (!pair.child(0).getOidWideString(oidText)) {
                result = kNameMatchMalformed;
                break;
            }
            attribute = oidText;
        }
        value.get()[0] = L'\0';
        if (!FormatAttributeValue(pair.child(1), value.get(), kNameValueBufferSize, false)) {
            result = kNameMatchMalformed;
        } else {
            int32_t index = -1;
            const int32_t found = FindNameAttribute(*list, attribute, value.get(), index);
            if (found == kNameAttributeNotListed) {
                extra = true;
            } else {
                records[index] = found;
            }
        }
        std::free(oidText);
    }
    if (result == kNameMatchExact) {
        for (int32_t i = 0; i < list->count; ++i) {
            if (records[i] != kNameMatchExact) {
                result = kNameMatchDiffers;
            }
        }
        if (result == kNameMatchExact && extra) {
            result = kNameMatchWithExtras;
        }
    }
    std::free(records);
    return result;
}
