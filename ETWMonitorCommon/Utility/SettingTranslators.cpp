#include "ETWMonitorCommon/Utility/SettingTranslators.h"

#include <algorithm>
#include <stdexcept>

#include "ETWMonitorCommon/Utility/DateTimeText.h"
#include "ETWMonitorCommon/Utility/PathText.h"
#include "ETWMonitorCommon/Utility/PathUtils.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

namespace translators {

std::optional<std::string> toUtf8Text(const std::wstring& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    return utils::wideToUtf8(value);
}

std::optional<boost::filesystem::path> toFileSystemPath(const std::wstring& value) {
    std::wstring text = value;
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return boost::filesystem::path(utils::wideToUtf8(utils::expandEnvironmentVariables(text)));
}

std::wstring fromFileSystemPath(const boost::filesystem::path& path) {
    return utils::pathToString(path);
}

std::optional<boost::uuids::uuid> toUuid(const std::wstring& value) {
    try {
        return utils::uuidFromString(value.data(), value.size());
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::wstring fromUuid(const boost::uuids::uuid& uuid) {
    std::wstring text(36, L'\0');
    uuidToWString(uuid.data, text.data());
    return text;
}

wchar_t* uuidToWString(const std::uint8_t* bytes, wchar_t* out) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            *out++ = L'-';
        }
    }
    return out;
}

std::optional<utils::Duration> toTimeOfDay(const std::wstring& value) {
    utils::Duration time{};
    if (!utils::parseTimeOfDay(std::wstring_view(value), time)) {
        return std::nullopt;
    }
    return time;
}

std::wstring fromTimeOfDay(utils::Duration value) {
    const std::int64_t v = value.count();
    return fmt::format(L"{:02}:{:02}:{:02}", v / 3600000000LL, (v % 3600000000LL) / 60000000LL,
                       (v % 60000000LL) / 1000000LL);
}

}  // namespace translators
