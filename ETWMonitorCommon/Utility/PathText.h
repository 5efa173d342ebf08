#pragma once
// Text operations on configured paths and process command lines: "~" and environment
// references in paths, trailing slashes and file-name parts, the command line that the
// event-collection library reports as JSON, the program part of a service command line,
// and where a path's trailing part ends at the start of a text.
//
// Nothing here keeps state, logs or throws for bad input. Narrow text is UTF-8, wide text
// 32-bit characters. The expansion reads the process environment: any thread may call
// it while nobody changes the environment.

#include <string>

#include <boost/filesystem/path.hpp>

namespace utils {

// A leading "~" becomes $HOME. "$NAME" (the longest run of letters and digits) and
// "${NAME}" become the variable's value; unset variables are empty. A "$" followed by
// anything else, or at the end, is dropped; "${" without "}" takes the rest of the text
// as the name and ends there. In wide text, characters from U+0080 count as letters or
// digits as the C library's current locale classifies them; in narrow text a byte from
// 0x80 ends a name.
std::string expandEnvironmentVariables(const std::string& text);
std::wstring expandEnvironmentVariables(const std::wstring& text);

// `text` with "/" appended unless it is empty or already ends with "/".
std::wstring withTrailingSlash(const std::wstring& text);
// The text after the last "/" (all of it when there is none).
std::wstring fileNamePart(const std::wstring& text);

// The arguments of a process from the JSON object {"cmdline": ["prog", "arg", ...]},
// joined with single spaces and nothing quoted. The first element is left out when its
// file name equals the file name of `executablePath`, since it then says nothing the
// executable does not. Empty for an empty array and for any JSON that does not have
// this shape.
std::wstring loadCommandLine(const std::wstring& executablePath, const std::wstring& json);

// The program part of a command line: the text between a leading quotation mark (" or ')
// and the next one of the same kind, else the text before the first space. Without a
// closing mark or a space the text comes back unchanged.
std::wstring firstCommandLineToken(std::wstring&& text);

// Looks at the start of `text` for a trailing part of `path` (components c1/.../cn):
// c2/.../cn first, then ever shorter ones down to cn, then cn without its extension.
// Letters A-Z match either case, everything else exactly. On a match `position` is set
// to the character of `text` after it; otherwise it is left alone. The root of an
// absolute path counts as its first component, so "/a/b" tries "a/b", "b" and the stem.
void findPathSuffixEnd(const boost::filesystem::path& path, const wchar_t* text,
                       const wchar_t*& position);

}  // namespace utils
