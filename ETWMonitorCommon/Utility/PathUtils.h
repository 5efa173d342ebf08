#pragma once
// Path helpers shared by the configuration and the components it configures: paths
// from settings resolved against the settings file's folder, paths beside the
// executable, and the application data folder.
//
// Paths are narrow (UTF-8) boost::filesystem paths; wide path text converts to and
// from UTF-8, whatever the global locale. Nothing here keeps state; any thread may call.

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"

namespace utils {

// In place: an empty path stays empty; a relative one becomes the lexically normal
// form of `base` / path; an absolute one is normalised only when it contains "..".
void resolvePath(std::wstring& path, const boost::filesystem::path& base);

// The path's text with "/" separators.
std::wstring pathToString(const boost::filesystem::path& path);

// `path` itself when it has a root folder, else the lexically normal form of the
// executable's folder / path. Throws std::logic_error when the executable's path
// cannot be found.
boost::filesystem::path pathBesideExecutable(const boost::filesystem::path& path);

// The configured folder, or the application-support folder / the kind's data folder
// name. The folder is created with its missing parents; a failure to create it is
// ignored and the path returned all the same.
std::string appDataDirectory(const std::optional<boost::filesystem::path>& configured,
                             ApplicationKind kind);

}  // namespace utils
