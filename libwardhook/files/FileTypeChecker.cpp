/*
 * Classifies a file by its first bytes and, separately, decides from the path text alone whether
 * it names an interpreter. The type check goes through an InputFile: read_filetype opens one and
 * hands it to read_filetype_by_handle, which reads at fixed offsets and so leaves no position
 * behind for the next user. The name check builds one InterpreterPath, whose constructor prepares
 * a lower-case copy and a suffix table that the matchers then only read.
 */
#include "libwardhook/files/FileTypeChecker.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <vector>

namespace macOS_hips {

// A 64-bit image that starts with the bytes CF FA ED FE reads little-endian as 0xFEEDFACF; the
// swapped values cover images of the other byte order.
bool is_macho_magic(std::uint32_t magic) {
    return magic == 0xFEEDFACEu || magic == 0xFEEDFACFu || magic == 0xCEFAEDFEu ||
           magic == 0xCFFAEDFEu;
}

bool is_fat_magic(std::uint32_t magic) {
    return magic == 0xCAFEBABEu || magic == 0xCAFEBABFu || magic == 0xBEBAFECAu ||
           magic == 0xBFBAFECAu;
}

namespace {

// The interpreter patterns, matched by hand against the whole path, letter case ignored:
//   is_shell                        /bin/(bash|csh|dash|ksh|sh|tcsh|zsh)
//   is_interpreter                  /usr/(local/)?bin/(osascript|python|pythonw|perl|ruby|php|
//                                   expect|tclsh)[0-9._]*
//   homebrew_installed_interpreter  /usr/local/Cellar/(perl|ruby|php|python)/.*/bin/
//                                   (perl|ruby|php|python|pythonw)([0-9].?)*
//   homebrew_installed_python       /usr/local/Cellar/python@?[0-9._]*/.*/(python|pythonw)
//                                   ([0-9].?)*
//   is_system_python                /System/Library/Frameworks/Python\.framework/.*/macos/
//                                   (python|pythonw)([0-9].?)*
// with '.' in ".*" and ".?" matching any character but a line end, as in ECMAScript. A
// backtracking regex engine recurses once per character of ".*": std::regex overflowed a
// 512 KiB thread stack (the default of a secondary thread on macOS) on a path of 2,000
// characters, and paths here come from the watched processes. This takes linear time and
// constant stack.
class InterpreterPath {
public:
    explicit InterpreterPath(const std::string& path) : text_(path) {
        // Only ASCII letters are folded, so the length stays the same and the result does not
        // depend on the locale. Every literal compared with text_ must therefore be lower case.
        for (char& c : text_) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        // units_[i]: the text from i on is a whole ([0-9].?)*.
        const std::size_t n = text_.size();
        // The extra entry stands for the empty rest, which matches; a name that ends the path
        // looks up units_[n].
        units_.assign(n + 1, false);
        units_[n] = true;
        for (std::size_t i = n; i-- > 0;) {
            // Filled from the end, so both later entries are ready. For "3.11" the last two digits
            // are true on their own; '3' is followed by '.', whose own entry is false, but taking
            // '.' as the optional character leads to "11", which is true. The test i + 1 < n also
            // keeps i + 2 within the table.
            units_[i] =
                is_digit(text_[i]) &&
                (units_[i + 1] || (i + 1 < n && !is_line_end(text_[i + 1]) && units_[i + 2]));
        }
    }

    bool is_shell() const {
        static constexpr std::string_view names[] = {"bash", "csh",  "dash", "ksh",
                                                     "sh",   "tcsh", "zsh"};
        if (!at(0, "/bin/")) {
            return false;
        }
        const std::string_view rest = std::string_view(text_).substr(5);
        // The rest must equal a name entirely, so "/bin/bash" matches but "/bin/bash5" and
        // "/bin/x/bash" do not.
        return std::any_of(std::begin(names), std::end(names),
                           [&](std::string_view name) { return rest == name; });
    }

    bool is_interpreter() const {
        static constexpr std::string_view names[] = {"osascript", "python", "pythonw", "perl",
                                                     "ruby",      "php",    "expect",  "tclsh"};
        if (!at(0, "/usr/")) {
            return false;
        }
        // The two places where "bin/" may start: 5 after "/usr/", 11 after "/usr/local/".
        for (const std::size_t bin : {std::size_t{5}, std::size_t{11}}) {
            if ((bin == 11 && !at(5, "local/")) || !at(bin, "bin/")) {
                continue;
            }
            for (const std::string_view name : names) {
                // A name that is the beginning of another does no harm: for "pythonw" the entry
                // "python" fails on the 'w', and the loop goes on to the longer entry.
                if (at(bin + 4, name) && all_versions(bin + 4 + name.size())) {
                    return true;
                }
            }
        }
        return false;
    }

