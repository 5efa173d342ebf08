#include "ETWMonitorCommon/Utility/PathText.h"

#include <cstdlib>
#include <cwctype>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace utils {
namespace {

std::string environmentValue(const std::string& name) {
    if (name.empty()) {
        return {};
    }
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : std::string();
}

std::string valueOf(std::string_view name) {
    return environmentValue(std::string(name));
}
std::wstring valueOf(std::wstring_view name) {
    return utf8ToWide(environmentValue(wideToUtf8(name)));
}

std::string homeFolder(char) {
    return environmentValue("HOME");
}
std::wstring homeFolder(wchar_t) {
    return utf8ToWide(environmentValue("HOME"));
}

bool isNameCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}
bool isNameCharacter(wchar_t c) {
    if (c < 0x80) {
        return isNameCharacter(static_cast<char>(c));
    }
    return std::iswalnum(static_cast<std::wint_t>(c)) != 0;
}

template <class Char>
std::basic_string<Char> expand(std::basic_string_view<Char> text) {
    using View = std::basic_string_view<Char>;
    std::basic_string<Char> out;
    std::size_t pos = 0;
    if (!text.empty() && text.front() == Char('~')) {
        out += homeFolder(Char());
        pos = 1;
    }
    while (pos < text.size()) {
        const auto dollar = text.find(Char('$'), pos);
        out += text.substr(pos, dollar == View::npos ? View::npos : dollar - pos);
        if (dollar == View::npos || dollar + 1 == text.size()) {
            break;
        }
        if (text[dollar + 1] == Char('{')) {
            const auto close = text.find(Char('}'), dollar + 2);
            if (close == View::npos) {
                out += valueOf(text.substr(dollar + 2));
                break;
            }
            out += valueOf(text.substr(dollar + 2, close - dollar - 2));
            pos = close + 1;
        } else {
            auto end = dollar + 1;
            while (end < text.size() && isNameCharacter(text[end])) {
                ++end;
            }
            out += valueOf(text.substr(dollar + 1, end - dollar - 1));
            pos = end;
        }
    }
    return out;
}

bool startsWithAsciiNoCase(const wchar_t* text, std::wstring_view part) {
    const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    for (std::size_t i = 0; i < part.size(); ++i) {
        // The terminator of a shorter text differs from every character of `part`.
        if (text[i] == L'\0' || fold(text[i]) != fold(part[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string expandEnvironmentVariables(const std::string& text) {
    return expand(std::string_view(text));
}

std::wstring expandEnvironmentVariables(const std::wstring& text) {
    return expand(std::wstring_view(text));
}

std::wstring withTrailingSlash(const std::wstring& text) {
    if (text.empty() || text.back() == L'/') {
        return text;
    }
    return text + L'/';
}

std::wstring fileNamePart(const std::wstring& text) {
    const auto slash = text.rfind(L'/');
    return slash == std::wstring::npos ? text : text.substr(slash + 1);
}

std::wstring loadCommandLine(const std::wstring& executablePath, const std::wstring& json) {
    std::string joined;
    try {
        const auto root = parseJsonText(wideToUtf8(json), true);
        const JsonArray* arguments = root->asObject()->get("cmdline")->asArray();
        if (arguments->empty()) {
            return {};
        }
        const std::string program = arguments->at(0)->asString();
        const boost::filesystem::path executable(wideToUtf8(executablePath));
        bool first = true;
        if (boost::filesystem::path(program).filename() != executable.filename()) {
            joined = program;
            first = false;
        }
        for (std::size_t i = 1; i < arguments->size(); ++i) {
            if (!first) {
                joined += ' ';
            }
            joined += arguments->at(i)->asString();
            first = false;
        }
    } catch (const JsonParserError&) {
        return {};
    }
    return utf8ToWide(joined);
}

std::wstring firstCommandLineToken(std::wstring&& text) {
    if (text.empty()) {
        return std::move(text);
    }
    if (text.front() == L'"' || text.front() == L'\'') {
        const auto close = text.find(text.front(), 1);
        return close == std::wstring::npos ? std::move(text) : text.substr(1, close - 1);
    }
    const auto space = text.find(L' ');
    return space == std::wstring::npos ? std::move(text) : text.substr(0, space);
}

void findPathSuffixEnd(const boost::filesystem::path& path, const wchar_t* text,
                       const wchar_t*& position) {
    if (text == nullptr) {
        return;
    }
    std::vector<std::wstring> components;
    for (const auto& component : path) {
        components.push_back(utf8ToWide(component.string()));
    }
    for (std::size_t k = 1; k < components.size(); ++k) {
        std::wstring part = components[k];
        for (std::size_t i = k + 1; i < components.size(); ++i) {
            part += L'/';
            part += components[i];
        }
        if (!part.empty() && startsWithAsciiNoCase(text, part)) {
            position = text + part.size();
            return;
        }
    }
    // An empty stem (".profile") would match anywhere and locate nothing.
    const std::wstring stem = utf8ToWide(path.stem().string());
    if (!stem.empty() && startsWithAsciiNoCase(text, stem)) {
        position = text + stem.size();
    }
}

}  // namespace utils
