#pragma once
// Translators between the wide text that configuration units store and the typed
// values their getters hand out, for the types a stream read does not cover: narrow
// text, file-system paths, UUIDs and times of day.
//
// A reading function gives an empty optional when the stored text has no usable
// value, so the caller moves on to the next source or to its default. None throws or
// logs; all are pure (the path reader also reads the environment), any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace translators {

// Empty text counts as absent; anything else is its UTF-8 form.
std::optional<std::string> toUtf8Text(const std::wstring& value);

// Always a value, for empty text too: backslashes become "/", "~" and "$NAME" /
// "${NAME}" are expanded from the environment, and the text becomes a UTF-8 path.
std::optional<boost::filesystem::path> toFileSystemPath(const std::wstring& value);
std::wstring fromFileSystemPath(const boost::filesystem::path& path);

// Any text the UUID parser accepts; the written form is 36 lower-case characters.
std::optional<boost::uuids::uuid> toUuid(const std::wstring& value);
std::wstring fromUuid(const boost::uuids::uuid& uuid);
// Writes the 8-4-4-4-12 lower-case text of the 16 bytes into `out` (room for 36
// characters, no terminator written) and returns the position after it.
wchar_t* uuidToWString(const std::uint8_t* bytes, wchar_t* out);

// "h:m:s" (hours up to 48, minutes and seconds up to 59, trailing white space allowed)
// as the time since midnight.
std::optional<utils::Duration> toTimeOfDay(const std::wstring& value);
// "hh:mm:ss", hours not limited to 24; fractions of a second are dropped.
std::wstring fromTimeOfDay(utils::Duration value);

}  // namespace translators
