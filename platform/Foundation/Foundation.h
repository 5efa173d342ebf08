#pragma once
// The parts of Foundation's NSBundle and NSFileManager that the agent asks where its
// files are, for a machine laid out as a macOS installation under one root folder.
//
// Every macOS system path (/Library/Application Support, /Applications, /var/log, ...)
// is taken relative to that root. The root is, in this order: in builds with tests, the
// test override of Foundation_control.h and then the environment variable NORVS_ROOT when
// set and not empty; and the build default NORVS_DEFAULT_ROOT (normally "/", a real
// installation). It is read afresh at every call, as the real interfaces ask the system
// every time.
//
// The main bundle is <root>/Applications/norvs_hva.app, laid out as a macOS bundle:
// the executable in Contents/MacOS/norvs_hva and resources in Contents/Resources.
//
// Every function may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// The root folder, without a trailing "/" unless it is "/" itself.
std::string fileSystemRoot();

// An absolute macOS path as it lies under the root ("/var/log/x" -> "<root>/var/log/x").
// A relative path is returned unchanged.
std::string systemPath(std::string_view macPath);

// NSFileManager's NSApplicationSupportDirectory in NSLocalDomainMask, without creating it.
std::optional<std::string> localApplicationSupportDirectory();

// [NSBundle mainBundle]: bundlePath and executablePath.
std::optional<std::string> mainBundlePath();
std::optional<std::string> mainBundleExecutablePath();

// [NSBundle mainBundle] URLForResource:name withExtension:extension as a file-system path:
// present only when Contents/Resources holds an entry of that name.
std::optional<std::string> mainBundleResourcePath(std::string_view name,
                                                  std::string_view extension);

}  // namespace platform::foundation