    bool homebrew_installed_interpreter() const {
        static constexpr std::string_view formulae[] = {"perl", "ruby", "php", "python"};
        static constexpr std::string_view names[] = {"perl", "ruby", "php", "python", "pythonw"};
        constexpr std::string_view prefix = "/usr/local/cellar/";
        if (!at(0, prefix)) {
            return false;
        }
        for (const std::string_view formula : formulae) {
            const std::size_t slash = prefix.size() + formula.size();
            // The search starts behind the slash because the pattern needs a second one before
            // "bin". "/usr/local/Cellar/perl/bin/perl" is thus no match, while
            // "/usr/local/Cellar/perl/5.36/bin/perl" is.
            if (at(prefix.size(), formula) && at(slash, "/") &&
                any_after(slash + 1, "/bin/", names)) {
                return true;
            }
        }
        return false;
    }

    bool homebrew_installed_python() const {
        static constexpr std::string_view names[] = {"python", "pythonw"};
        constexpr std::string_view prefix = "/usr/local/cellar/python";
        if (!at(0, prefix)) {
            return false;
        }
        std::size_t i = prefix.size();
        if (at(i, "@")) {
            ++i;
        }
        while (i < text_.size() && is_version_char(text_[i])) {
            ++i;
        }
        return at(i, "/") && any_after(i + 1, "/", names);
    }

    bool is_system_python() const {
        static constexpr std::string_view names[] = {"python", "pythonw"};
        constexpr std::string_view prefix = "/system/library/frameworks/python.framework/";
        return at(0, prefix) && any_after(prefix.size(), "/macos/", names);
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_line_end(char c) { return c == '\n' || c == '\r'; }
    static bool is_version_char(char c) { return is_digit(c) || c == '.' || c == '_'; }

    // `word` (lower case) stands at `i`.
    bool at(std::size_t i, std::string_view word) const {
        // The bound comes first because substr throws for a start beyond the end. A rest shorter
        // than `word` simply compares unequal.
        return i <= text_.size() && std::string_view(text_).substr(i, word.size()) == word;
    }

    // [0-9._]* up to the end.
    bool all_versions(std::size_t i) const {
        // `i` must not exceed the length; callers ensure that by matching the name before it with
        // at().
        return std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(i), text_.end(),
                           is_version_char);
    }

    // One of the names, then ([0-9].?)* up to the end, from `i`.
    template <std::size_t N>
    bool name_and_units(std::size_t i, const std::string_view (&names)[N]) const {
        return std::any_of(std::begin(names), std::end(names), [&](std::string_view name) {
            // A successful at() proves that the name ends within the text, so the table index is
            // at most n.
            return at(i, name) && units_[i + name.size()];
        });
    }

    // ".*" from `start`, then `separator`, then name_and_units, for some length of ".*".
    template <std::size_t N>
    bool any_after(std::size_t start, std::string_view separator,
                   const std::string_view (&names)[N]) const {
        // Every position is tried, since an early separator may lead nowhere: in
        // "/a/bin/x/bin/perl" the first "/bin/" is followed by "x", the second by a name. Each try
        // costs a bounded amount of work thanks to units_.
        for (std::size_t k = start; k <= text_.size(); ++k) {
            if (at(k, separator) && name_and_units(k + separator.size(), names)) {
                return true;
            }
            if (k < text_.size() && is_line_end(text_[k])) {
                return false;  // ".*" ends here
            }
        }
        return false;
    }

    std::string text_;
    std::vector<bool> units_;
};

}  // namespace

std::optional<FileType> FileTypeChecker::read_filetype(const std::string& path) {
    StreamHandle stream = open_input_file(path);
    if (!stream->good()) {
        return std::nullopt;
    }
    return read_filetype_by_handle(path, std::move(stream));
}

std::optional<FileType> FileTypeChecker::read_filetype_by_handle(const std::string& /*path*/,
                                                                 StreamHandle stream) {
    if (!stream || !stream->good()) {
        return FileType::Other;
    }
    std::array<unsigned char, 4> head{};
    // Two bytes are asked for first so that a file of only two or three bytes can still be a
    // script; asking for four at once would fail on it.
    if (!stream->read_exact_at(0, head.data(), 2)) {
        return FileType::Other;
    }
    if (head[0] == '#' && head[1] == '!') {
        return FileType::Script;
    }
    if (!stream->read_exact_at(0, head.data(), 4)) {
        return FileType::Other;
    }
    // Put together by shifts, so the value is the same whatever the byte order of the host.
    const std::uint32_t magic =
        static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
        static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (is_fat_magic(magic)) {
        return FileType::Fat;
    }
    if (is_macho_magic(magic)) {
        return FileType::MachO;
    }
    return FileType::Other;
}

bool FileTypeChecker::is_interpreter(const std::string& path) {
    const InterpreterPath candidate(path);
    return candidate.is_shell() || candidate.is_interpreter() ||
           candidate.homebrew_installed_interpreter() || candidate.homebrew_installed_python() ||
           candidate.is_system_python();
}

bool FileTypeChecker::is_script(const std::string& path) {
    // An absent type compares unequal to Script, so a file that cannot be opened gives false.
    return read_filetype(path) == FileType::Script;
}

}  // namespace macOS_hips
